/*
 * Tests DeviceHost, which serves a Driver over a Unix stream socket. A client writes a header made
 * by encode_request and then its input; the host answers with a reply header and output under the
 * same id. The fixture gives the driver an adapter layer with no adapters, so no bind finds one.
 * The tests cover the status of each request kind, framing errors confined to one connection, the
 * socket file's mode and its handling of whatever else sits at the path, a failure to start a
 * connection's thread, and back-off when accepting runs out of descriptors.
 */
#include "driver/device_host.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "driver/ndis5pkt.h"
#include "driver/protocol.h"
#include "tests/fakes/temp_dir.h"

namespace hw::driver {
namespace {

// An adapter layer without adapters: every bind finds nothing.
class NoAdapters final : public AdapterLayer {
 public:
  // Every open reports adapter not found; the bind case expects the host to return this as no more
  // entries.
  NDIS_STATUS OpenAdapter(const std::string&, ProtocolBinding&,
                          std::unique_ptr<Adapter>&) override {
    return NDIS_STATUS_ADAPTER_NOT_FOUND;
  }
};

// A client of the device: one connection, requests written whole, replies read whole.
class Client {
 public:
  // The path is copied with room left for the terminator that zero-initialisation supplies, so an
  // over-long path is cut rather than overflowing. The 10-second receive timeout makes a reply
  // that never comes fail the test instead of hanging it.
  explicit Client(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const timeval patience{.tv_sec = 10, .tv_usec = 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { close(fd_); }

  bool connected() const { return connected_; }

  bool send_bytes(std::span<const std::uint8_t> bytes) {
    // MSG_NOSIGNAL makes a send on a connection the host closed return an error instead of raising
    // SIGPIPE. Only a complete send counts as success.
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  bool request(RequestKind kind, std::uint32_t code, std::span<const std::uint8_t> input,
               std::uint32_t output_length, std::uint64_t id) {
    const auto header = encode_request({.kind = static_cast<std::uint32_t>(kind),
                                        .code = code,
                                        .input_length = static_cast<std::uint32_t>(input.size()),
                                        .output_length = output_length,
                                        .id = id});
    // Header and input go out as separate sends, so the host must join them into one request; the
    // input is not sent if the header fails.
    return send_bytes(header) && send_bytes(input);
  }

  struct Reply {
    ReplyHeader header;
    std::vector<std::uint8_t> output;
  };
  // The next reply; none when the connection ended.
  std::optional<Reply> reply() {
    std::array<std::uint8_t, kReplyHeaderBytes> bytes{};
    if (!receive(bytes)) return std::nullopt;
    const auto header = decode_reply(bytes);
    if (!header) return std::nullopt;
    Reply r{*header, std::vector<std::uint8_t>(header->length)};
    if (!receive(r.output)) return std::nullopt;
    return r;
  }

 private:
  // recv may return fewer bytes than asked, so this loops. A return of 0 (peer closed) or -1
  // (timeout or error) ends the read with false.
  bool receive(std::span<std::uint8_t> into) {
    while (!into.empty()) {
      const ssize_t got = recv(fd_, into.data(), into.size(), 0);
      if (got <= 0) return false;
      into = into.subspan(static_cast<std::size_t>(got));
    }
    return true;
  }

  int fd_;
  bool connected_ = false;
};

class DeviceHostTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory, so socket paths never collide between tests.
  std::string path() const { return (dir_.path() / "ndis5pkt").string(); }

  fakes::TempDir dir_;
  NoAdapters ndis_;
  // Declared after ndis_, so the driver is built on an initialised layer and destroyed before it.
  Driver driver_{ndis_, [](std::string_view) {}};
};

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST_F(DeviceHostTest, EachRequestIsAnsweredUnderItsIdWithTheDriversStatus) {
  const DeviceHost host(driver_, path());
  // With binds complete, wait-for-bindings answers success at once instead of blocking the
  // connection.
  driver_.BindsComplete();
  Client client(path());
  ASSERT_TRUE(client.connected());
  // The explicit length keeps the trailing NUL in the name's bytes.
  const auto name = bytes_of(std::string_view("\\Device\\hw9\0", 12));
  struct Case {
    RequestKind kind;
    std::uint32_t code;
    std::vector<std::uint8_t> input;
    std::uint32_t output_length;
    NTSTATUS status;
  } cases[] = {
      {RequestKind::kDeviceControl, IOCTL_NDIS5PKT_WAIT_FOR_BINDINGS, {}, 0, STATUS_SUCCESS},
      {RequestKind::kDeviceControl,
       IOCTL_NDIS5PKT_GET_STATISTICS,
       {},
       16,
       STATUS_DEVICE_NOT_CONNECTED},
      {RequestKind::kDeviceControl, IOCTL_NDIS5PKT_BIND, name, 0, STATUS_NO_MORE_ENTRIES},
      {RequestKind::kDeviceControl, 0x80002fff, {}, 0, STATUS_NOT_SUPPORTED},
      {RequestKind::kRead, 0, {}, 65536, STATUS_INVALID_HANDLE},
      {RequestKind::kWrite, 0, std::vector<std::uint8_t>(60), 0, STATUS_INVALID_HANDLE},
      {RequestKind::kCancel, 0, {}, 0, STATUS_SUCCESS},
      {static_cast<RequestKind>(99), 0, std::vector<std::uint8_t>(5), 0, STATUS_NOT_SUPPORTED},
  };
  // Ids are pre-incremented, starting at 1001, so every request carries a distinct id for its
  // reply to echo.
  std::uint64_t id = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(client.request(c.kind, c.code, c.input, c.output_length, ++id));
    const auto reply = client.reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->header.id, id);
    EXPECT_EQ(reply->header.status, c.status);
    // No case produces output, even those that ask for 16 or 65536 bytes, because each one either
    // fails or carries no data.
    EXPECT_TRUE(reply->output.empty());
  }
}

TEST_F(DeviceHostTest, BrokenFramingEndsOnlyThatConnection) {
  const DeviceHost host(driver_, path());
  Client good(path());
  Client bad(path());
  ASSERT_TRUE(good.connected() && bad.connected());
  // An input longer than any request may carry: what follows cannot be framed.
  auto header = encode_request(
      {.kind = 2, .code = 0, .input_length = kMaxInputBytes + 1, .output_length = 0, .id = 7});
  ASSERT_TRUE(bad.send_bytes(header));
  // The host closes this connection, so reply() sees end of stream rather than an error reply.
  EXPECT_FALSE(bad.reply().has_value());  // disconnected
  // The other handle goes on.
  ASSERT_TRUE(good.request(RequestKind::kCancel, 0, {}, 0, 8));
  const auto reply = good.reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->header.id, 8u);
  // A request split into single bytes is still one request.
  Client slow(path());
  header = encode_request({.kind = 4, .code = 0, .input_length = 0, .output_length = 0, .id = 9});
  // Each byte goes out in its own send, so the host must collect a header over many receives.
  for (const std::uint8_t byte : header) ASSERT_TRUE(slow.send_bytes(std::span(&byte, 1)));
  const auto slow_reply = slow.reply();
  ASSERT_TRUE(slow_reply.has_value());
  EXPECT_EQ(slow_reply->header.id, 9u);
}

TEST_F(DeviceHostTest, SocketIsPrivateAndItsPathIsNotTakenFromAnother) {
  {
    const DeviceHost host(driver_, path());
    struct stat info {};
    // The socket is checked while its host is alive.
    ASSERT_EQ(stat(path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // Permission bits 0600 give read and write to the owner and nothing to anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A second helper on the same path is refused while the first listens.
    try {
      const DeviceHost second(driver_, path());
      ADD_FAILURE() << "a second host took the path";
    } catch (const std::system_error& e) {
      EXPECT_NE(std::string(e.what()).find("another helper is listening there"), std::string::npos)
          << e.what();
    }
  }
  // Removed at the end.
  EXPECT_FALSE(std::filesystem::exists(path()));

  // A socket left by a helper that died is replaced.
  {
    // Binding without listening and then closing leaves a socket file that nobody accepts on,
    // which a new host must remove and replace.
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path().c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(stale);
  }
  // The temporary host is built and destroyed within the expression, and its destructor removes
  // the path again.
  EXPECT_NO_THROW(DeviceHost(driver_, path()));

  // Anything else at the path is left alone.
  std::ofstream(path()) << "not a socket";
  try {
    const DeviceHost refused(driver_, path());
    ADD_FAILURE() << "a file was replaced";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("exists and is not a socket"), std::string::npos)
        << e.what();
  }
  // The refused construction left the file in place.
  EXPECT_TRUE(std::filesystem::is_regular_file(path()));
}

// A wait-for-bindings request answered on the client's connection.
bool is_served(Client& client, std::uint64_t id) {
  // False when the request cannot be sent, when no reply arrives, or when the reply carries a
  // different id or a status other than success.
  if (!client.request(RequestKind::kDeviceControl, IOCTL_NDIS5PKT_WAIT_FOR_BINDINGS, {}, 0, id)) {
    return false;
  }
  const auto reply = client.reply();
  return reply && reply->header.id == id && reply->header.status == STATUS_SUCCESS;
}

TEST_F(DeviceHostTest, ClosesAConnectionItHasNoThreadFor) {
  std::atomic<int> starts = 0;
  // The injected thread starter throws EAGAIN on its first call only, so the first connection
  // finds no thread and every later one is served; starts counts the calls.
  const DeviceHost host(driver_, path(), [&](std::function<void()> serve) {
    if (starts++ == 0) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    return std::thread(std::move(serve));
  });
  driver_.BindsComplete();
  Client refused(path());
  ASSERT_TRUE(refused.connected());
  // The kernel accepted the connect, but the host closes the connection it could not give a
  // thread, so no reply comes.
  EXPECT_FALSE(is_served(refused, 1));

  Client served(path());
  ASSERT_TRUE(served.connected());
  EXPECT_TRUE(is_served(served, 2));
  EXPECT_EQ(starts.load(), 2);
}

// Keeps every free descriptor of the process taken, under a lowered limit, until it goes.
class DescriptorsTaken {
 public:
  // Lowering the soft limit to 256 keeps the filling loop short. /dev/null is opened until open
  // fails, which leaves no free descriptor. The destructor closes every one of them and restores
  // the old limit.
  DescriptorsTaken() {
    getrlimit(RLIMIT_NOFILE, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = 256;
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
  }
  ~DescriptorsTaken() {
    for (const int fd : taken_) close(fd);
    setrlimit(RLIMIT_NOFILE, &old_);
  }
  // Gives one back, for the next socket.
  void give_one() {
    if (taken_.empty()) return;  // the check for EMFILE after the next socket then fails
    close(taken_.back());
    taken_.pop_back();
  }

 private:
  rlimit old_{};
  std::vector<int> taken_;
};

// Sums CPU time across all of the process's threads, in seconds, so the host's accept thread is
// included.
double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A connection waiting while accepting fails with EMFILE costs next to no CPU, and is served
// once descriptors are free again.
TEST_F(DeviceHostTest, BacksOffWhileOutOfDescriptors) {
  const DeviceHost host(driver_, path());
  driver_.BindsComplete();
  std::optional<Client> waiting;
  double cpu_used = 0;
  {
    DescriptorsTaken taken;
    // The one descriptor given back is taken by the client's socket, so the host's accept has none
    // left and fails with EMFILE.
    taken.give_one();
    waiting.emplace(path());
    ASSERT_TRUE(waiting->connected());
    // Confirms that no descriptor is left before the CPU is measured.
    ASSERT_LT(open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
    ASSERT_EQ(errno, EMFILE);
    // Backing off, the host tries 5 times in the half second; a loop retrying at once would
    // take whatever CPU the machine gives it.
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    cpu_used = process_cpu_seconds() - before;
  }
  // 0.05 seconds is a tenth of the half second measured.
  EXPECT_LT(cpu_used, 0.05);
  // Once taken has freed its descriptors, the host accepts the waiting connection and serves it.
  EXPECT_TRUE(is_served(*waiting, 3));
}

}  // namespace
}  // namespace hw::driver
