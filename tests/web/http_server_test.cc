#include "web/http_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "tests/fakes/temp_dir.h"
#include "tests/web/http_client.h"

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

TEST_F(HttpServerTest, ListsDirectoryWithEncodedHrefsAndEscapedNames) {
  const auto server = start();
  for (const char* target : {"/list/", "/list"}) {
    SCOPED_TRACE(target);
    const auto answer = fetch(server->BoundPort(), get_request(target));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->header("Content-Type"), "text/html");
    const std::string& body = answer->body;
    EXPECT_NE(body.find("<a href=\"a%20b.txt\">a b.txt</a><br>"), std::string::npos) << body;
    EXPECT_NE(body.find("<a href=\"x%23y/\">x#y/</a><br>"), std::string::npos) << body;
    EXPECT_NE(body.find("<a href=\"./\">./</a><br>"), std::string::npos) << body;
    EXPECT_NE(body.find("<a href=\"../\">../</a><br>"), std::string::npos) << body;
    EXPECT_NE(body.find("<a href=\"a&b%22%3Ci%3E.txt\">a&amp;b&quot;&lt;i&gt;.txt</a><br>"),
              std::string::npos)
        << body;
    // Exactly the five entries above: no dotfile, FIFO or symbolic link.
    std::size_t anchors = 0;
    for (std::size_t at = body.find("<a "); at != std::string::npos;
         at = body.find("<a ", at + 1)) {
      ++anchors;
    }
    EXPECT_EQ(anchors, 5u) << body;
    EXPECT_EQ(body.find("hidden"), std::string::npos);
  }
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
    const auto answer =
        fetch(server->BoundPort(),
              get_request("/hundred.bin", std::string("Range: ") + c.range + "\r\n"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, file.substr(c.first, c.count));
    EXPECT_EQ(answer->header("Content-Range"), c.content_range);
    EXPECT_EQ(answer->header("Content-Type"), "application/octet-stream");
  }
}

TEST_F(HttpServerTest, FailedRequestsAnswer500WithTheMessage) {
  const auto server = start();
  struct Case {
    const char* name;
    std::string request;
    const char* body_start;
  } const cases[] = {
      {"range start at the end", get_request("/hundred.bin", "Range: bytes=100-200\r\n"),
       "Range start 100"},
      {"range start above its end", get_request("/hundred.bin", "Range: bytes=50-10\r\n"),
       "Range start 50"},
      {"HEAD of a missing file", "HEAD /missing.txt HTTP/1.1\r\n\r\n", "Cannot open file"},
      {"HEAD of a directory", "HEAD /list/ HTTP/1.1\r\n\r\n", "Cannot open file"},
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

TEST_F(HttpServerTest, PathsOutsideTheDirectoryOpenNothingAndReachTheHook) {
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

TEST_F(HttpServerTest, OtherMethodsGetNoAnswerAndTheConnectionServesTheNextRequest) {
  std::mutex mutex;
  std::vector<std::string> lines;
  const auto server = start();
  server->set_OnLog([&](std::string_view line) {
    std::scoped_lock lock(mutex);
    lines.emplace_back(line);
  });
  HttpClient client(server->BoundPort());
  ASSERT_TRUE(client.send_text("OPTIONS /x HTTP/1.1\r\nHost: test\r\n\r\n"));
  ASSERT_TRUE(client.send_text(get_request("/a%20b.txt")));
  const auto answer = client.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "a b");
  std::scoped_lock lock(mutex);
  const std::vector<std::string> expected_lines = {"CommandOther: OPTIONS, /x",
                                                   "Client: 127.0.0.1 [GET] /a b.txt",
                                                   "Server : Returning /a b.txt"};
  for (const std::string& line : expected_lines) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
  }
}

TEST_F(HttpServerTest, KeepAliveServesRequestsOneAfterAnother) {
  const auto server = start();
  HttpClient client(server->BoundPort());
  for (const char* target : {"/a%20b.txt", "/hundred.bin", "/"}) {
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
       "POST /x HTTP/1.1\r\nHost: test\r\nContent-Length: 1000000\r\n\r\n" +
           std::string(70000, 'b'),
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

TEST_F(HttpServerTest, DestroyingTheServerClosesItsConnections) {
  auto server = start();
  HttpClient client(server->BoundPort());
  ASSERT_TRUE(client.send_text(get_request("/a%20b.txt")));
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
