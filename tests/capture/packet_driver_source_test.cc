#include "capture/packet_driver_source.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/protocol.h"
#include "tests/capture/test_helper.h"
#include "tests/fakes/eventually.h"
#include "tests/fakes/fake_system_state.h"
#include "tests/fakes/temp_dir.h"

namespace hw::capture {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHelperLost = "packet driver helper ended; starting it again";
constexpr const char* kHelperGaveUp = "packet driver lost: capture stopped after 5 tries";

std::vector<std::uint8_t> frame_of(std::size_t length, std::uint8_t seed) {
  std::vector<std::uint8_t> frame(length);
  for (std::size_t i = 0; i < length; ++i) frame[i] = static_cast<std::uint8_t>(seed + i);
  return frame;
}

class PacketDriverSourceTest : public ::testing::Test {
 protected:
  CaptureSourceFactory::Opened open(bool promiscuous = true) {
    CaptureOptions options;
    options.promiscuous = promiscuous;
    options.on_frame = [this](std::span<const std::uint8_t> frame) {
      std::scoped_lock lock(mutex_);
      frames_.emplace_back(frame.begin(), frame.end());
    };
    options.log = [this](std::string_view line) {
      std::scoped_lock lock(mutex_);
      log_.emplace_back(line);
    };
    return factory_->Open("hwcap9", std::move(options));
  }
  std::vector<std::vector<std::uint8_t>> frames() {
    std::scoped_lock lock(mutex_);
    return frames_;
  }
  std::vector<std::string> log() {
    std::scoped_lock lock(mutex_);
    return log_;
  }
  // Indicates the frames on the running helper's adapter and waits until they have arrived.
  void send_and_receive(const std::vector<std::vector<std::uint8_t>>& sent) {
    const auto helper = installer_.running();
    ASSERT_NE(helper, nullptr);
    const std::size_t before = frames().size();
    for (const auto& frame : sent) ASSERT_TRUE(helper->adapter().indicate_packet(frame));
    ASSERT_TRUE(fakes::eventually([&] { return frames().size() >= before + sent.size(); }));
    const auto got = frames();
    EXPECT_EQ(std::vector(got.begin() + static_cast<std::ptrdiff_t>(before), got.end()), sent);
  }

  fakes::TempDir dir_;
  TestInstaller installer_{(dir_.path() / "ndis5pkt").string(), "\\Device\\hwcap9"};
  fakes::FakeSystemState system_;
  std::unique_ptr<CaptureSourceFactory> factory_ =
      make_packet_driver_source_factory(system_, installer_.installer());
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> frames_;
  std::vector<std::string> log_;
};

TEST_F(PacketDriverSourceTest, AdaptersAreTheSystemsEthernetInterfacesTrimmed) {
  system_.adapters = {{"eth0 ", " Intel 82540EM\n", 2}, {"hwcap9", "hwcap9", 7}};
  const auto adapters = factory_->Adapters();
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].name, "eth0");
  EXPECT_EQ(adapters[0].description, "Intel 82540EM");
  EXPECT_EQ(adapters[1].name, "hwcap9");
  EXPECT_EQ(installer_.installs_tried(), 0);
}

TEST_F(PacketDriverSourceTest, FramesArriveInOrderWithTheirBytes) {
  auto opened = open();
  ASSERT_NE(opened.source, nullptr) << opened.error;
  EXPECT_EQ(opened.source->AdapterName(), "hwcap9");
  send_and_receive({frame_of(60, 0), frame_of(1514, 3), frame_of(42, 100), frame_of(64, 9)});
  const auto counts = opened.source->Counts();
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->received, 4u);
  EXPECT_EQ(counts->dropped, 0u);
  opened.source->Close();
  EXPECT_TRUE(log().empty());
}

TEST_F(PacketDriverSourceTest, FilterFollowsPromiscuous) {
  const struct {
    bool promiscuous;
    std::uint32_t filter;
  } cases[] = {{false, driver::NDIS_PACKET_TYPE_ALL_LOCAL},
               {true, driver::NDIS_PACKET_TYPE_PROMISCUOUS}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.promiscuous);
    auto opened = open(c.promiscuous);
    ASSERT_NE(opened.source, nullptr) << opened.error;
    const auto helper = installer_.running();
    ASSERT_NE(helper, nullptr);
    EXPECT_EQ(helper->adapter().filter_history(), std::vector<std::uint32_t>{c.filter});
    opened.source->Close();
  }
}

