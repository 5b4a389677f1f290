/*
 * Starts the service process: it sets the time locale, lets the service application handle the
 * command-line switches, checks the program directory, then builds the log, settings store, clock
 * and platform objects that the module borrows, and runs the module between ServiceCreate and
 * ServiceDestroy. Those objects are locals declared before the module, so they are destroyed after
 * it, as its Context requires.
 */
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "alerts/activity_log.h"
#include "capture/driver_installer.h"
#include "capture/packet_driver_source.h"
#include "capture/pcap_source.h"
#include "platform/adapter_statistics.h"
#include "platform/clock.h"
#include "platform/link_events.h"
#include "platform/service_app.h"
#include "platform/system_info.h"
#include "platform/system_state.h"
#include "service/hostwarden.h"
#include "service/settings.h"

namespace {

// HOSTWARDEN_TEST_SAVE_INTERVAL_MS shortens the 30-second save for end-to-end tests only.
std::chrono::milliseconds save_interval() {
  const char* text = std::getenv("HOSTWARDEN_TEST_SAVE_INTERVAL_MS");
  // strtol gives 0 for text that is not a number; 0, a negative value or an unset variable all
  // fall back to kSaveInterval. For example "500" gives 500 ms, while "abc" gives 0 and the normal
  // interval.
  const long ms = text == nullptr ? 0 : std::strtol(text, nullptr, 10);
  return ms > 0 ? std::chrono::milliseconds(ms) : hw::service::THostwarden::kSaveInterval;
}

}  // namespace

int main(int argc, char** argv) {
  // Dates and times in the log and the host table follow the administrator's locale.
  std::setlocale(LC_TIME, "");

  hw::platform::ServiceApplication app({.name = "Hostwarden"});
  // A value means the switches have settled the run and the process ends with that code; an empty
  // result goes on to start the service.
  if (const auto exit_code = app.handle_switches(std::span(argv + 1, argv + argc))) {
    return *exit_code;
  }

  const auto system = hw::platform::make_system_info();
  const std::string program_dir = system->program_dir();
  std::error_code ec;
  // The error_code overload does not throw, and a failed check counts as no directory. The failure
  // goes to report_service_failure because log.txt is created in this very directory.
  if (program_dir.empty() || !std::filesystem::is_directory(program_dir, ec)) {
    hw::platform::report_service_failure("Service failed on start: the program directory '" +
                                         program_dir + "' does not exist");
    return 1;
  }

  const hw::alerts::ActivityLog log(std::filesystem::path(program_dir) / "log.txt");
  hw::service::SettingsStore settings;
  const auto clock = hw::platform::make_system_clock();
  const auto system_state = hw::platform::make_system_state();
  const auto adapters = hw::platform::make_adapter_statistics();
  const auto link_events = hw::platform::make_link_events();
  hw::service::THostwarden module(
      {.loop = app.main_loop(),
       .settings = settings,
       .system = *system,
       .system_state = *system_state,
       .clock = *clock,
       .log = log,
       .adapters = *adapters,
       .link_events = *link_events,
       .capture_mode =
           [&](std::int32_t mode) -> std::unique_ptr<hw::capture::CaptureSourceFactory> {
         // Mode 0 opens captures through pcap, and mode 3 through the packet driver, whose
         // installer runs only when that factory calls it; every other mode gets nullptr.
         if (mode == 0) {
           return hw::capture::make_pcap_source_factory(app.main_loop(), *system_state);
         }
         if (mode == 3) {
           return hw::capture::make_packet_driver_source_factory(
               *system_state, [] { return hw::capture::InstallPacketDriver(); });
         }
         return nullptr;
       },
       .save_interval = save_interval()});
  // The event window must exist before app.run starts ServiceExecute, and it is released only
  // after run has returned.
  module.ServiceCreate();
  const int exit_code = app.run(module);
  module.ServiceDestroy();
  // A mail worker may still hold a copy of the log, which would keep queued lines past exit.
  log.Flush();
  return exit_code;
}
