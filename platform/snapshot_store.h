#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace hw::platform {

// Every value the configuration reader sets, in the order it reads them. A snapshot is never
// changed once published, so a reader holding one sees only whole old or whole new values.
// Before the first read every value is the zero of its kind (false, 0, empty).
struct Settings {
  std::string program_dir;
  std::string version_text;

  bool syslog = false;
  std::string syslog_host;
  bool dns = false;
  bool dns_retry = false;
  std::int32_t arp_maxdays = 0;
  std::int32_t capture_index = 0;
  std::int32_t capture_mode = 0;
  bool capture_promisc = false;
  bool capture_hsrp = false;
  bool capture_stp = false;
  bool capture_cdp = false;
  bool mail_start = false;
  std::string mail_from;
  std::string mail_to;
  std::string mail_server;
  std::string mail_subject;
  bool web_start = false;
  std::int32_t web_port = 0;
  bool script_new = false;
  std::string script_daily;
  bool monitor = false;
  bool sensnetwork = false;

  std::string local_host_name;
};

// Holds the current settings snapshot. Any thread may read; the configuration reader replaces
// the snapshot whole.
class SettingsStore {
 public:
  SettingsStore() : current_(std::make_shared<const Settings>()) {}

  std::shared_ptr<const Settings> get() const {
    std::scoped_lock lock(mutex_);
    return current_;
  }
  void publish(Settings settings) {
    auto next = std::make_shared<const Settings>(std::move(settings));
    std::scoped_lock lock(mutex_);
    current_ = std::move(next);
  }

 private:
  // Guards current_.
  mutable std::mutex mutex_;
  std::shared_ptr<const Settings> current_;
};

}  // namespace hw::platform
