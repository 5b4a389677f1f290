#include "alerts/mail_channel.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <random>

#include "alerts/mail_message.h"
#include "platform/settings.h"
#include "platform/worker_thread.h"

namespace hw::alerts {
namespace {

constexpr std::string_view kMailFailed = "mail exception:";
constexpr std::string_view kThreadMailFailed = "thread_mail exception: ";
constexpr long kConnectTimeoutMs = 300;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The message bytes handed to libcurl as it asks for them.
struct Upload {
  std::string_view rest;
};

std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, upload->rest.size());
  std::memcpy(buffer, upload->rest.data(), n);
  upload->rest.remove_prefix(n);
  return n;
}

// The server as the host part of an smtp:// address: a name, an IPv4 address or an IPv6
// address (put in brackets here). Anything that could turn into a user, a port or a path of
// the address is refused.
std::string smtp_url(const std::string& server, std::uint16_t port) {
  if (server.empty()) throw MailError("no mail server set (mail/server)");
  const bool ipv6 = server.find(':') != std::string::npos;
  for (unsigned char c : server) {
    if (std::isalnum(c) == 0 && c != '.' && c != '-' && c != '_' && !(ipv6 && c == ':')) {
      throw MailError("invalid mail server name '" + server + "'");
    }
  }
  return "smtp://" + (ipv6 ? "[" + server + "]" : server) + ":" + std::to_string(port);
}

std::string message_id(std::string_view host_name) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  std::string host;
  for (unsigned char c : host_name) {
    if (std::isalnum(c) != 0 || c == '.' || c == '-') host += static_cast<char>(c);
  }
  char id[64];
  std::snprintf(id, sizeof id, "%llx.%016llx",
                static_cast<unsigned long long>(
                    std::chrono::duration_cast<std::chrono::microseconds>(now).count()),
                static_cast<unsigned long long>(random()));
  return std::string(id) + "@" + (host.empty() ? "localhost" : host);
}

void MailThread(std::unique_ptr<tmail> mail,
                std::shared_ptr<const platform::SettingsStore> settings_store,
                const ActivityLog& log, std::uint16_t port) {
  try {
    // One snapshot: server, sender and recipients all old or all new.
    const auto settings = settings_store->get();
    (void)SendMail(settings->mail_server, settings->mail_from, settings->mail_to, mail->Body,
                   mail->Subject, /*plain=*/true, settings->local_host_name, port);
  } catch (const std::exception& e) {
    log.WriteLogOrDrop(std::string(kThreadMailFailed) + e.what());
  } catch (...) {
    log.WriteLogOrDrop(std::string(kThreadMailFailed) + "unknown failure");
  }
}

}  // namespace

std::string mail_footer(const platform::Settings& settings) {
  return "\r\n\r\nAll hosts here http://" + settings.local_host_name + ":" +
         std::to_string(settings.web_port) + "/";
}

bool SendMail(const std::string& server, const std::string& from, const std::string& to,
              const std::string& body, const std::string& subject, bool plain,
              std::string_view host_name, std::uint16_t port) {
  // Once per process, before the first transfer.
  static const CURLcode global_init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global_init != CURLE_OK) throw MailError(curl_easy_strerror(global_init));

  const std::string url = smtp_url(server, port);
  const Mailbox sender = parse_mailbox(without_line_breaks(from));
  std::unique_ptr<curl_slist, SlistDeleter> recipients;
  for (const Mailbox& m : parse_mailbox_list(without_line_breaks(to))) {
    curl_slist* appended = curl_slist_append(recipients.get(), ("<" + m.address + ">").c_str());
    if (appended == nullptr) throw MailError("out of memory");
    (void)recipients.release();  // now owned through the list head
    recipients.reset(appended);
  }
  if (!recipients) throw MailError("no recipient address (mail/to)");

  const std::string message = build_message({.subject = subject,
                                             .from = from,
                                             .to = to,
                                             .body = body,
                                             .plain = plain,
                                             .date = std::chrono::system_clock::now(),
                                             .message_id = message_id(host_name)});
  Upload upload{message};

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw MailError("cannot create an SMTP client");
  char error[CURL_ERROR_SIZE] = {};
  const std::string mail_from = "<" + sender.address + ">";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // worker threads: no alarm() for time-outs
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(c, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);

  // The connection is closed when the handle is cleaned up, whatever happened.
  const CURLcode result = curl_easy_perform(c);
  if (result != CURLE_OK) throw MailError(error[0] != '\0' ? error : curl_easy_strerror(result));
  return true;
}

MailChannel::MailChannel(std::shared_ptr<const platform::SettingsStore> settings, ActivityLog log,
                         std::uint16_t port)
    : settings_(std::move(settings)), log_(std::move(log)), port_(port) {}

void MailChannel::StartMail(std::string subject, std::string body) {
  try {
    if (!settings_->get()->mail_start) return;
    auto mail = std::make_unique<tmail>(tmail{std::move(subject), std::move(body)});
    platform::start_worker(platform::make_task(
        [mail = std::move(mail), settings = settings_, log = log_, port = port_]() mutable {
          MailThread(std::move(mail), std::move(settings), log, port);
        }));
  } catch (const std::exception& e) {
    log_.WriteLogOrDrop(std::string(kMailFailed) + e.what());
  }
}

}  // namespace hw::alerts
