/*
 * Reads config.INI from the program directory into a copy of the current settings and publishes
 * the copy only when every step succeeds. load_config returns the parsed file or nothing.
 * read_settings walks the keys in a fixed order through read_bool, read_mode, read_alert_filter
 * and read_digest_and_webhook, and the first bad key throws a ConfigError naming it. ReadConfig
 * holds read_mutex_ for the whole read, so two reads never interleave their publishes.
 */
#include "service/config_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "alerts/activity_log.h"
#include "alerts/alert_filter.h"
#include "alerts/webhook_channel.h"
#include "platform/ini_file.h"
#include "platform/system_info.h"
#include "service/settings.h"
#include "web/http_server.h"
#include "web/request_guard.h"

namespace hw::service {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kConfigFileName = "config.INI";

// nullopt when there is no config.INI; throws ConfigError when it exists but cannot be read.
std::optional<platform::IniFile> load_config(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // Tested before ec, so a missing file counts as no config at all rather than as a read failure.
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  if (ec) throw ConfigError("cannot read " + path.string() + ": " + ec.message());
  if (status.type() == fs::file_type::directory) {
    throw ConfigError("cannot read " + path.string() + ": it is a directory");
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A stream that failed to open or read leaves in failed, and the read then fails with the
  // system's error text.
  if (!in) throw ConfigError("cannot read " + path.string() + ": " + std::strerror(errno));
  return platform::IniFile::parse(text.view());
}

// "section/key: 'text' is not a valid <kind> value".
ConfigError conversion_error(std::string_view section, std::string_view key, std::string_view text,
                             std::string_view kind) {
  std::string message(section);
  message += '/';
  message += key;
  message += ": '";
  message += text;
  message += "' is not a valid ";
  message += kind;
  message += " value";
  return ConfigError(message);
}

// The text goes through text_to_bool unchanged, default included. A value it rejects throws, for
// example "capture/promisc: 'maybe' is not a valid boolean value".
bool read_bool(const platform::IniFile& ini, std::string_view section, std::string_view key,
               std::string_view default_value) {
  const std::string text = ini.read_string(section, key, default_value);
  const std::optional<bool> value = platform::text_to_bool(text);
  if (!value) throw conversion_error(section, key, text, "boolean");
  return *value;
}

// A mode digit: a text not starting with 0 to 3 counts as "3"; the rest must be a whole number.
std::int32_t read_mode(const platform::IniFile& ini, std::string_view section,
                       std::string_view key) {
  const std::string read = ini.read_string(section, key, "3");
  // Only the first character is tested: "9" and "" both become "3". "2x" passes the test but still
  // throws if text_to_int rejects it.
  const bool is_mode = !read.empty() && read.front() >= '0' && read.front() <= '3';
  const std::string_view text = is_mode ? std::string_view(read) : "3";
  const std::optional<std::int32_t> value = platform::text_to_int(text);
  if (!value) throw conversion_error(section, key, text, "integer");
  return *value;
}

// The [alerts] keys; a bad list item fails the read naming its key and the item.
alerts::AlertFilter read_alert_filter(const platform::IniFile& ini) {
  const bool quiet_randomized = read_bool(ini, "alerts", "randomized", "0");
  std::vector<alerts::MacPrefix> except;
  try {
    // The list parsers throw invalid_argument; rethrowing as ConfigError with the key in front
    // keeps every failure of ReadConfig a ConfigError.
    except = alerts::parse_prefix_list(ini.read_string("alerts", "randomized_except", ""));
  } catch (const std::invalid_argument& e) {
    throw ConfigError("alerts/randomized_except: " + std::string(e.what()));
  }
  alerts::IgnoreList ignore;
  try {
    ignore = alerts::parse_ignore_list(ini.read_string("alerts", "ignore", ""));
  } catch (const std::invalid_argument& e) {
    throw ConfigError("alerts/ignore: " + std::string(e.what()));
  }
  return alerts::AlertFilter(quiet_randomized, std::move(except), std::move(ignore));
}

// mail/digest and the [webhook] section. A bad URL, header or format fails the read: alerts
// would otherwise vanish at every post.
void read_digest_and_webhook(const platform::IniFile& ini, Settings& s) {
  const auto count = [&](std::string_view section) {
    // Negative counts clamp to zero, so digest=-5 reads as 0.
    return static_cast<std::size_t>(std::max(0, ini.read_integer(section, "digest", 0)));
  };
  s.mail_digest = count("mail");
  s.webhook_start = read_bool(ini, "webhook", "start", "0");
  s.webhook_url = ini.read_string("webhook", "url", "");
  // An unset, unstarted webhook may have an empty URL. Once either is given, the URL must pass the
  // check.
  if (s.webhook_start || !s.webhook_url.empty()) {
    if (auto problem = alerts::webhook_url_problem(s.webhook_url)) throw ConfigError(*problem);
  }
  s.webhook_header = ini.read_string("webhook", "header", "");
  // Unlike the URL, the header is checked whether or not the webhook is used.
  if (auto problem = alerts::webhook_header_problem(s.webhook_header)) {
    throw ConfigError(*problem);
  }
  const std::string format = ini.read_string("webhook", "format", "json");
  const auto parsed = alerts::parse_webhook_format(format);
  if (!parsed) throw ConfigError("webhook/format: '" + format + "' is not json, ntfy or slack");
  s.webhook_format = *parsed;
  s.webhook_digest = count("webhook");
}

void read_settings(const platform::IniFile& ini, Settings& s) {
  // The order of these reads is the order in which errors surface: only the first bad key is
  // reported, and nothing is published.
  s.syslog = read_bool(ini, "options", "syslog", "0");
  s.syslog_host = ini.read_string("options", "syslog_host", "127.0.0.1");
  s.dns = read_bool(ini, "options", "dns", "1");
  s.dns_retry = read_bool(ini, "options", "dns_retry", "0");
  s.arp_maxdays = ini.read_integer("options", "arp_maxdays", 30);
  s.capture_index = ini.read_integer("capture", "index", 0);
  s.capture_mode = read_mode(ini, "capture", "mode");
  s.capture_promisc = read_bool(ini, "capture", "promisc", "1");
  s.capture_hsrp = read_bool(ini, "capture", "hsrp", "0");
  s.capture_stp = read_bool(ini, "capture", "stp", "0");
  s.capture_cdp = read_bool(ini, "capture", "cdp", "0");
  s.mail_start = read_bool(ini, "mail", "start", "0");
  s.mail_from = ini.read_string("mail", "from", "");
  s.mail_to = ini.read_string("mail", "to", "");
  s.mail_server = ini.read_string("mail", "server", "");
  s.mail_subject = ini.read_string("mail", "subject", "");
  s.web_start = read_bool(ini, "web", "start", "1");
  s.web_port = ini.read_integer("web", "port", 9090);
  s.web_allow = ini.read_string("web", "allow", "");
  try {
    (void)web::parse_allow_list(s.web_allow);  // checked here, used at the next start
  } catch (const std::invalid_argument& e) {
    throw ConfigError("web/allow: " + std::string(e.what()));
  }
  s.web_user = ini.read_string("web", "user", "");
  s.web_password = ini.read_string("web", "password", "");
  // The value itself stays out of the message: it goes to the log.
  if (!web::IsPasswordForm(s.web_password)) {
    throw ConfigError("web/password: not a valid sha256: or crypt hash");
  }
  s.script_new = read_bool(ini, "options", "script_new", "0");
  s.script_daily = ini.read_string("options", "script_daily", "");
  s.monitor = read_bool(ini, "options", "monitor", "0");
  s.sensnetwork = read_bool(ini, "options", "sensnetwork", "0");
  s.conflict = read_bool(ini, "options", "conflict", "0");
  // Below a minute every holder would count as gone at once.
  s.conflict_window =
      std::chrono::minutes(std::max(1, ini.read_integer("options", "conflict_window", 60)));
  s.conflict_per_station = static_cast<std::size_t>(
      std::max(1, ini.read_integer("options", "conflict_per_station", 256)));
  s.learn_dhcp = read_bool(ini, "options", "dhcp", "0");
  s.learn_ipv6 = read_bool(ini, "options", "ipv6", "0");
  s.learn_vlan = read_bool(ini, "options", "vlan", "0");

  s.alert_filter = read_alert_filter(ini);
  read_digest_and_webhook(ini, s);

  s.history_start = read_bool(ini, "history", "start", "1");
  s.history_file = ini.read_string("history", "file", "history.sqlite");
  // An explicitly empty file key falls back to the same default as a missing key.
  if (s.history_file.empty()) s.history_file = "history.sqlite";
  // Each history limit is at least 1, so keep_days=0 reads as 1 day.
  s.history_keep_days = std::max(1, ini.read_integer("history", "keep_days", 400));
  s.history_max_mb = std::max(1, ini.read_integer("history", "max_mb", 1024));
  s.history_gap_minutes = std::max(1, ini.read_integer("history", "gap_minutes", 60));
}

}  // namespace

ConfigReader::ConfigReader(SettingsStore& settings, const platform::SystemInfo& system,
                           const alerts::ActivityLog& log)
    : settings_(settings), system_(system), log_(log) {}

void ConfigReader::ReadConfig() {
  std::scoped_lock lock(read_mutex_);
  const std::shared_ptr<const Settings> current = settings_.get();
  // next starts as a copy of the current settings, so keys the file leaves out keep their values
  // from the last read.
  Settings next = *current;
  // Built aside: a file that fails anywhere changes no setting.
  try {
    next.program_dir = system_.program_dir();
    next.version_text = system_.version_text();

    log_.WriteLog(alerts::kBanner);
    log_.WriteLog("config_");
    log_.WriteLog("version: " + next.version_text);
    log_.WriteLog("CurrentExeDir: " + next.program_dir);

    // Without a config file the file's keys are skipped, but the host name and subject below are
    // still refreshed.
    if (const auto ini = load_config(fs::path(next.program_dir) / kConfigFileName)) {
      read_settings(*ini, next);
    }

    next.local_host_name = system_.host_name();
    log_.WriteLog("localhostname: " + next.local_host_name);
    // Fills in the subject only when the file, or the earlier settings, left it empty.
    if (next.mail_subject.empty()) next.mail_subject = "Hostwarden@" + next.local_host_name;
  } catch (...) {
    // The program's own facts are not the file's: they hold even when the file fails.
    Settings kept = *current;
    // If program_dir() itself threw, next still holds the old directory, so nothing new is
    // recorded.
    kept.program_dir = next.program_dir;
    kept.version_text = next.version_text;
    settings_.publish(std::move(kept));
    // Rethrows the original exception, whether a ConfigError or a failed log write, after the
    // partial publish.
    throw;
  }
  settings_.publish(std::move(next));
}

}  // namespace hw::service
