#include "web/http_server.h"

#include <unistd.h>

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/optional.hpp>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "web/request_guard.h"

namespace hw::web {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using beast::error_code;

// How long to wait before accepting again after accept itself failed (out of descriptors, for
// example), so that the failure does not spin a thread.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};
// The first read after an idle keep-alive wait; the parser reads the rest.
constexpr std::size_t kIdleReadBytes = 1024;

// A body of file_bytes bytes of an open file from an offset, read a piece at a time as the
// socket takes them, so that a slow client holds one piece and not its whole answer.
struct FilePartBody {
  static constexpr std::size_t kPieceBytes = 64 * 1024;

  struct value_type {
    std::shared_ptr<platform::UniqueFd> file;
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
  };

  static std::uint64_t size(const value_type& body) { return body.bytes; }

  class writer {
   public:
    using const_buffers_type = net::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body)
        : body_(body), next_(body.offset), left_(body.bytes) {}

    void init(error_code& error) { error = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(error_code& error) {
      error = {};
      if (left_ == 0) return boost::none;
      if (!piece_) piece_ = std::make_unique<char[]>(kPieceBytes);
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(left_, kPieceBytes));
      ssize_t n;
      do {
        n = pread(body_.file->get(), piece_.get(), want, static_cast<off_t>(next_));
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        error = error_code(errno, boost::system::system_category());
        return boost::none;
      }
      // The file shrank since its size was read: the announced length cannot be kept.
      if (n == 0) {
        error = http::error::short_read;
        return boost::none;
      }
      next_ += static_cast<std::uint64_t>(n);
      left_ -= static_cast<std::uint64_t>(n);
      return {{const_buffers_type(piece_.get(), static_cast<std::size_t>(n)), left_ > 0}};
    }

   private:
    const value_type& body_;
    std::uint64_t next_;
    std::uint64_t left_;
    std::unique_ptr<char[]> piece_;
  };
};

// A body made by WebResponse::stream, a piece per call as the serializer asks for one: only
// the piece being sent is held, however long the answer.
struct StreamBody {
  using value_type = std::function<bool(std::string& chunk)>;

