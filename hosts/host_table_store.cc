#include "hosts/host_table_store.h"

#include <malloc.h>

#include <system_error>

#include "hosts/host_table.h"
#include "hosts/host_table_file.h"
#include "platform/main_loop.h"

namespace hw::hosts {

HostTableStore::HostTableStore(HostTable& table, platform::MainLoop& loop,
                               const platform::Clock& clock, LogLine log,
                               std::chrono::milliseconds save_interval)
    : table_(table),
      clock_(clock),
      log_(std::move(log)),
      timer1_(loop.create_timer(save_interval, [this] { Timer1Timer(); })) {}

HostTableStore::~HostTableStore() = default;

void HostTableStore::Load(const std::filesystem::path& program_dir, std::string version_text,
                          int arp_maxdays) {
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
  array_from_xml(table_, file, {.arp_maxdays = arp_maxdays, .clock = clock_, .log = log_});
}

void HostTableStore::Timer1Timer() {
  std::filesystem::path file;
  std::string version_text;
  {
    std::scoped_lock lock(mutex_);
    if (file_.empty()) return;  // never loaded: no program directory to save into
    file = file_;
    version_text = version_text_;
  }
  array_to_xml(table_, file, {.version_text = version_text, .clock = clock_, .log = log_});
  // The document of a large table is freed in pieces the allocator would otherwise keep: give
  // them back, so the resident size stays what the table needs between saves.
  malloc_trim(0);
}

void HostTableStore::StartSaving() { timer1_->set_enabled(true); }

void HostTableStore::StopSaving() { timer1_->set_enabled(false); }

}  // namespace hw::hosts
