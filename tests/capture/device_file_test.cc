#include "capture/device_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "driver/protocol.h"
#include "tests/fakes/temp_dir.h"

namespace hw::capture {
namespace {

using namespace std::chrono_literals;

// The device's side of one connection, played by the test: requests read whole, replies
// written as the test words them.
class DevicePeer {
 public:
  explicit DevicePeer(const std::string& path) : listener_(socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bound_ = bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
             listen(listener_, 1) == 0;
  }
  DevicePeer(const DevicePeer&) = delete;
  DevicePeer& operator=(const DevicePeer&) = delete;
  ~DevicePeer() {
    if (peer_ >= 0) close(peer_);
    close(listener_);
  }

  bool bound() const { return bound_; }
  bool accept_client() {
    peer_ = accept(listener_, nullptr, nullptr);
    const timeval patience{.tv_sec = 10, .tv_usec = 0};
    setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    return peer_ >= 0;
  }

  // The next request's header, its input skipped.
  std::optional<driver::RequestHeader> request() {
    std::array<std::uint8_t, driver::kRequestHeaderBytes> bytes{};
    if (!receive(bytes)) return std::nullopt;
    const auto header = driver::decode_request(bytes);
    if (!header) return std::nullopt;
    std::vector<std::uint8_t> input(header->input_length);
    if (!receive(input)) return std::nullopt;
    return header;
  }
  void reply(std::uint32_t status, std::uint64_t id, const std::vector<std::uint8_t>& output,
             std::uint32_t announced) {
    const auto header = driver::encode_reply({.status = status, .length = announced, .id = id});
    ASSERT_EQ(send(peer_, header.data(), header.size(), MSG_NOSIGNAL), 16);
    if (!output.empty()) {
      ASSERT_EQ(send(peer_, output.data(), output.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(output.size()));
    }
  }
  void reply(std::uint32_t status, std::uint64_t id, const std::vector<std::uint8_t>& output) {
    reply(status, id, output, static_cast<std::uint32_t>(output.size()));
  }

 private:
  bool receive(std::span<std::uint8_t> into) {
    while (!into.empty()) {
      const ssize_t got = recv(peer_, into.data(), into.size(), 0);
      if (got <= 0) return false;
      into = into.subspan(static_cast<std::size_t>(got));
    }
    return true;
  }

  int listener_;
  int peer_ = -1;
  bool bound_ = false;
};

TEST(DeviceFileTest, RepliesFindTheirRequestsAndStrayBytesKeepTheFraming) {
  const fakes::TempDir dir;
  const std::string path = (dir.path() / "device").string();
  DevicePeer peer(path);
  ASSERT_TRUE(peer.bound());
  int error = 0;
  auto file = DeviceFile::CreateFile(path, error);
  ASSERT_NE(file, nullptr) << error;
  ASSERT_TRUE(peer.accept_client());

  std::array<std::uint8_t, 8> buffer{};
  file->ReadFile(buffer);
  const auto read = peer.request();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->kind, static_cast<std::uint32_t>(driver::RequestKind::kRead));
  EXPECT_EQ(read->output_length, buffer.size());
  EXPECT_FALSE(file->WaitRead(10ms, {}).has_value());

  // A reply to no request, then the read's answer, longer than its buffer.
  peer.reply(driver::STATUS_SUCCESS, read->id + 100, {9, 9, 9, 9, 9});
  peer.reply(driver::STATUS_SUCCESS, read->id, {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13});
  const auto result = file->WaitRead(10s, {});
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->succeeded());
  EXPECT_EQ(result->bytes, 8u);
  EXPECT_EQ(buffer, (std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));

  // The next reply is still framed: a warning status is answered, not succeeded.
  std::thread device([&] {
    const auto control = peer.request();
    ASSERT_TRUE(control.has_value());
    EXPECT_EQ(control->code, driver::IOCTL_NDIS5PKT_GET_STATISTICS);
    peer.reply(driver::STATUS_BUFFER_OVERFLOW, control->id, {7});
    // Then a reply announcing more than any request may ask for: nothing after it is framed.
    const auto broken = peer.request();
    ASSERT_TRUE(broken.has_value());
    peer.reply(driver::STATUS_SUCCESS, broken->id, {}, driver::kMaxOutputBytes + 1);
  });
  std::array<std::uint8_t, 4> output{};
  const DeviceResult answered =
      file->DeviceIoControl(driver::IOCTL_NDIS5PKT_GET_STATISTICS, {}, output);
  EXPECT_FALSE(answered.succeeded());
  EXPECT_EQ(answered.code(), driver::STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(answered.bytes, 1u);
  EXPECT_EQ(output[0], 7);
  const DeviceResult broken = file->DeviceIoControl(driver::IOCTL_NDIS5PKT_BIND, {}, {});
  EXPECT_EQ(broken.error, EPROTO);
  device.join();
  // Later requests fail at once with the same error.
  EXPECT_EQ(file->DeviceIoControl(driver::IOCTL_NDIS5PKT_UNBIND, {}, {}).error, EPROTO);
  EXPECT_FALSE(file->timed_out());
}

TEST(DeviceFileTest, UnansweredRequestFailsWithTimedOutAndEndsTheConnection) {
  // A helper that accepted the connection and then stopped: it reads nothing, answers nothing.
  struct Case {
    const char* name;
    bool cancel;  // the unanswered request is the read's cancel, else a control request
  } cases[] = {{"control request", false}, {"cancel", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fakes::TempDir dir;
    const std::string path = (dir.path() / "device").string();
    DevicePeer peer(path);
    ASSERT_TRUE(peer.bound());
    int error = 0;
    auto file = DeviceFile::CreateFile(path, error, 200ms);
    ASSERT_NE(file, nullptr) << error;
    ASSERT_TRUE(peer.accept_client());

    std::array<std::uint8_t, 8> buffer{};
    file->ReadFile(buffer);
    if (c.cancel) {
      // Returns once the limit has passed; the read is over then.
      file->CancelIo();
    } else {
      std::array<std::uint8_t, 16> output{};
      const DeviceResult result =
          file->DeviceIoControl(driver::IOCTL_NDIS5PKT_GET_STATISTICS, {}, output);
      EXPECT_EQ(result.error, ETIMEDOUT);
      EXPECT_EQ(result.code(), static_cast<std::uint32_t>(ETIMEDOUT));
      // The read waiting beside it fails the same way.
      const auto read = file->WaitRead(10s, {});
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(read->error, ETIMEDOUT);
    }
    EXPECT_TRUE(file->timed_out());
    // The connection is over: later requests fail at once, closing does not change why.
    file->Close();
    EXPECT_EQ(file->DeviceIoControl(driver::IOCTL_NDIS5PKT_UNBIND, {}, {}).error, ETIMEDOUT);
  }
}

TEST(DeviceFileTest, CreateFileReportsWhyItCannotConnect) {
  const fakes::TempDir dir;
  int error = 0;
  EXPECT_EQ(DeviceFile::CreateFile((dir.path() / "absent").string(), error), nullptr);
  EXPECT_EQ(error, ENOENT);
  EXPECT_EQ(DeviceFile::CreateFile(std::string(200, 'x'), error), nullptr);
  EXPECT_EQ(error, ENAMETOOLONG);
}

}  // namespace
}  // namespace hw::capture
