#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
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
// saved by its timer, Timer1, every save interval while capture runs (the table is not saved
// at stop). Create and destroy it on the main thread, where Timer1Timer runs; Load and the
// timer switches may come from the service thread. The table, loop and clock must outlive it.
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
  // out); failures are logged by the loader.
  void Load(const std::filesystem::path& program_dir, std::string version_text, int arp_maxdays);

  // Saves the table to the file Load named; main thread, called by Timer1.
  void Timer1Timer();

  void StartSaving();
  void StopSaving();
  const platform::Timer& Timer1() const { return *timer1_; }

 private:
  HostTable& table_;
  const platform::Clock& clock_;
  LogLine log_;
  // Guards file_ and version_text_, set by Load on the service thread and read by the saves.
  std::mutex mutex_;
  std::filesystem::path file_;
  std::string version_text_;
  std::unique_ptr<platform::Timer> timer1_;  // last: its callback uses the members above
};

}  // namespace hw::hosts
