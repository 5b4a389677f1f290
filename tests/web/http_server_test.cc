#include "web/http_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "platform/system_state.h"
#include "tests/fakes/eventually.h"
#include "tests/fakes/fake_system_state.h"
#include "tests/fakes/temp_dir.h"
#include "tests/web/http_client.h"
#include "web/request_guard.h"

namespace hw::web {
namespace {

namespace fs = std::filesystem;

constexpr char kTable[] = "<?xml version=\"1.0\"?><hosts><host mac=\"00:11:22:33:44:55\"/></hosts>";
constexpr char kSecret[] = "outside the program directory";

// bytes 0..99 with the value of their offset, so a range shows which bytes came.
std::string hundred_bytes() {
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += static_cast<char>(i);
  return bytes;
}

// A program directory ("root") beside a file it must never serve, with a server on it whose
// command hook answers "hook:" + the path it was given.
class HttpServerTest : public ::testing::Test {
 protected:
  HttpServerTest() {
    tmp_.write("secret.txt", kSecret);
    fs::create_directory(root());
    tmp_.write("root/hostwarden.xml", kTable);
    tmp_.write("root/a b.txt", "a b");
    tmp_.write("root/hundred.bin", hundred_bytes());
    tmp_.write("root/bar.js", hundred_bytes());
    tmp_.write("root/style.css", "body {}");
    fs::create_directory(root() / "list");
    tmp_.write("root/list/a b.txt", "");
    tmp_.write("root/list/a&b\"<i>.txt", "");
    tmp_.write("root/list/.hidden", "");
    fs::create_directory(root() / "list" / "x#y");
    fs::create_symlink("/etc", root() / "list" / "link");
    mkfifo((root() / "list" / "fifo").c_str(), 0600);
    fs::create_symlink("/etc", root() / "etc_link");
    fs::create_symlink(tmp_.path() / "secret.txt", root() / "secret_link.txt");
  }

  fs::path root() const { return tmp_.path() / "root"; }

  std::unique_ptr<THttpd> start(std::string default_document = "hostwarden.xml",
                                ServerLimits limits = {}) {
    auto server = std::make_unique<THttpd>(0, root().string(), default_document, limits);
    server->set_OnCommand([](const WebRequest& request, WebResponse& response) {
      response.body = "hook:" + request.path;
      response.answered = true;
    });
    return server;
  }

