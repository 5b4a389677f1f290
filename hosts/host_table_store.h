#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "hosts/table_commands.h"

namespace hw::platform {
class Clock;
class MainLoop;
class Timer;
}  // namespace hw::platform

namespace hw::hosts {

class HostTable;

// The host table's file, hostwarden.xml in the program directory: loaded at each start, and
// saved by its timer, Timer1, every save interval while capture runs. Create and destroy it on
// the main thread, where Timer1Timer runs; Load, Save and the timer switches may come from the
// service thread. The table, loop and clock must outlive it.
//
// A save that fails is tried again at the next tick. The log gets one line when saving starts
// to fail, "array_to_xml exception: " + the reason, one more only when the reason changes, and
// "hostwarden.xml saved again after N failed saves" once a save works again.
class HostTableStore {
 public:
  static constexpr std::chrono::milliseconds kSaveInterval{30'000};
  static constexpr const char* kFileName = "hostwarden.xml";

  // Timer1 starts disabled. Only tests shorten the save interval.
  HostTableStore(HostTable& table, platform::MainLoop& loop, const platform::Clock& clock,
                 LogLine log, std::chrono::milliseconds save_interval = kSaveInterval);
  ~HostTableStore();

  // At start: remembers where the file is and which version the saves name, removes the
  // temporary files of saves a crash cut short, and replaces the table with the file's
  // stations when there is a file (those not seen for more than arp_maxdays days are left
  // out; without read_vlan, the stations' VLANs too); failures are logged by the loader.
  void Load(const std::filesystem::path& program_dir, std::string version_text, int arp_maxdays,
            bool read_vlan = true);

  // Saves the table to the file Load named, now, and logs as above. True when the file holds
  // the table (or the table has no entries, which leaves the file as it is); false when the
  // save failed or Load has not named a file yet. Any thread (the main thread through Timer1,
  // the service thread at stop); saves run one at a time, so a save that a disabled Timer1
  // still has under way finishes before this one starts, and the file ends as this one wrote
  // it. Blocks for the whole write.
  bool Save();

  // Save, for Timer1 on the main thread.
  void Timer1Timer();

  void StartSaving();
  void StopSaving();
  const platform::Timer& Timer1() const { return *timer1_; }

  // When a save last worked (the clock's time as it ended); none before the first. Any thread.
  std::optional<std::chrono::system_clock::time_point> LastSaved() const;

 private:
  HostTable& table_;
  const platform::Clock& clock_;
  LogLine log_;
  // Guards file_ and version_text_, set by Load on the service thread, and failing_cause_ and
  // failed_saves_. A save holds it from start to end, the file's write included, so that saves
  // never overlap; HostTableLock is taken inside it, never the other way round.
  std::mutex mutex_;
  std::filesystem::path file_;
  std::string version_text_;
  // While saves fail: the cause of the failure last logged, and how many failed in a row.
  std::optional<std::string> failing_cause_;
  std::size_t failed_saves_ = 0;
  // min() until the first save works; read without the lock, which a save holds long.
  std::atomic<std::chrono::system_clock::time_point> last_saved_{
      std::chrono::system_clock::time_point::min()};
  std::unique_ptr<platform::Timer> timer1_;  // last: its callback uses the members above
};

}  // namespace hw::hosts