  class writer {
   public:
    using const_buffers_type = net::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(error_code& error) { error = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(error_code& error) {
      error = {};
      piece_.clear();
      // An empty piece would read as the last chunk: asked again until one has bytes.
      try {
        while (piece_.empty()) {
          if (!body_(piece_)) return boost::none;
        }
      } catch (...) {
        // The client must not take a cut answer for a whole one: no last chunk, and a close.
        error = net::error::operation_aborted;
        return boost::none;
      }
      return {{const_buffers_type(piece_.data(), piece_.size()), true}};
    }

   private:
    const value_type& body_;
    std::string piece_;
  };
};

struct Hooks {
  CommandHook command;
  LogHook log;
  std::vector<AllowBlock> allow;
  AccessRules access;
  // Made with the rules when they set a password, with a fresh count of wrong logins.
  std::shared_ptr<LoginCheck> login;
  std::shared_ptr<LoginThrottle> throttle;
};

// The refusal log lines; each is followed by what was refused and "from" the peer's address.
constexpr std::string_view kRefusedCrossSite = "web: refused cross-site ";
constexpr std::string_view kRefusedHost = "web: refused Host ";
constexpr std::string_view kRefusedLogin = "web: refused login ";
constexpr std::string_view kThrottledLogin = "web: throttled login ";
// After the count of refusals past the limit of a window.
constexpr std::string_view kRefusalsUnlogged = " more refused web requests not logged";

std::string header_text(const http::request<http::string_body>& message, http::field field) {
  const auto found = message.find(field);
  return found == message.end() ? std::string()
                                : std::string(found->value().data(), found->value().size());
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte (a "%" without two hex digits stays as it is); in a query, "+" is a
// blank.
std::string percent_decode(std::string_view text, bool plus_is_blank) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      decoded += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (text[i] == '+' && plus_is_blank) {
      decoded += ' ';
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    const std::size_t eq = item.find('=');
    params.emplace_back(
        percent_decode(item.substr(0, eq), true),
        eq == std::string_view::npos ? std::string() : percent_decode(item.substr(eq + 1), true));
  }
  return params;
}

// A number that is not all digits counts 0.
std::uint64_t range_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// "bytes=S-E": S between "=" and "-", E after "-" up to a blank.
void parse_range(std::string_view value, WebRequest& request) {
  request.has_range = true;
  const std::size_t eq = value.find('=');
  if (eq == std::string_view::npos) return;
  const std::size_t dash = value.find('-', eq);
  if (dash == std::string_view::npos) return;
  request.range_start = range_number(value.substr(eq + 1, dash - eq - 1));
  const std::string_view end = value.substr(dash + 1);
  request.range_end = range_number(end.substr(0, end.find(' ')));
}

WebRequest web_request(const http::request<http::string_body>& message, std::string client_ip) {
  WebRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.client_ip = std::move(client_ip);
  const std::string_view target(message.target().data(), message.target().size());
  const std::size_t question = target.find('?');
  request.path = percent_decode(target.substr(0, question), false);
  if (question != std::string_view::npos) request.params = parse_query(target.substr(question + 1));
  if (const auto accept = message.find(http::field::accept); accept != message.end()) {
    request.accept = std::string(accept->value());
  }
  if (const auto range = message.find(http::field::range); range != message.end()) {
    parse_range(std::string_view(range->value().data(), range->value().size()), request);
  }
  request.has_host = message.find(http::field::host) != message.end();
  request.host = header_text(message, http::field::host);
  request.origin = header_text(message, http::field::origin);
  request.referer = header_text(message, http::field::referer);
  request.authorization = header_text(message, http::field::authorization);
  const auto site = message.find("Sec-Fetch-Site");
  if (site != message.end()) request.sec_fetch_site = std::string(site->value());
  return request;
}

bool is_allowed(const std::vector<AllowBlock>& allow, const net::ip::address& address) {
  if (allow.empty()) return true;
  if (!address.is_v4()) return false;
  const std::uint32_t value = address.to_v4().to_uint();
  for (const AllowBlock& block : allow) {
    if ((value & block.mask) == block.address) return true;
  }
  return false;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::vector<AllowBlock> parse_allow_list(std::string_view text) {
  std::vector<AllowBlock> blocks;
  if (trim(text).empty()) return blocks;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = trim(text.substr(0, comma));
    const std::size_t slash = item.find('/');
    unsigned prefix = 32;
    bool valid = true;
    if (slash != std::string_view::npos) {
      const std::string_view bits = item.substr(slash + 1);
      const auto [end, error] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
      valid =
          !bits.empty() && error == std::errc() && end == bits.data() + bits.size() && prefix <= 32;
    }
    error_code error;
    const auto address = net::ip::make_address_v4(std::string(item.substr(0, slash)), error);
    if (!valid || error) {
      throw std::invalid_argument("not an IPv4 address or CIDR block: '" + std::string(item) + "'");
    }
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    blocks.push_back({address.to_uint() & mask, mask});
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return blocks;
}

// The listener, the threads and what every connection shares.
struct ServerCore {
  ServerCore(const FileServer& server, std::uint16_t port, ServerLimits server_limits);
  ~ServerCore();

  std::shared_ptr<const Hooks> hooks() const {
    std::scoped_lock lock(hooks_mutex);
    return hooks_;
  }
  void change_hooks(const std::function<void(Hooks&)>& change) {
    std::scoped_lock lock(hooks_mutex);
    auto changed = std::make_shared<Hooks>(*hooks_);
    change(*changed);
    hooks_ = std::move(changed);
  }
  void log(const std::string& line) const {
    // A failing log sink must not take a connection down with it.
    try {
      if (const auto current = hooks(); current->log) current->log(line);
    } catch (...) {
    }
  }
  void log_refusal(const AccessRules& access, const std::string& line) const {
    if (!access.log_refusal) return log(line);
    // A failing log sink must not take a connection down with it.
    try {
      access.log_refusal(line);
    } catch (...) {
    }
  }
  // Whether a refusal may have its line: refusals come as fast as anyone sends them, and past
  // limits.refusal_lines in a window they are counted instead, the count logged as it ends.
  bool count_refusal();
  void log_unlogged_refusals();

  void accept();
  void admit(tcp::socket socket);
  void admit_logged(tcp::socket socket);

  // The most connections taken from the listen queue in one go; the rest wait for the next.
  static constexpr std::size_t kAcceptBurst = 256;

  // Takes a place for a connection from address; false when the server or the address has
  // none left.
  bool take_place(const net::ip::address& address);
  void free_place(const net::ip::address& address);

  const FileServer& file_server;
  const ServerLimits limits;
  std::atomic<std::uint64_t> connection_count{0};

  // Guards connections and per_address: the places taken, in all and by client address.
  std::mutex places_mutex;
  std::size_t connections = 0;
  std::map<net::ip::address, std::size_t> per_address;

  std::atomic<std::uint64_t> logins_ok{0};
  std::atomic<std::uint64_t> logins_wrong{0};
  std::atomic<std::uint64_t> logins_throttled{0};

  // Guards hooks_, which is replaced whole, so a request works with one consistent set.
  mutable std::mutex hooks_mutex;
  std::shared_ptr<const Hooks> hooks_ = std::make_shared<Hooks>();

  // Destroyed after the threads have stopped; destroying it destroys the sessions still waiting
  // in it, which close their sockets.
  net::io_context io{THttpd::kServerThreads};
  tcp::acceptor acceptor{io};
  net::steady_timer retry_timer{io};

  // Guards the refusal counts and refusal_timer.
  std::mutex refusal_mutex;
  std::chrono::steady_clock::time_point refusal_window_start;
  std::size_t refusal_lines = 0;        // logged in this window
  std::uint64_t refusals_unlogged = 0;  // past them, to be logged when the window ends
  net::steady_timer refusal_timer{io};

  std::vector<std::jthread> threads;
  // After io and the members sessions use: the checks still waiting hold sessions, destroyed
  // with it.
  LoginQueue login_queue;
};

namespace {

// One connection: reads requests one after another and answers each, until the client closes,
// a time limit passes or an answer says close. It keeps itself alive through the handlers of
// its pending operation, all of which run on its strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // The socket's place is taken for address; the session frees it.
  Session(tcp::socket socket, ServerCore& server, std::uint64_t id, net::ip::address address)
      : stream_(std::move(socket)),
        server_(server),
        id_(id),
        address_(address),
        client_ip_(address.to_string()) {}
  ~Session() { release(); }

  // Called on the acceptor's thread; the session's own work starts on its strand.
  void start() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Session::read_request, shared_from_this()));
  }

 private:
  void read_request() {
    parser_.emplace();
    parser_->header_limit(ServerLimits::kMaxHeaderBytes);
    parser_->body_limit(ServerLimits::kMaxBodyBytes);
    stream_.expires_after(server_.limits.request_timeout);
    // The header first: a request its header condemns is answered before its body is read,
    // and what follows it on the connection is never taken for a request.
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::on_header, shared_from_this()));
  }

  // Between two requests the keep-alive time applies until the first byte of the next one.
  void wait_idle() {
    if (buffer_.size() > 0) return read_request();
    stream_.expires_after(server_.limits.keep_alive_timeout);
    stream_.async_read_some(buffer_.prepare(kIdleReadBytes),
                            [self = shared_from_this()](error_code error, std::size_t bytes) {
                              if (error) return self->finish(error);
                              self->buffer_.commit(bytes);
                              self->read_request();
                            });
  }

  // True when it answered the failure.
  bool refused_read(error_code error) {
    if (error == http::error::header_limit || error == http::error::buffer_overflow) {
      refuse(http::status::request_header_fields_too_large);
      return true;
    }
    if (error == http::error::body_limit) {
      refuse(http::status::payload_too_large);
      return true;
    }
    if (error && &error.category() == &http::make_error_code(http::error::bad_target).category() &&
        error != http::error::end_of_stream && error != http::error::partial_message) {
      // The parser refused the request (a raw blank in the request line, for one).
      refuse(http::status::bad_request);
      return true;
    }
    return false;
  }

  void on_header(error_code error, std::size_t) {
    if (refused_read(error)) return;
    if (error) return finish(error);
    const auto& message = parser_->get();
    if (!is_framed(message)) return refuse(http::status::bad_request);
    const http::verb method = message.method();
    if (method != http::verb::get && method != http::verb::head && method != http::verb::post) {
      if (server_.hooks()->log) {
        server_.log("CommandOther: " + std::string(message.method_string()) + ", " +
                    std::string(message.target()));
      }
      // The body, if any, is left unread: the connection closes after the answer.
      return refuse(method == http::verb::unknown ? http::status::not_implemented
                                                  : http::status::method_not_allowed);
    }
    if (parser_->is_done()) return on_read({}, 0);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::on_read, shared_from_this()));
  }

  // One Host, and host[:port] at that; a Transfer-Encoding whose last coding is chunked, the
  // only one the parser can find the end of. Anything else would leave the request's end to
  // guesswork, where a request smuggled in its body could start.
  static bool is_framed(const http::request<http::string_body>& message) {
    std::size_t hosts = 0;
    std::string codings;
    for (const auto& field : message) {
      const std::string_view value(field.value().data(), field.value().size());
      if (field.name() == http::field::host) {
        if (++hosts > 1 || !IsValidHost(trim(value))) return false;
      } else if (field.name() == http::field::transfer_encoding) {
        if (!codings.empty()) codings += ',';
        codings += value;
      }
    }
    if (codings.empty()) return message.find(http::field::transfer_encoding) == message.end();
    std::string_view last(codings);
    if (const std::size_t comma = last.rfind(','); comma != std::string_view::npos) {
      last.remove_prefix(comma + 1);
    }
    last = trim(last);
    return beast::iequals(beast::string_view(last.data(), last.size()), "chunked");
  }

  void on_read(error_code error, std::size_t) {
    if (refused_read(error)) return;
    if (error) return finish(error);
    try {
      answer();
    } catch (const std::exception& failure) {
      server_.log("Exception: " + client_ip_ + ", " + failure.what());
      close();
    }
  }

  void answer() {
    const auto& message = parser_->get();
    WebRequest request = web_request(message, client_ip_);
    auto hooks = server_.hooks();
    WebResponse response;
    if (refused_before_login(request, hooks->access, response)) return send_refusal(response);
    if (!hooks->login) return serve(request, *hooks);
    const LoginCheck& login = *hooks->login;
    const auto credentials = BasicCredentials(request.authorization);
    // A browser asks without credentials first: no count, no line.
    if (!credentials) return send_refusal(unauthorized());
    // A browser sends the header with every request: one found right before passes at once.
    if (login.Remembered(request.authorization)) return serve(request, *hooks);
    const auto wait = hooks->throttle->Blocked(client_ip_, std::chrono::steady_clock::now());
    if (wait > std::chrono::steady_clock::duration::zero()) {
      server_.logins_throttled.fetch_add(1, std::memory_order_relaxed);
      log_refusal(hooks->access, std::string(kThrottledLogin) + "from " + client_ip_);
      const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait);
      response = plain(429, "Too Many Requests");
      response.headers.emplace_back("Retry-After", std::to_string(seconds.count()));
      return send_refusal(response);
    }
    if (credentials->user.find('\0') != std::string::npos ||
        credentials->password.find('\0') != std::string::npos) {
      return on_checked(std::move(request), std::move(hooks), false);
    }
    // The hash runs on the login thread; the answer resumes on this session's strand.
    auto check = [self = shared_from_this(), executor = stream_.get_executor(),
                  request = std::move(request), hooks]() mutable {
      const bool right = hooks->login->Verify(request.authorization);
      net::post(executor, [self = std::move(self), request = std::move(request),
                           hooks = std::move(hooks), right]() mutable {
        self->on_checked(std::move(request), std::move(hooks), right);
      });
    };
    if (!server_.login_queue.Submit(std::move(check))) {
      // Full: guesses come faster than they can be hashed.
      server_.logins_throttled.fetch_add(1, std::memory_order_relaxed);
      send_refusal(unauthorized());
    }
  }

  void on_checked(WebRequest request, std::shared_ptr<const Hooks> hooks, bool right) {
    try {
      if (right) {
        server_.logins_ok.fetch_add(1, std::memory_order_relaxed);
        hooks->throttle->Right(client_ip_);
        return serve(request, *hooks);
      }
      server_.logins_wrong.fetch_add(1, std::memory_order_relaxed);
      hooks->throttle->Wrong(client_ip_, std::chrono::steady_clock::now());
      // The user is left out: decoded, it may hold line breaks.
      log_refusal(hooks->access, std::string(kRefusedLogin) + "from " + client_ip_);
      send_refusal(unauthorized());
    } catch (const std::exception& failure) {
      server_.log("Exception: " + client_ip_ + ", " + failure.what());
      close();
    }
  }

  // What passed the access rules: the files, then the command hook.
  void serve(const WebRequest& request, const Hooks& hooks) {
    const auto& message = parser_->get();
    WebResponse response;
    if (ChangesState(request.path) && IsCrossSite(request)) {
      log_refusal(hooks.access,
                  std::string(kRefusedCrossSite) + request.path + " from " + client_ip_);
      return send_refusal(plain(403, "Forbidden"));
    }
    try {
      server_.file_server.HandleGet(request, response, hooks.command, hooks.log);
    } catch (const std::exception& failure) {
      response = failed(failure.what());
    } catch (...) {
      response = failed("unknown failure");
    }
    send(response, message.version(), message.keep_alive());
  }

  static WebResponse plain(unsigned status, std::string_view reason) {
    WebResponse response;
    response.status = status;
    response.content_type = "text/plain";
    response.body = std::string(reason);
    response.answered = true;
    return response;
  }

  static WebResponse unauthorized() {
    WebResponse response = plain(401, "Unauthorized");
    response.headers.emplace_back("WWW-Authenticate", "Basic realm=\"Hostwarden\"");
    return response;
  }

  // An answer of the access rules; to HEAD without its body.
  void send_refusal(WebResponse response) {
    const auto& message = parser_->get();
    if (message.method() == http::verb::head) {
      response.head_only = true;
      response.file_bytes = response.body.size();
    }
    send(response, message.version(), message.keep_alive());
  }

  // Fills response and logs why when the rules refuse the request before any login. The Host
  // comes first: a name that is not this machine's is another site's page behind DNS
  // rebinding, which should not even learn whether a password is set.
  bool refused_before_login(const WebRequest& request, const AccessRules& access,
                            WebResponse& response) {
    if (request.has_host && access.is_own_host && !access.is_own_host(request.host)) {
      log_refusal(access, std::string(kRefusedHost) + request.host + " from " + client_ip_);
      response = plain(403, "Forbidden");
      return true;
    }
    return false;
  }

  void log_refusal(const AccessRules& access, const std::string& line) {
    if (server_.count_refusal()) server_.log_refusal(access, line);
  }

  // The failure's message may carry request text, so it goes out as plain text.
  static WebResponse failed(std::string message) {
    WebResponse response;
    response.status = 500;
    response.content_type = "text/plain";
    response.body = std::move(message);
    response.answered = true;
    return response;
  }

  template <class Body>
  void set_header(http::response<Body>& out, const WebResponse& response, bool keep_alive) {
    out.result(response.status);
    if (!response.reason.empty()) out.reason(response.reason);
    out.set(http::field::content_type, response.content_type);
    for (const auto& [name, value] : response.headers) out.insert(name, value);
    out.keep_alive(keep_alive);
  }

  // A hook that leaves the request unanswered gets the response as it stands.
  void send(const WebResponse& response, unsigned version, bool keep_alive) {
    if (response.stream) return send_stream(response, version, keep_alive);
    if (response.head_only) {
      auto out = std::make_shared<http::response<http::empty_body>>();
      out->version(version);
      set_header(*out, response, keep_alive);
      out->content_length(response.file_bytes);
      return write(std::move(out));
    }
    if (response.file) {
      auto out = std::make_shared<http::response<FilePartBody>>();
      out->version(version);
      set_header(*out, response, keep_alive);
      out->body() = {response.file, response.file_offset, response.file_bytes};
      out->prepare_payload();
      return write(std::move(out));
    }
    if (response.shared_body) {
      // Sent from the kept body itself, which the message keeps alive until written.
      using Message = http::response<http::span_body<const char>>;
      auto held = std::make_shared<std::pair<std::shared_ptr<const std::string>, Message>>(
          response.shared_body, Message());
      Message& message = held->second;
      message.version(version);
      set_header(message, response, keep_alive);
      message.body() = {held->first->data(), held->first->size()};
      message.prepare_payload();
      return write(std::shared_ptr<Message>(held, &message));
    }
    auto out = std::make_shared<http::response<http::string_body>>();
    out->version(version);
    set_header(*out, response, keep_alive);
    out->body() = response.body;
    out->prepare_payload();
    write(std::move(out));
  }

  // Chunked to HTTP/1.1; to HTTP/1.0, which knows no chunks, the close ends the body. HEAD gets
  // the header a GET would get.
  void send_stream(const WebResponse& response, unsigned version, bool keep_alive) {
    using Message = http::response<StreamBody>;
    auto out = std::make_shared<Message>();
    out->version(version);
    set_header(*out, response, keep_alive && version >= 11);
    if (version >= 11) out->chunked(true);
    if (!response.head_only) {
      // The failure's message goes to the log; the client sees the answer cut short.
      out->body() = [stream = response.stream, &server = server_,
                     &ip = client_ip_](std::string& chunk) {
        try {
          return stream(chunk);
        } catch (const std::exception& failure) {
          server.log("Exception: " + ip + ", " + failure.what());
          throw;
        }
      };
    }
    auto serializer = std::make_shared<http::response_serializer<StreamBody>>(*out);
    if (response.head_only) {
      stream_.expires_after(server_.limits.send_timeout);
      auto& header_serializer = *serializer;
      return http::async_write_header(
          stream_, header_serializer,
          [self = shared_from_this(), out = std::move(out), serializer = std::move(serializer)](
              error_code error, std::size_t) {
            if (error) return self->finish(error);
            if (!out->keep_alive()) return self->close();
            self->wait_idle();
          });
    }
    write_piece(std::move(out), std::move(serializer));
  }

  // A piece of a streamed answer; each has the whole send timeout, so that a long export to a
  // client that keeps reading is not cut, while one that stops reading is.
  void write_piece(std::shared_ptr<http::response<StreamBody>> out,
                   std::shared_ptr<http::response_serializer<StreamBody>> serializer) {
    stream_.expires_after(server_.limits.send_timeout);
    auto& pieces = *serializer;
    http::async_write_some(
        stream_, pieces,
        [self = shared_from_this(), out = std::move(out), serializer = std::move(serializer)](
            error_code error, std::size_t) mutable {
          if (error) return self->finish(error);
          if (!serializer->is_done())
            return self->write_piece(std::move(out), std::move(serializer));
          if (!out->keep_alive()) return self->close();
          self->wait_idle();
        });
  }

  // Answers a request the parser refused, then closes: what follows on the connection cannot
  // be trusted to start a request.
  void refuse(http::status status) {
    WebResponse response;
    response.status = static_cast<unsigned>(status);
    response.content_type = "text/plain";
    response.body = std::string(http::obsolete_reason(status));
    // A form may post to the command pages, which answer it as they answer GET.
    if (status == http::status::method_not_allowed) {
      response.headers.emplace_back("Allow", "GET, HEAD, POST");
    }
    send(response, 11, false);
  }

  template <class Message>
  void write(std::shared_ptr<Message> out) {
    stream_.expires_after(server_.limits.send_timeout);
    const bool keep_alive = out->keep_alive();
    auto& message = *out;
    http::async_write(stream_, message,
                      [self = shared_from_this(), out = std::move(out), keep_alive](
                          error_code error, std::size_t) {
                        if (error) return self->finish(error);
                        if (!keep_alive) return self->close();
                        self->wait_idle();
                      });
  }

  void finish(error_code error) {
    if (error != http::error::end_of_stream && error != net::error::eof &&
        error != net::error::operation_aborted) {
      server_.log("Exception: " + client_ip_ + ", " + error.message());
    }
    close();
  }

  void close() {
    error_code ignored;  // the client may have gone already
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    if (release()) server_.log("DisConnect: TID=" + std::to_string(id_));
  }

  // Frees the connection's place once; true the first time.
  bool release() {
    if (!counted_) return false;
    counted_ = false;
    server_.free_place(address_);
    return true;
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  ServerCore& server_;
  const std::uint64_t id_;
  const net::ip::address address_;
  const std::string client_ip_;
  bool counted_ = true;
};

}  // namespace

