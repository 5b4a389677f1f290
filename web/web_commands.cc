#include "web/web_commands.h"

#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "web/file_server.h"

namespace hw::web {
namespace {

constexpr std::string_view kPlainHead =
    "<head><link rel=\"stylesheet\" type=\"text/css\" href=\"style.css\"/></head>";

std::string HomeLink(const ServiceCommands& service) {
  return "<a href=\"http://" + escape_html(service.LocalHostName()) + ":" +
         std::to_string(service.WebPort()) + "/\">Home</a>";
}

std::string result_text(bool result) { return result ? "Result:True<br>" : "Result:False<br>"; }

// The value of the first parameter named "mac" in any letter case; empty when there is none.
std::string mac_parameter(const WebRequest& request) {
  for (const auto& [name, value] : request.params) {
    if (name.size() == 3 && std::tolower(static_cast<unsigned char>(name[0])) == 'm' &&
        std::tolower(static_cast<unsigned char>(name[1])) == 'a' &&
        std::tolower(static_cast<unsigned char>(name[2])) == 'c') {
      return value;
    }
  }
  return {};
}

constexpr std::string_view kMaskedPassword = "********";

std::string lower_trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Hides the value of web/password, the value of the header line in webhook/header (its name
// stays) and the path of webhook/url, in a config.INI line; section is the section the line is in
// (lower case), kept up to date across calls. Names match in any case, as the reader's do.
std::string mask_password(const std::string& line, std::string& section) {
  const std::string trimmed = lower_trimmed(line);
  if (trimmed.starts_with('[')) {
    const std::size_t close = trimmed.find(']');
    section = lower_trimmed(trimmed.substr(1, close == std::string::npos ? close : close - 1));
    return line;
  }
  const std::size_t eq = line.find('=');
  if (eq == std::string::npos || lower_trimmed(line.substr(eq + 1)).empty()) return line;
  const std::string key = lower_trimmed(line.substr(0, eq));
  if (section == "webhook" && key == "header") {
    // A token may hold a colon of its own, so the name ends at the first one.
    const std::size_t colon = line.find(':', eq + 1);
    if (colon == std::string::npos) return line.substr(0, eq + 1) + std::string(kMaskedPassword);
    return line.substr(0, colon + 1) + " " + std::string(kMaskedPassword);
  }
  if (section == "webhook" && key == "url") {
    // A chat service's hook address is its own secret (Slack's path, an ntfy topic): only the
    // scheme and the host stay readable.
    const std::size_t scheme = line.find("://", eq + 1);
    const std::size_t path =
        scheme == std::string::npos ? std::string::npos : line.find('/', scheme + 3);
    if (path == std::string::npos || lower_trimmed(line.substr(path + 1)).empty()) return line;
    return line.substr(0, path + 1) + std::string(kMaskedPassword);
  }
  if (section != "web" || key != "password") return line;
  return line.substr(0, eq + 1) + std::string(kMaskedPassword);
}

// The file's lines, escaped, each followed by "<br>" (the page's line breaks); with
// hide_password, the web/password value masked. Throws when the file cannot be read.
std::string file_lines(const std::string& path, bool hide_password = false) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open file \"" + path + "\"");
  std::string text;
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (hide_password) line = mask_password(line, section);
    text += escape_html(line);
    text += "<br>";
  }
  if (in.bad()) throw std::runtime_error("Cannot read file \"" + path + "\"");
  return text;
}

std::string file_page(const ServiceCommands& service, const std::string& file,
                      bool hide_password = false) {
  const std::string lines = file_lines(service.ProgramDir() + "/" + file, hide_password);
  return "<html><body>" + std::string(kPlainHead) + HomeLink(service) + "<br><br>" + lines +
         "</body></html>";
}

using Command = std::function<std::string(ServiceCommands&, const WebRequest&)>;

const std::map<std::string, Command, std::less<>>& commands() {
  static const std::map<std::string, Command, std::less<>> table = {
      {"/log", [](ServiceCommands& s, const WebRequest&) { return file_page(s, "log.txt"); }},
      {"/config",
       [](ServiceCommands& s, const WebRequest&) {
         s.ReadConfig();
         return file_page(s, "config.INI", true);
       }},
      {"/wakeup",
       [](ServiceCommands& s, const WebRequest& r) {
         const std::string mac = mac_parameter(r);
         return "Sending wakeup call to " + escape_html(mac) + "<br>" +
                result_text(s.SendWakeOnLan(mac)) + HomeLink(s);
       }},
      {"/reset",
       [](ServiceCommands& s, const WebRequest& r) {
         return result_text(s.ResetHostEntry(mac_parameter(r))) + HomeLink(s);
       }},
      {"/stats", [](ServiceCommands& s, const WebRequest&) { return s.BuildAdapterStatsPage(); }},
      {"/speed", [](ServiceCommands& s, const WebRequest&) { return s.BuildSpeedPage(); }},
      {"/conflicts", [](ServiceCommands& s, const WebRequest&) { return s.BuildConflictsPage(); }},
      {"/delete",
       [](ServiceCommands& s, const WebRequest& r) {
         return result_text(s.DeleteHostEntry(mac_parameter(r))) + HomeLink(s);
       }},
  };
  return table;
}

}  // namespace

void HandleWebCommand(ServiceCommands& service, const WebRequest& request, WebResponse& response) {
  const auto& table = commands();
  const auto command = table.find(request.path);
  response.status = 200;
  response.content_type = "text/html";
  response.body = command != table.end() ? command->second(service, request)
                                         : "Page not found.<br>" + HomeLink(service);
  response.answered = true;
}

}  // namespace hw::web