  fakes::TempDir tmp_;
};

TEST_F(HttpServerTest, ServesDefaultDocumentForGetAndItsHeadersForHead) {
  const auto server = start();
  HttpClient client(server->BoundPort());
  // HEAD, then GET on the same connection: the GET's answer comes next, so HEAD sent no body.
  ASSERT_TRUE(client.send_text("HEAD / HTTP/1.1\r\nHost: test\r\n\r\n" + get_request("/")));
  const auto head = client.read_answer(true);
  const auto get = client.read_answer();
  ASSERT_TRUE(head && get);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Type"), "text/xml");
  EXPECT_EQ(head->header("Content-Length"), std::to_string(sizeof kTable - 1));
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->header("Content-Type"), "text/xml");
  EXPECT_EQ(get->body, kTable);
}

TEST_F(HttpServerTest, ServesSingleByteRanges) {
  const auto server = start();
  const std::string file = hundred_bytes();
  struct Case {
    const char* range;
    int status;
    std::size_t first;
    std::size_t count;
    const char* content_range;
  } const cases[] = {
      {"bytes=10-19", 206, 10, 10, "bytes 10-19/100"},
      {"bytes=90-199", 206, 90, 10, "bytes 90-99/100"},
      {"bytes=0-0", 200, 0, 100, ""},
      {"bytes=50-", 200, 0, 100, ""},
      {"bytes=-5", 206, 0, 6, "bytes 0-5/100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    const auto answer = fetch(server->BoundPort(),
                              get_request("/bar.js", std::string("Range: ") + c.range + "\r\n"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, file.substr(c.first, c.count));
    EXPECT_EQ(answer->header("Content-Range"), c.content_range);
    EXPECT_EQ(answer->header("Content-Type"), "text/javascript");
  }
}

TEST_F(HttpServerTest, FailedRequestsAnswer500WithTheMessage) {
  const auto server = start();
  struct Case {
    const char* name;
    std::string request;
    const char* body_start;
  } const cases[] = {
      {"range start at the end", get_request("/bar.js", "Range: bytes=100-200\r\n"),
       "Range start 100"},
      {"range start above its end", get_request("/bar.js", "Range: bytes=50-10\r\n"),
       "Range start 50"},
      {"HEAD of a missing file", "HEAD /missing.txt HTTP/1.1\r\n\r\n", "Cannot open file"},
      {"HEAD of a directory", "HEAD /list/ HTTP/1.1\r\n\r\n", "Cannot open file"},
      {"HEAD of a file that is not served", "HEAD /hundred.bin HTTP/1.1\r\n\r\n",
       "Cannot open file"},
      {"path not starting with /", get_request("http://test/a"), "invalid request: http://test/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = fetch(server->BoundPort(), c.request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 500);
    EXPECT_EQ(answer->body.rfind(c.body_start, 0), 0u) << answer->body;
  }
}

TEST_F(HttpServerTest, MissingDefaultDocumentFailsTheRequest) {
  const auto server = start("absent.xml");
  const auto answer = fetch(server->BoundPort(), get_request("/"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  EXPECT_NE(answer->body.find("absent.xml"), std::string::npos);
}

// Only the default document and the page assets are files; every other path is the hook's.
TEST_F(HttpServerTest, PathsOutsideTheServedFilesOpenNothingAndReachTheHook) {
  const auto server = start();
  struct Case {
    const char* target;
    std::string_view hook_path;
  } const cases[] = {
      {"/../secret.txt", "/../secret.txt"},
      {"/%2e%2e/secret.txt", "/../secret.txt"},
      {"/..%5csecret.txt", "/..\\secret.txt"},
      {"/list/..%5c..%5csecret.txt", "/list/..\\..\\secret.txt"},
      {"//etc/passwd", "//etc/passwd"},
      {"/%5cetc/passwd", "/\\etc/passwd"},
      {"/etc_link/passwd", "/etc_link/passwd"},
      {"/etc_link/", "/etc_link/"},
      {"/secret_link.txt", "/secret_link.txt"},
      {"/a%00.txt", std::string_view("/a\0.txt", 7)},
      {"/missing.txt", "/missing.txt"},
      {"/hundred.bin", "/hundred.bin"},
      {"/a%20b.txt", "/a b.txt"},
      {"/list", "/list"},
      {"/list/", "/list/"},
      {"/STYLE.CSS", "/STYLE.CSS"},
      {"/style.css%00", std::string_view("/style.css\0", 11)},
      {"/list/../style.css", "/list/../style.css"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto answer = fetch(server->BoundPort(), get_request(c.target));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body.rfind("hook:", 0), 0u) << answer->body;
    EXPECT_EQ(answer->body, "hook:" + std::string(c.hook_path));
    EXPECT_EQ(answer->body.find(kSecret), std::string::npos);
    EXPECT_EQ(answer->body.find("root:"), std::string::npos);
  }
}

// The metrics page is the service's to make, whatever lies in the program directory, and HEAD
// asks the hook too, where a missing file would fail.
TEST_F(HttpServerTest, MetricsGoToTheHookForGetAndHeadBeforeAnyFile) {
  tmp_.write("root/metrics", kSecret);
  const auto server = start();
  server->set_OnCommand([](const WebRequest& request, WebResponse& response) {
    response.body = "hook:" + request.method + " " + request.path;
    response.head_only = request.method == "HEAD";
    response.file_bytes = response.body.size();
    response.answered = true;
  });
  HttpClient client(server->BoundPort());
  ASSERT_TRUE(
      client.send_text("HEAD /metrics HTTP/1.1\r\nHost: test\r\n\r\n" + get_request("/metrics")));
  const auto head = client.read_answer(true);
  const auto get = client.read_answer();
  ASSERT_TRUE(head && get);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length"),
            std::to_string(std::string("hook:HEAD /metrics").size()));
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, "hook:GET /metrics");
}

TEST_F(HttpServerTest, WithoutHookAMissingFileIs404) {
  const auto server = start();
  server->set_OnCommand(nullptr);
  const auto answer = fetch(server->BoundPort(), get_request("/missing.txt"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->reason, "Document not found");
  EXPECT_EQ(answer->body, "The document requested is not availabe.");
}

TEST_F(HttpServerTest, HookFailureAnswers500WithItsMessage) {
  const auto server = start();
  server->set_OnCommand([](const WebRequest&, WebResponse&) { throw std::runtime_error("boom"); });
  const auto answer = fetch(server->BoundPort(), get_request("/stats"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body, "boom");
}

TEST_F(HttpServerTest, HookSeesDecodedPathTargetAndParameters) {
  // Declared before the server, which may still call the hook until it is destroyed.
  std::mutex mutex;
  WebRequest seen;
  const auto server = start();
  server->set_OnCommand([&](const WebRequest& request, WebResponse& response) {
    std::scoped_lock lock(mutex);
    seen = request;
    response.answered = true;
  });
  ASSERT_TRUE(fetch(server->BoundPort(), get_request("/wake%20up?MAC=00%3A11+x&flag&b=2")));
  std::scoped_lock lock(mutex);
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.path, "/wake up");
  EXPECT_EQ(seen.target, "/wake%20up?MAC=00%3A11+x&flag&b=2");
  EXPECT_EQ(seen.client_ip, "127.0.0.1");
  const std::vector<std::pair<std::string, std::string>> params = {
      {"MAC", "00:11 x"}, {"flag", ""}, {"b", "2"}};
  EXPECT_EQ(seen.params, params);
}

// A request whose header condemns it is answered and the connection closed before anything
// after the header is read: a request hidden there never runs.
TEST_F(HttpServerTest, RequestsOfDoubtfulFramingOrOtherMethodsAreRefusedAndClosed) {
  std::mutex mutex;
  std::vector<std::string> hooked;
  std::vector<std::string> lines;
  const auto server = start();
  server->set_OnCommand([&](const WebRequest& request, WebResponse& response) {
    std::scoped_lock lock(mutex);
    hooked.push_back(request.path);
    response.answered = true;
  });
  server->set_OnLog([&](std::string_view line) {
    std::scoped_lock lock(mutex);
    lines.emplace_back(line);
  });
  const std::string smuggled = "GET /reset?mac=1 HTTP/1.1\r\nHost: test\r\n\r\n";
  const auto with = [&](const std::string& headers) {
    return "GET /log HTTP/1.1\r\n" + headers + "\r\n" + smuggled;
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
  } const cases[] = {
      {"TE gzip", with("Host: test\r\nTransfer-Encoding: gzip\r\n"), 400},
      {"TE identity", with("Host: test\r\nTransfer-Encoding: identity\r\n"), 400},
      {"TE chunked, identity", with("Host: test\r\nTransfer-Encoding: chunked, identity\r\n"), 400},
      {"TE on two lines, chunked first",
       with("Host: test\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"), 400},
      {"TE empty", with("Host: test\r\nTransfer-Encoding: \r\n"), 400},
      {"TE chunked beside a length",
       with("Host: test\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n"), 400},
      {"two lengths that differ", with("Host: test\r\nContent-Length: 0\r\nContent-Length: 5\r\n"),
       400},
      {"two Host lines", with("Host: test\r\nHost: evil.example\r\n"), 400},
      {"Host with text after the brackets", with("Host: [::1]evil.example\r\n"), 400},
      {"Host with an open bracket", with("Host: [::1\r\n"), 400},
      {"Host with a user", with("Host: user@test\r\n"), 400},
      {"Host with a path", with("Host: test/x\r\n"), 400},
      {"Host with a port not digits", with("Host: test:80a\r\n"), 400},
      {"OPTIONS", "OPTIONS /x HTTP/1.1\r\nHost: test\r\n\r\n" + smuggled, 405},
      {"PUT", "PUT /x HTTP/1.1\r\nHost: test\r\nContent-Length: 5\r\n\r\nhello" + smuggled, 405},
      {"DELETE", "DELETE /x HTTP/1.1\r\nHost: test\r\n\r\n" + smuggled, 405},
      {"unknown method", "BREW /x HTTP/1.1\r\nHost: test\r\n\r\n" + smuggled, 501},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(server->BoundPort());
    ASSERT_TRUE(client.send_text(c.request));
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->header("Allow"), c.status == 405 ? "GET, HEAD, POST" : "");
    EXPECT_TRUE(client.closed_without_bytes());
  }
  // The framing that is sound: a chunked body, and hosts in each form.
  for (const std::string& request :
       {std::string(
            "GET /log HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
        std::string("GET /log HTTP/1.1\r\nHost: [::1]:9090\r\n\r\n"),
        std::string("GET /log HTTP/1.1\r\nHost: 192.0.2.1:80\r\n\r\n"),
        std::string("GET /log HTTP/1.1\r\nHost: box.lan.\r\n\r\n"),
        std::string("POST /log HTTP/1.1\r\nHost: test\r\nContent-Length: 0\r\n\r\n")}) {
    SCOPED_TRACE(request);
    const auto answer = fetch(server->BoundPort(), request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
  std::scoped_lock lock(mutex);
  EXPECT_EQ(std::count(hooked.begin(), hooked.end(), "/reset"), 0);
  EXPECT_EQ(hooked, std::vector<std::string>(5, "/log"));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "CommandOther: OPTIONS, /x"), lines.end());
}

TEST_F(HttpServerTest, KeepAliveServesRequestsOneAfterAnother) {
  const auto server = start();
  HttpClient client(server->BoundPort());
  for (const char* target : {"/style.css", "/bar.js", "/"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(client.send_text(get_request(target)));
    const auto answer = client.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
}

TEST_F(HttpServerTest, RefusesMalformedAndOversizedRequestsAndGoesOn) {
  const auto server = start();
  struct Case {
    const char* name;
    std::string request;
    int status;
    bool may_close_first;  // the server may close while the client still writes
  } const cases[] = {
      {"raw blank in the request line", "GET /a b.txt HTTP/1.1\r\nHost: test\r\n\r\n", 400, false},
      {"header over the cap", get_request("/", "X-Pad: " + std::string(20000, 'a') + "\r\n"), 431,
       true},
      {"body over the cap",
       "GET /x HTTP/1.1\r\nHost: test\r\nContent-Length: 1000000\r\n\r\n" + std::string(70000, 'b'),
       413, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(server->BoundPort());
    client.send_text(c.request);  // the server may close before all of it is written
    const auto answer = client.read_answer();
    if (answer) {
      EXPECT_EQ(answer->status, c.status);
    } else {
      EXPECT_TRUE(c.may_close_first);
    }
    EXPECT_TRUE(client.closed_without_bytes());
  }
  const auto answer = fetch(server->BoundPort(), get_request("/"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST_F(HttpServerTest, IdleConnectionsOverTheLimitAreRefusedUntilTheyTimeOut) {
  ServerLimits limits;
  limits.max_connections = 2;
  limits.request_timeout = std::chrono::milliseconds(1500);
  limits.keep_alive_timeout = std::chrono::milliseconds(1500);
  const auto server = start("hostwarden.xml", limits);
  // Two clients that connect and send nothing.
  HttpClient idle1(server->BoundPort());
  HttpClient idle2(server->BoundPort());
  // The third is closed unanswered, at once, though it sends a whole request.
  HttpClient third(server->BoundPort());
  third.send_text(get_request("/"));
  EXPECT_TRUE(third.closed_without_bytes());
  // Once the idle ones time out, the server is free again.
  EXPECT_TRUE(idle1.closed_without_bytes());
  EXPECT_TRUE(idle2.closed_without_bytes());
  std::optional<HttpAnswer> answer;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Their places are freed just after their sockets close, so a first try may still be refused.
  while (!answer && std::chrono::steady_clock::now() < until) {
    answer = fetch(server->BoundPort(), get_request("/"));
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, kTable);
}

TEST_F(HttpServerTest, OneAddressTakesNoMoreThanItsShareOfConnections) {
  ServerLimits limits;
  limits.max_connections = 8;
  limits.max_connections_per_address = 2;
  const auto server = start("hostwarden.xml", limits);
  HttpClient idle1(server->BoundPort());
  HttpClient idle2(server->BoundPort());
  // Their places are taken once accepted: the first answer on a third connection shows that.
  HttpClient probe(server->BoundPort(), std::chrono::seconds(10), "127.0.0.2");
  ASSERT_TRUE(probe.send_text(get_request("/")));
  ASSERT_TRUE(probe.read_answer());
  HttpClient third(server->BoundPort());
  third.send_text(get_request("/"));
  EXPECT_TRUE(third.closed_without_bytes());
  // Another address is answered while the first holds its share.
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    SCOPED_TRACE(source);
    HttpClient other(server->BoundPort(), std::chrono::seconds(10), source);
    ASSERT_TRUE(other.send_text(get_request("/")));
    const auto answer = other.read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
}

TEST_F(HttpServerTest, AccessListClosesOtherPeersBeforeReading) {
  const auto server = start();
  server->set_Allow(parse_allow_list("10.0.0.0/8, 192.0.2.7"));
  {
    HttpClient client(server->BoundPort());
    client.send_text(get_request("/"));
    EXPECT_TRUE(client.closed_without_bytes());
  }
  server->set_Allow(parse_allow_list("10.0.0.0/8,127.0.0.1"));
  const auto answer = fetch(server->BoundPort(), get_request("/"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

// A server whose hook records the paths it was asked for and whose log lines are kept.
class GuardedServerTest : public HttpServerTest {
 protected:
  GuardedServerTest() : server_(start()) {
    server_->set_OnCommand([this](const WebRequest& request, WebResponse& response) {
      std::scoped_lock lock(mutex_);
      hooked_.push_back(request.path);
      response.body = "hook:" + request.path;
      response.answered = true;
    });
    server_->set_OnLog([this](std::string_view line) {
      std::scoped_lock lock(mutex_);
      lines_.emplace_back(line);
    });
  }

  HttpAnswer ask(const std::string& target, const std::string& headers) {
    const auto answer =
        fetch(server_->BoundPort(), "GET " + target + " HTTP/1.1\r\n" + headers + "\r\n");
    if (!answer) throw std::runtime_error("no answer to " + target);
    return *answer;
  }
  std::vector<std::string> hooked() {
    std::scoped_lock lock(mutex_);
    return hooked_;
  }
  bool logged(const std::string& line) {
    std::scoped_lock lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

  std::mutex mutex_;
  std::vector<std::string> hooked_;
  std::vector<std::string> lines_;
  // Last, so that it goes first: its threads log into the members above until it is gone.
  std::unique_ptr<THttpd> server_;
};

TEST_F(GuardedServerTest, CrossSiteCallsOfChangingPagesAreRefusedBeforeTheHook) {
  struct Case {
    const char* target;
    const char* headers;
    int status;
  };
  const Case cases[] = {
      {"/delete?mac=00A0C9-14C829", "Sec-Fetch-Site: cross-site\r\n", 403},
      {"/reset?mac=00A0C9-14C829", "Sec-Fetch-Site: same-site\r\n", 403},
      {"/wakeup?mac=001122334455", "Origin: http://evil.example\r\n", 403},
      {"/config", "Referer: http://evil.example/page.html\r\n", 403},
      {"/delete?mac=1", "Origin: http://box:8080\r\n", 403},
      {"/delete?mac=2", "Sec-Fetch-Site: same-origin\r\nOrigin: http://box:9090\r\n", 200},
      {"/reset?mac=3", "Sec-Fetch-Site: none\r\n", 200},
      {"/wakeup?mac=4", "Referer: http://box:9090/hostwarden.xml\r\n", 200},
      {"/config", "", 200},
      // Pages that only show may be linked from anywhere.
      {"/log", "Sec-Fetch-Site: cross-site\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.headers);
    const HttpAnswer answer = ask(c.target, std::string("Host: box:9090\r\n") + c.headers);
    EXPECT_EQ(answer.status, c.status);
  }
  EXPECT_EQ(hooked(),
            (std::vector<std::string>{"/delete", "/reset", "/wakeup", "/config", "/log"}));
  EXPECT_TRUE(logged("web: refused cross-site /delete from 127.0.0.1"));
  EXPECT_TRUE(logged("web: refused cross-site /config from 127.0.0.1"));
}

// A flood of refused requests gets a few lines and a count, then lines again.
TEST_F(HttpServerTest, RefusalsPastTheLimitAreCountedNotLogged) {
  ServerLimits limits;
  limits.refusal_lines = 3;
  limits.refusal_window = std::chrono::seconds(2);
  auto server = start("hostwarden.xml", limits);
  std::mutex mutex;
  std::vector<std::string> lines;
  AccessRules rules;
  rules.log_refusal = [&](std::string_view line) {
    std::scoped_lock lock(mutex);
    lines.emplace_back(line);
  };
  server->set_Access(rules);
  const auto refuse = [&server](int times) {
    for (int i = 0; i < times; ++i) {
      const auto answer = fetch(server->BoundPort(),
                                get_request("/delete?mac=1", "Sec-Fetch-Site: cross-site\r\n"));
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->status, 403);
    }
  };
  const auto logged = [&] {
    std::scoped_lock lock(mutex);
    return lines;
  };
  const std::string line = "web: refused cross-site /delete from 127.0.0.1";
  refuse(8);
  ASSERT_TRUE(fakes::eventually([&] { return logged().size() == 4; }));
  EXPECT_EQ(logged(),
            (std::vector<std::string>{line, line, line, "5 more refused web requests not logged"}));
  refuse(1);
  EXPECT_EQ(logged().size(), 5u);
  EXPECT_EQ(logged().back(), line);
  // Two more lines fill the new window; the three counted after them are logged as the server
  // goes.
  refuse(5);
  server.reset();
  EXPECT_EQ(logged().back(), "3 more refused web requests not logged");
}

TEST_F(GuardedServerTest, HostNotNamingThisMachineIsRefusedOnEveryPath) {
  fakes::FakeSystemState system;
  system.host_names = {"box", "box.lan.example"};
  system.addresses = {"127.0.0.1", "192.0.2.1"};
  const MachineNames names(system);
  AccessRules rules;
  rules.is_own_host = [&names](std::string_view host) { return names.Names(host); };
  server_->set_Access(rules);
  const std::string port = std::to_string(server_->BoundPort());
  for (const char* target : {"/", "/log", "/delete?mac=1"}) {
    SCOPED_TRACE(target);
    for (const std::string& host :
         std::vector<std::string>{"evil.example", "evil.example:" + port, "192.0.2.2"}) {
      const HttpAnswer answer = ask(target, "Host: " + host + "\r\n");
      EXPECT_EQ(answer.status, 403) << host;
      EXPECT_EQ(answer.body.find("hosts"), std::string::npos);
    }
    for (const std::string& host : std::vector<std::string>{"box", "BOX.lan.example:" + port,
                                                            "127.0.0.1:" + port, "192.0.2.1"}) {
      EXPECT_EQ(ask(target, "Host: " + host + "\r\n").status, 200) << host;
    }
  }
  // Only the four passing hosts reached the hook, on each command path.
  EXPECT_EQ(hooked(), (std::vector<std::string>{"/log", "/log", "/log", "/log", "/delete",
                                                "/delete", "/delete", "/delete"}));
  EXPECT_TRUE(logged("web: refused Host evil.example:" + port + " from 127.0.0.1"));
  // HTTP/1.0 has no Host to check.
  const auto old = fetch(server_->BoundPort(), "GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, 200);
  EXPECT_EQ(old->body, kTable);
}

// The machine's real addresses and name, as the service uses them.
TEST_F(GuardedServerTest, ThisMachinesOwnAddressAndNamePass) {
  const auto system = platform::make_system_state();
  const MachineNames names(*system);
  AccessRules rules;
  rules.is_own_host = [&names](std::string_view host) { return names.Names(host); };
  server_->set_Access(rules);
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
  const std::string port = std::to_string(server_->BoundPort());
  for (const std::string& host : std::vector<std::string>{"127.0.0.1:" + port, std::string(name),
                                                          std::string(name) + ":" + port}) {
    EXPECT_EQ(ask("/", "Host: " + host + "\r\n").status, 200) << host;
  }
  EXPECT_EQ(ask("/", "Host: not-" + std::string(name) + ".invalid\r\n").status, 403);
}

TEST_F(GuardedServerTest, PasswordIsAskedOfEveryRequestInEachForm) {
  // "admin:open sesame", "admin:wrong", "root:open sesame", base64.
  constexpr char kRight[] = "Authorization: Basic YWRtaW46b3BlbiBzZXNhbWU=\r\n";
  constexpr char kWrong[] = "Authorization: Basic YWRtaW46d3Jvbmc=\r\n";
  constexpr char kWrongUser[] = "Authorization: Basic cm9vdDpvcGVuIHNlc2FtZQ==\r\n";
  // sha256sum of "open sesame", and a yescrypt hash of it made with libcrypt outside this code.
  for (const char* password :
       {"open sesame", "sha256:41ef4bb0b23661e66301aac36066912dac037827b4ae63a7b1165a5aa93ed4eb",
        "$y$j9T$KOWR3kEnYk3d/zck29RIP/$/H5K7jZAD.O89Qqkj/G1CMmWiggIZWW8uDfkmnYvzt1"}) {
    SCOPED_TRACE(password);
    AccessRules rules;
    rules.user = "admin";
    rules.password = password;
    server_->set_Access(rules);
    for (const char* target : {"/", "/log"}) {
      SCOPED_TRACE(target);
      for (const char* credentials : {"", kWrong, kWrongUser, "Authorization: Bearer x\r\n"}) {
        const HttpAnswer answer = ask(target, std::string("Host: box\r\n") + credentials);
        EXPECT_EQ(answer.status, 401) << credentials;
        EXPECT_EQ(answer.header("WWW-Authenticate"), "Basic realm=\"Hostwarden\"");
      }
      EXPECT_EQ(ask(target, std::string("Host: box\r\n") + kRight).status, 200);
    }
  }
  // A refused HEAD has no body: the GET after it on the connection gets its own answer.
  HttpClient client(server_->BoundPort());
  ASSERT_TRUE(client.send_text("HEAD / HTTP/1.1\r\nHost: box\r\n\r\n" + get_request("/", kRight)));
  const auto head = client.read_answer(true);
  const auto get = client.read_answer();
  ASSERT_TRUE(head && get);
  EXPECT_EQ(head->status, 401);
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, kTable);
  EXPECT_EQ(hooked(), (std::vector<std::string>{"/log", "/log", "/log"}));
  EXPECT_TRUE(logged("web: refused login from 127.0.0.1"));
  // Credentials do not open a cross-site call of a changing page.
  EXPECT_EQ(
      ask("/delete?mac=1", std::string("Host: box\r\nSec-Fetch-Site: cross-site\r\n") + kRight)
          .status,
      403);
}

// Wrong pairs from one address block it with 429 and Retry-After; a login found right before
// still passes, from there and elsewhere; only the pairs checked are counted.
TEST_F(GuardedServerTest, WrongLoginsAreThrottledPerAddressAndCounted) {
  constexpr char kRight[] = "Authorization: Basic YWRtaW46b3BlbiBzZXNhbWU=\r\n";
  constexpr char kWrong[] = "Authorization: Basic YWRtaW46d3Jvbmc=\r\n";
  // "admin:open sesame" followed by a NUL byte and "x".
  constexpr char kNul[] = "Authorization: Basic YWRtaW46b3BlbiBzZXNhbWUAeA==\r\n";
  AccessRules rules;
  rules.user = "admin";
  rules.password = "$y$j9T$KOWR3kEnYk3d/zck29RIP/$/H5K7jZAD.O89Qqkj/G1CMmWiggIZWW8uDfkmnYvzt1";
  server_->set_Access(rules);
  const auto ask_from = [this](const char* source, const char* credentials) {
    HttpClient client(server_->BoundPort(), std::chrono::seconds(10), source);
    client.send_text(get_request("/log", credentials));
    const auto answer = client.read_answer();
    if (!answer) throw std::runtime_error("no answer");
    return *answer;
  };
  EXPECT_EQ(ask_from("127.0.0.1", kRight).status, 200);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(ask_from("127.0.0.2", kWrong).status, 401);
  for (const char* credentials : {kWrong, kNul}) {
    const HttpAnswer blocked = ask_from("127.0.0.2", credentials);
    EXPECT_EQ(blocked.status, 429);
    EXPECT_EQ(blocked.header("Retry-After"), "60");
  }
  EXPECT_EQ(ask_from("127.0.0.2", kRight).status, 200);
  EXPECT_EQ(ask_from("127.0.0.1", kRight).status, 200);
  EXPECT_EQ(ask_from("127.0.0.3", kNul).status, 401);
  EXPECT_EQ(ask_from("127.0.0.3", "").status, 401);
  const LoginCounts counts = server_->Logins();
  EXPECT_EQ(counts.ok, 1u);
  EXPECT_EQ(counts.wrong, 6u);
  EXPECT_EQ(counts.throttled, 2u);
  EXPECT_TRUE(logged("web: throttled login from 127.0.0.2"));
}

TEST_F(HttpServerTest, DestroyingTheServerClosesItsConnections) {
  auto server = start();
  HttpClient client(server->BoundPort());
  ASSERT_TRUE(client.send_text(get_request("/style.css")));
  ASSERT_TRUE(client.read_answer());
  server.reset();
  EXPECT_TRUE(client.closed_without_bytes());
}

TEST_F(HttpServerTest, BusyPortThrowsSystemError) {
  const auto server = start();
  try {
    THttpd second(server->BoundPort(), root().string(), "");
    FAIL() << "bound a port already in use";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EADDRINUSE);
  }
}

TEST(AllowListTest, ParsesAddressesAndBlocks) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks;
  } const cases[] = {
      {"", {}},
      {"  ", {}},
      {"127.0.0.1", {{0x7F000001, 0xFFFFFFFF}}},
      {"10.1.2.3/8, 192.168.1.0/24", {{0x0A000000, 0xFF000000}, {0xC0A80100, 0xFFFFFF00}}},
      {"0.0.0.0/0", {{0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> parsed;
    for (const AllowBlock& block : parse_allow_list(c.text)) {
      parsed.emplace_back(block.address, block.mask);
    }
    EXPECT_EQ(parsed, c.blocks);
  }
}

TEST(AllowListTest, RejectsBadItemsByName) {
  struct Case {
    const char* text;
    const char* item;
  } const cases[] = {
      {"10.0.0.1/33", "10.0.0.1/33"},   {"127.0.0.1, 300.1.1.1", "300.1.1.1"},
      {"host.example", "host.example"}, {"10.0.0.0/", "10.0.0.0/"},
      {"127.0.0.1,,10.0.0.1", "''"},    {"::1", "::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_allow_list(c.text);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.item), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace hw::web
