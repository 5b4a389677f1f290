#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "web/file_server.h"
#include "web/metrics.h"

namespace hw::web {

struct ServerCore;

// One IPv4 block of the access list, address and mask in host byte order.
struct AllowBlock {
  std::uint32_t address = 0;
  std::uint32_t mask = 0;
};

// Parses a comma-separated list of IPv4 addresses ("192.0.2.7") and CIDR blocks
// ("192.0.2.0/24"); blanks around items are ignored, and an empty text gives an empty list.
// Throws std::invalid_argument naming the first item that is neither.
std::vector<AllowBlock> parse_allow_list(std::string_view text);

// What one client may take of the server. Values a careful administrator would accept, after
// nginx's defaults where it has one.
struct ServerLimits {
  // Connections open at once; one over it is closed as soon as it is accepted.
  static constexpr std::size_t kMaxConnections = 512;
  // Connections open at once from one client address: a quarter of all, so that one address
  // holding its share leaves room for the others.
  static constexpr std::size_t kMaxConnectionsPerAddress = kMaxConnections / 4;
  // Time to send a whole request (its header and its small body), from the connection or from
  // its first byte after an idle keep-alive wait (nginx's client_header_timeout).
  static constexpr std::chrono::seconds kRequestTimeout{60};
  // Idle time on a kept-alive connection before the server closes it (nginx's
  // keepalive_timeout).
  static constexpr std::chrono::seconds kKeepAliveTimeout{75};
  // Time to send one whole answer to a client that reads it slowly (nginx's send_timeout); for
  // an answer streamed a piece at a time, each piece, so that a long export is not cut.
  static constexpr std::chrono::seconds kSendTimeout{60};
  // The request line and all header lines together; a longer header gets 431 and a close.
  static constexpr std::uint32_t kMaxHeaderBytes = 8 * 1024;
  // No page takes a body; a longer one gets 413 and a close.
  static constexpr std::uint64_t kMaxBodyBytes = 64 * 1024;

  // Refusal lines logged in a window; past them refusals are only counted, and the count is
  // logged when the window ends, so that a flood of refused requests cannot flood the log.
  static constexpr std::size_t kRefusalLines = 20;
  static constexpr std::chrono::seconds kRefusalWindow{60};

  std::size_t max_connections = kMaxConnections;
  std::size_t max_connections_per_address = kMaxConnectionsPerAddress;  // at least 1 counts
  std::size_t refusal_lines = kRefusalLines;
  std::chrono::milliseconds refusal_window = kRefusalWindow;
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  std::chrono::milliseconds keep_alive_timeout = kKeepAliveTimeout;
  std::chrono::milliseconds send_timeout = kSendTimeout;
};

// Who may use the server beyond the access list. Cross-site calls of the pages that change
// state are always refused.
struct AccessRules {
  // Whether a Host header names this machine; empty lets every Host in. A request without
  // Host (HTTP/1.0) is not asked about.
  std::function<bool(std::string_view host)> is_own_host;
  // With a password, every request needs HTTP Basic authentication with this user and
  // password (any form CheckPassword reads); empty leaves the server open.
  std::string user;
  std::string password;
  // Where the refusal lines go ("web: refused ..."); empty sends them to the log hook.
  LogHook log_refusal;
};

// The service's HTTP server: serves the files of document_root through FileServer on IPv4's any
// address, and hands what it leaves unanswered to the command hook. Keep-alive. GET and HEAD
// only: other methods get 405 (501 when unknown) and a close, as does a request whose framing
// is in doubt (two Host lines, a Host that is no host[:port], a Transfer-Encoding not ending
// in chunked) with 400, before its body is read. A request the access rules refuse gets 403
// (a foreign Host, a cross-site call of a page that changes state), 401 (no or wrong
// password, or too many logins waiting for their check) or 429 with Retry-After (an address
// that sent too many wrong pairs, LoginThrottle) and reaches neither. Password hashes are
// checked on a thread of their own (LoginQueue); a header found right before passes at once.
//
// Runs its own threads (kServerThreads, asynchronous I/O for every connection); the hooks run
// on them, several at once. The owner constructs and destroys it on one thread; the setters
// may be called from any thread.
class THttpd {
 public:
  static constexpr int kServerThreads = 2;

  // Listens from the moment it returns. Throws std::system_error with the system's message when
  // the port cannot be bound. Port 0 binds any free port (for tests; see BoundPort). limits is
  // for tests.
  THttpd(std::uint16_t port, std::string document_root, std::string default_document,
         ServerLimits limits = {});
  // Stops accepting, closes every connection and joins the threads.
  ~THttpd();
  THttpd(const THttpd&) = delete;
  THttpd& operator=(const THttpd&) = delete;

  std::uint16_t Port() const { return port_; }
  const std::string& DocumentRoot() const { return file_server_.document_root(); }
  const std::string& DefaultDocument() const { return file_server_.default_document(); }
  // The port actually bound (differs from Port() only when that is 0).
  std::uint16_t BoundPort() const;

  // The logins counted since construction: only those that needed the password's check; a
  // remembered header, which a browser sends with every request, counts no more.
  LoginCounts Logins() const;

  // An empty hook means none.
  void set_OnCommand(CommandHook hook);
  void set_OnLog(LogHook hook);
  // Connections from addresses outside every block are closed before any byte is read; an empty
  // list lets everyone in.
  void set_Allow(std::vector<AllowBlock> blocks);
  void set_Access(AccessRules rules);

 private:
  const std::uint16_t port_;
  const FileServer file_server_;
  // Declared last: its threads use the members above.
  std::unique_ptr<ServerCore> impl_;
};

}  // namespace hw::web