ServerCore::ServerCore(const FileServer& server, std::uint16_t port, ServerLimits server_limits)
    : file_server(server), limits(server_limits) {
  const tcp::endpoint endpoint(tcp::v4(), port);
  error_code error;
  const auto check = [&error] {
    if (error) throw std::system_error(std::error_code(error.value(), std::system_category()));
  };
  acceptor.open(endpoint.protocol(), error);
  check();
  acceptor.set_option(net::socket_base::reuse_address(true), error);
  check();
  acceptor.bind(endpoint, error);
  check();
  acceptor.listen(net::socket_base::max_listen_connections, error);
  check();
  acceptor.non_blocking(true, error);
  check();
  accept();
  for (int i = 0; i < THttpd::kServerThreads; ++i) {
    threads.emplace_back([this] {
      while (true) {
        try {
          io.run();
          return;
        } catch (const std::exception& failure) {
          log(std::string("Exception: , ") + failure.what());
        } catch (...) {
          log("Exception: , unknown failure");
        }
      }
    });
  }
}

ServerCore::~ServerCore() {
  io.stop();
  threads.clear();  // joins
  // The timer will not fire now; its count is not lost.
  log_unlogged_refusals();
}

bool ServerCore::count_refusal() {
  std::scoped_lock lock(refusal_mutex);
  const auto now = std::chrono::steady_clock::now();
  // While refusals are being counted, the window lasts until its count is logged.
  if (refusals_unlogged == 0) {
    if (refusal_lines == 0 || now - refusal_window_start >= limits.refusal_window) {
      refusal_window_start = now;
      refusal_lines = 0;
    }
    if (refusal_lines < limits.refusal_lines) {
      ++refusal_lines;
      return true;
    }
  }
  if (refusals_unlogged++ == 0) {
    refusal_timer.expires_at(refusal_window_start + limits.refusal_window);
    refusal_timer.async_wait([this](error_code error) {
      if (!error) log_unlogged_refusals();
    });
  }
  return false;
}

