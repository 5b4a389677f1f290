#include <clocale>
#include <filesystem>
#include <span>

#include "alerts/activity_log.h"
#include "platform/clock.h"
#include "platform/service_app.h"
#include "platform/settings.h"
#include "platform/system_info.h"
#include "service/hostwarden.h"

int main(int argc, char** argv) {
  // Dates and times in the log and the host table follow the administrator's locale.
  std::setlocale(LC_TIME, "");

  hw::platform::ServiceApplication app({.name = "Hostwarden", .display_name = "Hostwarden"});
  if (const auto exit_code = app.handle_switches(std::span(argv + 1, argv + argc))) {
    return *exit_code;
  }

  const auto system = hw::platform::make_system_info();
  const std::string program_dir = system->program_dir();
  std::error_code ec;
  if (program_dir.empty() || !std::filesystem::is_directory(program_dir, ec)) {
    hw::platform::report_service_failure("Service failed on start: the program directory '" +
                                         program_dir + "' does not exist");
    return 1;
  }

  const hw::alerts::ActivityLog log(std::filesystem::path(program_dir) / "log.txt");
  hw::platform::SettingsStore settings;
  const auto clock = hw::platform::make_system_clock();
  hw::service::THostwarden module(app.main_loop(), settings, *system, *clock, log);
  module.ServiceCreate();
  const int exit_code = app.run(module);
  module.ServiceDestroy();
  return exit_code;
}
