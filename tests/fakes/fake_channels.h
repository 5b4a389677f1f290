#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alerts/mail_channel.h"
#include "alerts/script_channel.h"
#include "alerts/syslog_channel.h"
#include "alerts/webhook_channel.h"
#include "frames/tentry.h"

namespace hw::fakes {

// Records each syslog send as (host, text); with fail set, raises as an unreachable host does.
class FakeSyslogSender final : public alerts::SyslogSender {
 public:
  void SendSyslog(const std::string& host, std::string_view text) override {
    if (fail) throw alerts::SyslogError("syslog host '" + host + "': unreachable");
    sent.emplace_back(host, text);
  }
  std::vector<std::pair<std::string, std::string>> sent;
  bool fail = false;
};

// Records each mail started; with fail set, raises as a worker that cannot start does.
class FakeMailSender final : public alerts::MailSender {
 public:
  struct Started {
    alerts::MailRoute route;
    alerts::tmail mail;
  };
  void StartMail(alerts::MailRoute route, alerts::tmail mail) override {
    if (fail) throw std::runtime_error("no thread");
    started.push_back({std::move(route), std::move(mail)});
  }
  std::vector<Started> started;
  bool fail = false;
};

// Records each new.cmd start as (program directory, station), each daily.cmd start and each
// conflict.cmd start as (program directory, change).
class FakeScriptRunner final : public alerts::ScriptRunner {
 public:
  void StartNewHostScript(const std::string& program_dir, const frames::tentry& entry) override {
    if (fail) throw std::runtime_error("no thread");
    new_host.emplace_back(program_dir, entry);
  }
  void StartDailyScript(const std::string& program_dir) override {
    if (fail) throw std::runtime_error("no thread");
    daily.push_back(program_dir);
  }
  void StartConflictScript(const std::string& program_dir,
                           const alerts::AddressChange& change) override {
    if (fail) throw std::runtime_error("no thread");
    conflicts.emplace_back(program_dir, change);
  }
  std::vector<std::pair<std::string, frames::tentry>> new_host;
  std::vector<std::string> daily;
  std::vector<std::pair<std::string, alerts::AddressChange>> conflicts;
  bool fail = false;
};

// Records each webhook post started; with fail set, raises as a worker that cannot start does.
class FakeWebhookSender final : public alerts::WebhookSender {
 public:
  struct Started {
    alerts::WebhookTarget target;
    alerts::WebhookRequest request;
  };
  void StartPost(alerts::WebhookTarget target, alerts::WebhookRequest request) override {
    if (fail) throw std::runtime_error("no thread");
    started.push_back({std::move(target), std::move(request)});
  }
  std::vector<Started> started;
  bool fail = false;
};

}  // namespace hw::fakes
