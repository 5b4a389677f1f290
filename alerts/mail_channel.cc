#include "alerts/mail_channel.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <system_error>
#include <utility>

#include "alerts/mail_message.h"
#include "platform/unique_fd.h"

namespace hw::alerts {
namespace {

constexpr std::string_view kThreadMailFailed = "thread_mail exception: ";
constexpr std::string_view kMailsRefused = " mails not sent: too many at once";
constexpr std::string_view kMailsStopping = " mails not sent: stopping";
// For the TCP handshake alone: the server's greeting and EHLO come after it, under the time
// limit of the whole exchange.
constexpr std::chrono::milliseconds kConnectTimeout{300};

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

// "192.0.2.1 port 25" or "2001:db8::1 port 25".
std::string address_text(const curl_sockaddr& address) {
  char text[INET6_ADDRSTRLEN] = "?";
  std::uint16_t port = 0;
  if (address.family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address.addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (address.family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  }
  return std::string(text) + " port " + std::to_string(port);
}

// Why each address libcurl tried could not be connected, "; " between them.
struct ConnectFailures {
  std::string text;
};

// Connects a new socket to the address within kConnectTimeout. Returns it connected, or -1
// with the reason added to failures. The socket stays non-blocking (see report_connected).
int connect_within_limit(const curl_sockaddr& address, ConnectFailures& failures) {
  const auto fail = [&](const std::string& why) {
    if (!failures.text.empty()) failures.text += "; ";
    failures.text += "connect to " + address_text(address) + " " + why;
    return -1;
  };
  const auto errno_text = [](int error) { return std::system_category().message(error); };

  platform::UniqueFd socket_fd(
      socket(address.family, address.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.protocol));
  if (socket_fd.get() < 0) return fail("failed: " + errno_text(errno));
  if (connect(socket_fd.get(), &address.addr, address.addrlen) != 0) {
    if (errno != EINPROGRESS) return fail("failed: " + errno_text(errno));
    const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
    pollfd writable{.fd = socket_fd.get(), .events = POLLOUT, .revents = 0};
    int ready = 0;
    do {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      ready = poll(&writable, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return fail("failed: " + errno_text(errno));
    if (ready == 0) {
      return fail("timed out after " + std::to_string(kConnectTimeout.count()) + " ms");
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(socket_fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    if (error != 0) return fail("failed: " + errno_text(error));
  }
  return socket_fd.release();
}

// libcurl's open-socket callback: libcurl would count the greeting and EHLO into its connect
// time-out, so the handshake is bounded here instead. A failure makes libcurl try the next
// address of the server, if it has one.
curl_socket_t open_connected_socket(void* user, curlsocktype, curl_sockaddr* address) {
  try {
    const int fd = connect_within_limit(*address, *static_cast<ConnectFailures*>(user));
    return fd >= 0 ? fd : CURL_SOCKET_BAD;
  } catch (...) {  // no exception may unwind through libcurl
    return CURL_SOCKET_BAD;
  }
}

// libcurl's socket-option callback: the socket is connected already. libcurl 7.88 calls
// connect() on it once more all the same; on a socket whose non-blocking connect has completed
// that returns 0, as a check of the connect, so both old and new libcurl go on from there.
int report_connected(void*, curl_socket_t, curlsocktype purpose) {
  return purpose == CURLSOCKTYPE_IPCXN ? CURL_SOCKOPT_ALREADY_CONNECTED : CURL_SOCKOPT_OK;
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

void MailThread(std::unique_ptr<tmail> mail, const MailRoute& route, const ActivityLog& log,
                DeliveryCounts& counts, std::uint16_t port, std::chrono::milliseconds time_limit) {
  try {
    (void)SendMail(route.server, route.from, route.to, mail->Body, mail->Subject, /*plain=*/true,
                   route.host_name, port, time_limit);
    counts.count(counts.sent);
  } catch (const std::exception& e) {
    counts.count(counts.failed);
    log.WriteLogOrDrop(std::string(kThreadMailFailed) + e.what());
  } catch (...) {
    counts.count(counts.failed);
    log.WriteLogOrDrop(std::string(kThreadMailFailed) + "unknown failure");
  }
}

}  // namespace

bool SendMail(const std::string& server, const std::string& from, const std::string& to,
              const std::string& body, const std::string& subject, bool plain,
              std::string_view host_name, std::uint16_t port,
              std::chrono::milliseconds time_limit) {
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
  // libcurl's resolver runs in a thread of its own, so the limit bounds the name lookup too.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit.count()));
  ConnectFailures connect_failures;
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_connected_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &connect_failures);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, report_connected);
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(c, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);

  // The connection is closed when the handle is cleaned up, whatever happened.
  const CURLcode result = curl_easy_perform(c);
  if (result == CURLE_OK) return true;
  // libcurl's own text for a socket it could not open says nothing about why.
  if (result == CURLE_COULDNT_CONNECT && !connect_failures.text.empty()) {
    throw MailError(connect_failures.text);
  }
  throw MailError(error[0] != '\0' ? error : curl_easy_strerror(result));
}

MailChannel::MailChannel(ActivityLog log, std::uint16_t port, std::chrono::milliseconds time_limit,
                         platform::WorkerLimits limits, std::chrono::milliseconds report_interval)
    : log_(std::move(log)),
      port_(port),
      time_limit_(time_limit),
      workers_(limits, report_interval, [log = log_](std::uint64_t refused) {
        log.WriteLogOrDrop(std::to_string(refused) + std::string(kMailsRefused));
      }) {}

void MailChannel::StartMail(MailRoute route, tmail mail) {
  bool accepted = false;
  try {
    // A refused mail is also counted by the pool, which reports it.
    accepted = workers_.submit(platform::make_task(
        [mail = std::make_unique<tmail>(std::move(mail)), route = std::move(route), log = log_,
         counts = counts_, port = port_, time_limit = time_limit_]() mutable {
          MailThread(std::move(mail), route, log, *counts, port, time_limit);
        }));
  } catch (...) {
    counts_->count(counts_->failed);
    throw;
  }
  if (!accepted) counts_->count(counts_->refused);
}

std::size_t MailChannel::Finish(std::chrono::steady_clock::time_point deadline) {
  const auto unfinished = workers_.finish(deadline);
  // A mail still under way may yet arrive, but nothing will tell.
  const std::size_t not_sent = unfinished.waiting + unfinished.running;
  if (not_sent != 0) log_.WriteLogOrDrop(std::to_string(not_sent) + std::string(kMailsStopping));
  return not_sent;
}

}  // namespace hw::alerts