void ServerCore::log_unlogged_refusals() {
  std::uint64_t unlogged = 0;
  {
    std::scoped_lock lock(refusal_mutex);
    unlogged = std::exchange(refusals_unlogged, 0);
    // The next window starts with the next refusal.
    refusal_lines = 0;
  }
  if (unlogged == 0) return;
  log_refusal(hooks()->access, std::to_string(unlogged) + std::string(kRefusalsUnlogged));
}

void ServerCore::accept() {
  acceptor.async_accept(net::make_strand(io), [this](error_code error, tcp::socket socket) {
    if (error == net::error::operation_aborted) return;
    if (error) {
      log("Exception: , " + error.message());
      retry_timer.expires_after(kAcceptRetryDelay);
      retry_timer.async_wait([this](error_code wait_error) {
        if (!wait_error) accept();
      });
      return;
    }
    admit_logged(std::move(socket));
    // A burst of clients waits in the listen queue. Taken one per turn of the event loop, the
    // last would wait behind a request of every connection taken before it.
    for (std::size_t taken = 1; taken < kAcceptBurst; ++taken) {
      tcp::socket next(net::make_strand(io));
      error_code burst_error;
      acceptor.accept(next, burst_error);  // the acceptor does not block
      if (burst_error) break;              // none waiting, or the next async_accept will tell
      admit_logged(std::move(next));
    }
    accept();
  });
}

