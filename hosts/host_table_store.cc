#include "hosts/host_table_store.h"

#include <string_view>
#include <system_error>

#include "hosts/host_table.h"
#include "hosts/host_table_file.h"
#include "platform/clock.h"
#include "platform/main_loop.h"

namespace hw::hosts {
namespace {

// Between the file's name and the number of saves that failed before.
constexpr const char* kSavedAgain = " saved again after ";

}  // namespace

HostTableStore::HostTableStore(HostTable& table, platform::MainLoop& loop,
                               const platform::Clock& clock, LogLine log,
                               std::chrono::milliseconds save_interval)
    : table_(table),
      clock_(clock),
      log_(std::move(log)),
      timer1_(loop.create_timer(save_interval, [this] { Timer1Timer(); })) {}

HostTableStore::~HostTableStore() = default;

void HostTableStore::Load(const std::filesystem::path& program_dir, std::string version_text,
                          int arp_maxdays, bool read_vlan) {
  const std::filesystem::path file = program_dir / kFileName;
  {
    std::scoped_lock lock(mutex_);
    file_ = file;
    version_text_ = std::move(version_text);
  }
  // Before the first save can run: a save in progress would own its temporary file.
  remove_stale_temporaries(file);
  std::error_code ignored;  // a file that cannot be looked at is reported by the loader
  if (!std::filesystem::exists(file, ignored) && !ignored) return;
  array_from_xml(
      table_, file,
      {.arp_maxdays = arp_maxdays, .clock = clock_, .log = log_, .read_vlan = read_vlan});
}

bool HostTableStore::Save() {
  std::optional<std::string> line;
  bool saved = false;
  {
    std::scoped_lock lock(mutex_);
    if (file_.empty()) return false;  // never loaded: no program directory to save into
    const XmlSaveResult result =
        save_table_file(table_, file_, {.version_text = version_text_, .clock = clock_, .log = {}});
    switch (result.outcome) {
      case XmlSaveResult::Outcome::kSaved:
      case XmlSaveResult::Outcome::kNothingToSave:
        saved = true;
        last_saved_.store(clock_.now(), std::memory_order_relaxed);
        if (failing_cause_) {
          line = std::string(kFileName) + kSavedAgain + std::to_string(failed_saves_) +
                 (failed_saves_ == 1 ? " failed save" : " failed saves");
        }
        failing_cause_.reset();
        failed_saves_ = 0;
        break;
      case XmlSaveResult::Outcome::kFailed:
        // A disk that stays full would otherwise add the same line every 30 seconds.
        ++failed_saves_;
        if (failing_cause_ != result.cause) line = kSaveFailure + result.reason;
        failing_cause_ = result.cause;
        break;
    }
  }
  if (line) log_(*line);
  return saved;
}

void HostTableStore::Timer1Timer() { static_cast<void>(Save()); }  // Save logs what failed

std::optional<std::chrono::system_clock::time_point> HostTableStore::LastSaved() const {
  const auto at = last_saved_.load(std::memory_order_relaxed);
  if (at == std::chrono::system_clock::time_point::min()) return std::nullopt;
  return at;
}

void HostTableStore::StartSaving() { timer1_->set_enabled(true); }

void HostTableStore::StopSaving() { timer1_->set_enabled(false); }

}  // namespace hw::hosts
