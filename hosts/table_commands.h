#pragma once

#include <functional>
#include <string_view>

namespace hw::hosts {

class HostTable;

// Writes one activity-log line; must not throw.
using LogLine = std::function<void(std::string_view)>;

// Empties IP, HostName and LastSeen of the first entry whose MAC is exactly mac, so that the
// station's next sighting fills them again. True when an entry matched. A failure is logged as
// "reset:" + the reason and gives false. Any thread.
bool ResetHostEntry(HostTable& table, std::string_view mac, const LogLine& log);

// Turns the first entry whose MAC is exactly mac into a hole and logs mac + " deleted". True
// when an entry matched. A failure is logged as "delete:" + the reason and gives false. Any
// thread.
bool DeleteHostEntry(HostTable& table, std::string_view mac, const LogLine& log);

}  // namespace hw::hosts