void ServerCore::admit_logged(tcp::socket socket) {
  try {
    admit(std::move(socket));
  } catch (const std::exception& failure) {
    log(std::string("Exception: , ") + failure.what());
  }
}

// A refused socket is closed as it goes out of scope, before anything is read from it.
void ServerCore::admit(tcp::socket socket) {
  error_code error;
  const tcp::endpoint remote = socket.remote_endpoint(error);
  if (error) return;
  if (!is_allowed(hooks()->allow, remote.address())) return;
  if (!take_place(remote.address())) return;
  const std::uint64_t id = connection_count.fetch_add(1, std::memory_order_relaxed) + 1;
  log("Connect: " + remote.address().to_string() + ", TID=" + std::to_string(id));
  std::make_shared<Session>(std::move(socket), *this, id, remote.address())->start();
}

bool ServerCore::take_place(const net::ip::address& address) {
  std::scoped_lock lock(places_mutex);
  if (connections >= limits.max_connections) return false;
  std::size_t& taken = per_address[address];
  if (taken >= std::max<std::size_t>(1, limits.max_connections_per_address)) {
    if (taken == 0) per_address.erase(address);
    return false;
  }
  ++taken;
  ++connections;
  return true;
}

void ServerCore::free_place(const net::ip::address& address) {
  std::scoped_lock lock(places_mutex);
  --connections;
  const auto found = per_address.find(address);
  if (found != per_address.end() && --found->second == 0) per_address.erase(found);
}

