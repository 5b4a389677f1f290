/*
 * Two table commands. Each finds an entry by its exact MAC under the table's lock, and turns any
 * exception into a log line and false.
 */
#include "hosts/table_commands.h"

#include <exception>
#include <string>

#include "hosts/host_table.h"

namespace hw::hosts {

bool ResetHostEntry(HostTable& table, std::string_view mac, const LogLine& log) {
  try {
    auto locked = table.lock();
    const auto position = locked.find(mac);
    if (!position) return false;
    // The entry keeps its MAC and its position; only what a later sighting fills in again is
    // emptied.
    auto entry = locked.at(*position);
    entry.set_IP("");
    entry.set_HostName("");
    entry.set_LastSeen("");
    // What it said of itself goes too: a DHCP name would otherwise stand for the name.
    entry.set_facts({});
    return true;
  } catch (const std::exception& e) {
    log(std::string("reset:") + e.what());
    return false;
  }
}

bool DeleteHostEntry(HostTable& table, std::string_view mac, const LogLine& log) {
  try {
    {
      auto locked = table.lock();
      const auto position = locked.find(mac);
      if (!position) return false;
      locked.erase_mac(*position);
    }
    // The lock's block has ended, so the log line is written without the table held.
    log(std::string(mac) + " deleted");
    return true;
  } catch (const std::exception& e) {
    log(std::string("delete:") + e.what());
    return false;
  }
}

}  // namespace hw::hosts
