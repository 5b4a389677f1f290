#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hw::web {

struct WebRequest;
struct WebResponse;

// What the command pages read and change of the running service; the service implements it.
// Any thread, several requests at once.
class ServiceCommands {
 public:
  virtual ~ServiceCommands() = default;

  // For the Home link: this machine's name and the web port, as the settings say now.
  virtual std::string LocalHostName() const = 0;
  virtual std::int32_t WebPort() const = 0;
  // The program directory, where log.txt and config.INI are.
  virtual std::string ProgramDir() const = 0;

  // Reads config.INI again, as at start. Throws what the reader throws.
  virtual void ReadConfig() = 0;
  // The table commands: true when an entry with exactly this MAC text matched. Never throw.
  virtual bool ResetHostEntry(std::string_view mac) = 0;
  virtual bool DeleteHostEntry(std::string_view mac) = 0;
  // Wake-on-LAN: true when the magic packet was sent. Never throws.
  virtual bool SendWakeOnLan(std::string_view mac) = 0;
  // The complete "/stats" and "/speed" pages. Throw when a figure cannot be had.
  virtual std::string BuildAdapterStatsPage() = 0;
  virtual std::string BuildSpeedPage() = 0;
  // The complete "/conflicts" page. Never throws.
  virtual std::string BuildConflictsPage() = 0;
};

// The command hook: answers "/log", "/config", "/wakeup", "/reset", "/stats", "/speed",
// "/delete" and "/conflicts" (exact, case-sensitive) and any other path with the not-found page,
// always with status 200 and "text/html". The "mac" parameter is the first whose name is "mac" in
// any letter case. A page that cannot be built (an unreadable file, a failing re-read) throws, and
// the server answers 500 with the reason. Text that came from a request, a file or the network is
// escaped; the pages' own markup and "<br>" line breaks are not. "/config" shows config.INI
// as ConfigPageLines does.
void HandleWebCommand(ServiceCommands& service, const WebRequest& request, WebResponse& response);

// config.INI's text as "/config" shows it: each line escaped and followed by "<br>", split and
// classified as the configuration reader does, with every secret in it hidden as "********":
// web/password, the value of webhook/header (its name stays), webhook/url but for its scheme
// and host, and the user and password of a URL in any other value. Every other line shows
// unchanged.
std::string ConfigPageLines(std::string_view text);

}  // namespace hw::web