THttpd::THttpd(std::uint16_t port, std::string document_root, std::string default_document,
               ServerLimits limits)
    : port_(port),
      file_server_(std::move(document_root), std::move(default_document)),
      impl_(std::make_unique<ServerCore>(file_server_, port, limits)) {}

THttpd::~THttpd() = default;

std::uint16_t THttpd::BoundPort() const {
  error_code error;
  return impl_->acceptor.local_endpoint(error).port();
}

LoginCounts THttpd::Logins() const {
  return {.ok = impl_->logins_ok.load(std::memory_order_relaxed),
          .wrong = impl_->logins_wrong.load(std::memory_order_relaxed),
          .throttled = impl_->logins_throttled.load(std::memory_order_relaxed)};
}

void THttpd::set_OnCommand(CommandHook hook) {
  impl_->change_hooks([&hook](Hooks& hooks) { hooks.command = std::move(hook); });
}

void THttpd::set_OnLog(LogHook hook) {
  impl_->change_hooks([&hook](Hooks& hooks) { hooks.log = std::move(hook); });
}

void THttpd::set_Allow(std::vector<AllowBlock> blocks) {
  impl_->change_hooks([&blocks](Hooks& hooks) { hooks.allow = std::move(blocks); });
}

void THttpd::set_Access(AccessRules rules) {
  auto login =
      rules.password.empty() ? nullptr : std::make_shared<LoginCheck>(rules.user, rules.password);
  auto throttle = login ? std::make_shared<LoginThrottle>() : nullptr;
  impl_->change_hooks([&rules, &login, &throttle](Hooks& hooks) {
    hooks.access = std::move(rules);
    hooks.login = std::move(login);
    hooks.throttle = std::move(throttle);
  });
}

}  // namespace hw::web
