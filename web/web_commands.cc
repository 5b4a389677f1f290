#include "web/web_commands.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/ini_file.h"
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

constexpr std::string_view kMasked = "********";

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

bool is_key(const platform::IniFile::Line& line, std::string_view section, std::string_view key) {
  return equal_ignoring_case(line.section, section) && equal_ignoring_case(line.key, key);
}

// A name or an address, with or without a port: what a host part holds and nothing else.
bool is_plain_host(std::string_view host) {
  const std::size_t port = host.rfind(':');
  if (port != std::string_view::npos && host.find(']', port) == std::string_view::npos) {
    const std::string_view digits = host.substr(port + 1);
    if (!std::all_of(digits.begin(), digits.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
      return false;
    }
    host = host.substr(0, port);
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    return std::all_of(host.begin(), host.end(), [](unsigned char c) {
      return std::isxdigit(c) != 0 || c == ':' || c == '.';
    });
  }
  return !host.empty() && std::all_of(host.begin(), host.end(), [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_' || c == '~';
  });
}

// A URL's value with everything after "scheme://" but the host (and port) hidden: the path of
// a chat service's hook (Slack's, an ntfy topic) is its secret, and so are a query and a user.
// Where the host cannot be told for sure (a user in it, odd characters), all after "://" is
// hidden; without "://", the whole value.
std::string masked_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(kMasked);
  const std::size_t authority_begin = scheme_end + 3;
  const std::size_t authority_end =
      std::min(url.find_first_of("/?#\\", authority_begin), url.size());
  const std::string_view host = url.substr(authority_begin, authority_end - authority_begin);
  const std::string_view rest = url.substr(authority_end);
  const std::string shown_scheme(url.substr(0, authority_begin));
  if (url.find('@', authority_begin) != std::string_view::npos || !is_plain_host(host)) {
    return shown_scheme + std::string(kMasked);
  }
  if (rest.empty() || rest == "/") return std::string(url);
  return shown_scheme + std::string(host) + "/" + std::string(kMasked);
}

// Any other value that holds a URL with a user or password: all between "://" and the last
// "@" of that word is hidden.
std::string masked_userinfo(std::string_view value) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t scheme = value.find("://"); scheme != std::string_view::npos;
       scheme = value.find("://", from)) {
    const std::size_t begin = scheme + 3;
    const std::size_t word_end = std::min(value.find_first_of(" \t", begin), value.size());
    const std::size_t at = value.substr(0, word_end).rfind('@');
    if (at == std::string_view::npos || at < begin) {
      out += value.substr(from, word_end - from);
    } else {
      out += value.substr(from, begin - from);
      out += kMasked;
      out += value.substr(at, word_end - at);
    }
    from = word_end;
  }
  out += value.substr(from);
  return out;
}

// The value of one config.INI line as "/config" may show it: web/password, the value of
// webhook/header's line (its name stays), all of webhook/url but its scheme and host, and the
// user and password of any URL are hidden.
std::string masked_value(const platform::IniFile::Line& line) {
  if (is_key(line, "web", "password")) return std::string(kMasked);
  if (is_key(line, "webhook", "header")) {
    // A token may hold a colon of its own, so the name ends at the first one.
    const std::size_t colon = line.value.find(':');
    if (colon == std::string_view::npos) return std::string(kMasked);
    return std::string(line.value.substr(0, colon + 1)) + " " + std::string(kMasked);
  }
  if (is_key(line, "webhook", "url")) return masked_url(line.value);
  return masked_userinfo(line.value);
}

}  // namespace

std::string ConfigPageLines(std::string_view text) {
  std::string page;
  // The reader's own split, so that no line can be read as a secret and shown as something
  // else.
  for (const platform::IniFile::Line& line : platform::IniFile::lines(text)) {
    std::string shown;
    if (line.kind == platform::IniFile::Line::Kind::kKey && !line.value.empty() &&
        is_key(line, "web", "password")) {
      // All that follows the "=", quotes and blanks too, as the page has always shown it.
      shown = std::string(line.text.substr(0, line.text.find('=') + 1)) + std::string(kMasked);
    } else if (line.kind == platform::IniFile::Line::Kind::kKey && !line.value.empty()) {
      const std::size_t begin = static_cast<std::size_t>(line.value.data() - line.text.data());
      shown = std::string(line.text.substr(0, begin)) + masked_value(line) +
              std::string(line.text.substr(begin + line.value.size()));
    } else {
      shown = std::string(line.text);
    }
    if (!shown.empty() && shown.back() == '\r') shown.pop_back();
    page += escape_html(shown);
    page += "<br>";
  }
  return page;
}

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open file \"" + path + "\"");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::runtime_error("Cannot read file \"" + path + "\"");
  return std::move(text).str();
}

// The file's lines, escaped, each followed by "<br>" (the page's line breaks); as_config shows
// config.INI with its secrets hidden. Throws when the file cannot be read.
std::string file_lines(const std::string& path, bool as_config = false) {
  if (as_config) return ConfigPageLines(read_file(path));
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open file \"" + path + "\"");
  std::string text;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    text += escape_html(line);
    text += "<br>";
  }
  if (in.bad()) throw std::runtime_error("Cannot read file \"" + path + "\"");
  return text;
}

std::string file_page(const ServiceCommands& service, const std::string& file,
                      bool as_config = false) {
  const std::string lines = file_lines(service.ProgramDir() + "/" + file, as_config);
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
