#include "alerts/script_channel.h"

#include <exception>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/worker_thread.h"

namespace hw::alerts {
namespace {

constexpr std::string_view kShellExecuteFailed = "ShellExecute failed:";
constexpr std::string_view kDailyStarted = "shellexecute daily.cmd OK";
constexpr std::string_view kNewScriptFailed = "thread_script_new exception: ";
constexpr std::string_view kDailyScriptFailed = "thread_script_daily exception: ";

// A field as one plain argument: no quote to close, no line to start.
std::string script_argument(std::string_view field) {
  std::string out;
  for (char c : field) {
    if (c != '"' && c != '\r' && c != '\n') out += c;
  }
  return out;
}

void NewHostScriptThread(std::unique_ptr<frames::tentry> entry, const std::string& program_dir,
                         const ActivityLog& log) {
  try {
    const std::vector<std::string> args = {
        script_argument(entry->IP), script_argument(entry->MAC), script_argument(entry->Vendor),
        script_argument(entry->LastSeen), script_argument(entry->HostName)};
    if (const int e = platform::start_script(program_dir + "/new.cmd", args, program_dir)) {
      log.WriteLogOrDrop(std::string(kShellExecuteFailed) + std::to_string(e));
    }
  } catch (const std::exception& e) {
    log.WriteLogOrDrop(std::string(kNewScriptFailed) + e.what());
  }
}

void DailyScriptThread(const std::string& program_dir, const ActivityLog& log) {
  try {
    const int e = platform::start_script(program_dir + "/daily.cmd", {}, program_dir);
    log.WriteLogOrDrop(e == 0 ? std::string(kDailyStarted)
                              : std::string(kShellExecuteFailed) + std::to_string(e));
  } catch (const std::exception& e) {
    log.WriteLogOrDrop(std::string(kDailyScriptFailed) + e.what());
  }
}

}  // namespace

void ScriptChannel::StartNewHostScript(const std::string& program_dir,
                                       const frames::tentry& entry) {
  platform::start_worker(platform::make_task(
      [entry = std::make_unique<frames::tentry>(entry), dir = program_dir, log = log_]() mutable {
        NewHostScriptThread(std::move(entry), dir, log);
      }));
}

void ScriptChannel::StartDailyScript(const std::string& program_dir) {
  platform::start_worker(
      platform::make_task([dir = program_dir, log = log_] { DailyScriptThread(dir, log); }));
}

}  // namespace hw::alerts