TEST_F(PacketDriverSourceTest, BindFailingTwiceRemovesTheHelper) {
  installer_.set_adapter_fails(true);
  auto opened = open();
  EXPECT_EQ(opened.source, nullptr);
  EXPECT_EQ(opened.error, "bind failed!");
  EXPECT_EQ(installer_.installed(), 1);
  EXPECT_EQ(installer_.removed(), 1);
  EXPECT_EQ(installer_.running(), nullptr);
}

TEST_F(PacketDriverSourceTest, InstallFailurePassesOutOfOpen) {
  installer_.set_failing(true);
  EXPECT_THROW(open(), std::runtime_error);
}

TEST_F(PacketDriverSourceTest, CloseWithoutTrafficEndsAtOnceAndRemovesTheHelper) {
  auto opened = open();
  ASSERT_NE(opened.source, nullptr) << opened.error;
  const auto helper = installer_.running();
  ASSERT_NE(helper, nullptr);
  // The reader waits on an idle link; Close must not wait it out more than once.
  auto closing = std::async(std::launch::async, [&] { opened.source->Close(); });
  ASSERT_EQ(closing.wait_for(3s), std::future_status::ready);
  EXPECT_FALSE(helper->adapter().is_open());
  EXPECT_EQ(installer_.removed(), 1);
  EXPECT_EQ(installer_.running(), nullptr);
  EXPECT_TRUE(log().empty());
  // Nothing reaches the handler after Close.
  EXPECT_FALSE(helper->adapter().indicate_packet(frame_of(60, 0)));
  EXPECT_TRUE(frames().empty());
}

TEST_F(PacketDriverSourceTest, RestartsADeadHelperAndCapturesAgain) {
  auto opened = open(false);
  ASSERT_NE(opened.source, nullptr) << opened.error;
  send_and_receive({frame_of(60, 1)});

  installer_.kill();
  // The restarted helper is bound with the same filter before frames can flow.
  ASSERT_TRUE(fakes::eventually([&] {
    const auto helper = installer_.running();
    return helper && helper->adapter().packet_filter() == driver::NDIS_PACKET_TYPE_ALL_LOCAL;
  }));
  send_and_receive({frame_of(60, 2), frame_of(42, 3)});
  EXPECT_EQ(log(), std::vector<std::string>{kHelperLost});
  EXPECT_EQ(installer_.installed(), 2);
  // The dead helper's installation went before the new one came.
  EXPECT_EQ(installer_.removed(), 1);

  opened.source->Close();
  EXPECT_EQ(installer_.removed(), 2);
  EXPECT_EQ(log(), std::vector<std::string>{kHelperLost});
}

TEST_F(PacketDriverSourceTest, GivesUpAfterBoundedRestarts) {
  auto opened = open();
  ASSERT_NE(opened.source, nullptr) << opened.error;
  installer_.set_failing(true);
  installer_.kill();
  ASSERT_TRUE(fakes::eventually([&] { return log().size() >= 2; }, 20s));
  EXPECT_EQ(log(), (std::vector<std::string>{kHelperLost, kHelperGaveUp}));
  // The first install and five tries, then no more.
  EXPECT_EQ(installer_.installs_tried(), 6);
  EXPECT_EQ(installer_.removed(), 1);

  // The helper is gone, so the unbind fails with the connection's error.
  opened.source->Close();
  EXPECT_EQ(installer_.installs_tried(), 6);
  EXPECT_EQ(log(), (std::vector<std::string>{kHelperLost, kHelperGaveUp,
                                             "unbind failed! " + std::to_string(ECONNRESET)}));
}

TEST_F(PacketDriverSourceTest, CloseDuringRestartsLogsTheUnbindFailureAndEndsThem) {
  auto opened = open();
  ASSERT_NE(opened.source, nullptr) << opened.error;
  installer_.set_failing(true);
  installer_.kill();
  ASSERT_TRUE(fakes::eventually([&] { return !log().empty(); }));
  auto closing = std::async(std::launch::async, [&] { opened.source->Close(); });
  // Close interrupts the pause between tries.
  ASSERT_EQ(closing.wait_for(3s), std::future_status::ready);
  const int tried = installer_.installs_tried();
  EXPECT_LT(tried, 6);
  EXPECT_EQ(log(), (std::vector<std::string>{kHelperLost,
                                             "unbind failed! " + std::to_string(ECONNRESET)}));
  EXPECT_EQ(installer_.removed(), installer_.installed());
}

}  // namespace
}  // namespace hw::capture
