/*
 * Tests the packet-driver capture source against a fake helper supplied by TestInstaller and, in
 * two tests, against a scripted FakeDevice. The fixture opens sources on "hwcap9" with handlers
 * that append frames, their times and log lines under one mutex. The accessors copy under that
 * same lock, because the handlers are called from the source while the test thread reads. The
 * tests cover adapter listing, frame order and times, the packet filter, bind and install
 * failures, and restarts after a helper dies or hangs. They also cover the retry limit, and Close
 * racing with the reader and with Counts. Most expectations count installs, removals, kills and
 * log lines.
 */
#include "capture/packet_driver_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "driver/protocol.h"
#include "tests/capture/fake_device.h"
#include "tests/capture/test_helper.h"
#include "tests/fakes/eventually.h"
#include "tests/fakes/fake_system_state.h"
#include "tests/fakes/temp_dir.h"

namespace hw::capture {
namespace {

using namespace std::chrono_literals;

// The log lines are compared verbatim, so any change to the source's wording must be made here
// too.
constexpr const char* kHelperLost = "packet driver helper ended; starting it again";
constexpr const char* kHelperGaveUp = "packet driver lost: capture stopped after 5 tries";
constexpr const char* kHelperHung =
    "packet driver helper did not answer in time; starting it again";

// An answer that carries only a status and no output bytes.
FakeDevice::Answer answered(std::uint32_t status) { return {.status = status, .output = {}}; }

// The driver's statistics answer: frames indicated, frames dropped, 64-bit little-endian.
std::vector<std::uint8_t> statistics_of(std::uint64_t received, std::uint64_t dropped) {
  // Holds two 8-byte counts, received at offset 0 and dropped at offset 8: statistics_of(7, 1)
  // puts 7 in bytes 0-7 and 1 in bytes 8-15.
  std::vector<std::uint8_t> bytes(16);
  driver::wire::put64(&bytes[0], received);
  driver::wire::put64(&bytes[8], dropped);
  return bytes;
}

std::vector<std::uint8_t> frame_of(std::size_t length, std::uint8_t seed) {
  std::vector<std::uint8_t> frame(length);
  // Bytes count up from seed and wrap at 256. For frame_of(1514, 3), byte 252 is 255 and byte 253
  // is 0. Different seeds and lengths make a reordered or cut frame fail the comparison.
  for (std::size_t i = 0; i < length; ++i) frame[i] = static_cast<std::uint8_t>(seed + i);
  return frame;
}

class PacketDriverSourceTest : public ::testing::Test {
 protected:
  CaptureSourceFactory::Opened open(bool promiscuous = true) {
    return open_with(*factory_, promiscuous);
  }
  // Lets a test that builds its own factory reuse the fixture's recording handlers.
  CaptureSourceFactory::Opened open_with(CaptureSourceFactory& factory, bool promiscuous = true) {
    CaptureOptions options;
    options.promiscuous = promiscuous;
    // Called by the source rather than the test thread, hence the lock.
    options.on_frame = [this](std::span<const std::uint8_t> frame, FrameSeen seen) {
      std::scoped_lock lock(mutex_);
      frames_.emplace_back(frame.begin(), frame.end());
      seen_.push_back(seen);
    };
    options.log = [this](std::string_view line) {
      std::scoped_lock lock(mutex_);
      log_.emplace_back(line);
    };
    // The adapter name matches the device name given to installer_.
    return factory.Open("hwcap9", std::move(options));
  }
  std::vector<std::vector<std::uint8_t>> frames() {
    std::scoped_lock lock(mutex_);
    return frames_;
  }
  std::vector<std::string> log() {
    std::scoped_lock lock(mutex_);
    return log_;
  }
  std::vector<FrameSeen> seen() {
    std::scoped_lock lock(mutex_);
    return seen_;
  }
  // Indicates the frames on the running helper's adapter and waits until they have arrived.
  void send_and_receive(const std::vector<std::vector<std::uint8_t>>& sent) {
    // An ASSERT in this helper returns only from the helper, so the calling test carries on after
    // a failure here.
    const auto helper = installer_.running();
    ASSERT_NE(helper, nullptr);
    // Only frames that arrive after this point are compared, so the helper can be called again
    // within one test.
    const std::size_t before = frames().size();
    for (const auto& frame : sent) ASSERT_TRUE(helper->adapter().indicate_packet(frame));
    ASSERT_TRUE(fakes::eventually([&] { return frames().size() >= before + sent.size(); }));
    const auto got = frames();
    EXPECT_EQ(std::vector(got.begin() + static_cast<std::ptrdiff_t>(before), got.end()), sent);
  }

  fakes::TempDir dir_;
  // Declared after dir_, which it uses; members initialise in declaration order.
  TestInstaller installer_{(dir_.path() / "ndis5pkt").string(), "\\Device\\hwcap9"};
  fakes::FakeSystemState system_;
  // Must come after system_ and installer_, whose references it takes.
  std::unique_ptr<CaptureSourceFactory> factory_ =
      make_packet_driver_source_factory(system_, installer_.installer());
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> frames_;
  std::vector<FrameSeen> seen_;
  std::vector<std::string> log_;
};

TEST_F(PacketDriverSourceTest, AdaptersAreTheSystemsEthernetInterfacesShownByName) {
  // In the system's order, which the list keeps.
  system_.adapters = {{"eth0 ", " virtio_net\n", 2}, {"hwcap9", "hwcap9", 7}, {"br0", "", 1}};
  const auto adapters = factory_->Adapters();
  ASSERT_EQ(adapters.size(), 3u);
  EXPECT_EQ(adapters[0].name, "eth0");
  EXPECT_EQ(adapters[0].description, "eth0 (virtio_net)");
  // A description that says no more than the name is left out.
  EXPECT_EQ(adapters[1].name, "hwcap9");
  EXPECT_EQ(adapters[1].description, "hwcap9");
  EXPECT_EQ(adapters[2].name, "br0");
  EXPECT_EQ(adapters[2].description, "br0");
  // Listing adapters installs no helper.
  EXPECT_EQ(installer_.installs_tried(), 0);
}

TEST_F(PacketDriverSourceTest, FramesArriveInOrderWithTheirBytes) {
  auto opened = open();
  ASSERT_NE(opened.source, nullptr) << opened.error;
  EXPECT_EQ(opened.source->AdapterName(), "hwcap9");
  send_and_receive({frame_of(60, 0), frame_of(1514, 3), frame_of(42, 100), frame_of(64, 9)});
  const auto counts = opened.source->Counts();
  ASSERT_TRUE(counts.has_value());
  // Four frames were indicated, so four are counted.
  EXPECT_EQ(counts->received, 4u);
  EXPECT_EQ(counts->dropped, 0u);
  opened.source->Close();
  EXPECT_TRUE(log().empty());
}

// The frames of one read come with one time, read when the read came back.
TEST_F(PacketDriverSourceTest, FramesOfOneReadShareTheTimeOfTheRead) {
  auto opened = open();
  ASSERT_NE(opened.source, nullptr) << opened.error;
  const auto helper = installer_.running();
  ASSERT_NE(helper, nullptr);
  const auto before = std::chrono::system_clock::now();
  const std::vector<std::vector<std::uint8_t>> batch = {frame_of(60, 1), frame_of(60, 2),
                                                        frame_of(60, 3)};
  // Indicated as one batch, so a single read returns all three frames.
  ASSERT_TRUE(helper->adapter().indicate_packets(batch));
  ASSERT_TRUE(fakes::eventually([&] { return frames().size() >= batch.size(); }));
  const auto after = std::chrono::system_clock::now();
  EXPECT_EQ(frames(), batch);
  const auto times = seen();
  ASSERT_EQ(times.size(), 3u);
  ASSERT_TRUE(times[0].has_value());
  EXPECT_GE(*times[0], before);
  EXPECT_LE(*times[0], after);
  // Compares the optionals, so both the presence and the time must match.
  EXPECT_EQ(times[1], times[0]);
  EXPECT_EQ(times[2], times[0]);
  opened.source->Close();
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
    // Exactly one filter is set for each open, and no later change follows.
    EXPECT_EQ(helper->adapter().filter_history(), std::vector<std::uint32_t>{c.filter});
    opened.source->Close();
  }
}

TEST_F(PacketDriverSourceTest, BindFailingTwiceRemovesTheHelper) {
  // With one install and one removal expected, both bind attempts go to the same helper, which is
  // then removed.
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
  // Unlike a bind failure, an install failure comes out as an exception rather than in
  // opened.error.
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
  // Counted by the first helper, which reports it here for the last time.
  ASSERT_EQ(opened.source->Counts().value_or(CaptureCounts{}).received, 1u);

  installer_.kill();
  // The restarted helper is bound with the same filter before frames can flow.
  ASSERT_TRUE(fakes::eventually([&] {
    const auto helper = installer_.running();
    return helper && helper->adapter().packet_filter() == driver::NDIS_PACKET_TYPE_ALL_LOCAL;
  }));
  send_and_receive({frame_of(60, 2), frame_of(42, 3)});
  EXPECT_EQ(log(), std::vector<std::string>{kHelperLost});
  EXPECT_EQ(installer_.installed(), 2);
  // The dead helper's installation went before the new one came; it was not hung.
  EXPECT_EQ(installer_.removed(), 1);
  EXPECT_EQ(installer_.killed(), 0);
  // The counts span both helpers.
  const auto counts = opened.source->Counts();
  ASSERT_TRUE(counts.has_value());
  // 1 from the first helper plus 2 from the second; the test expects the totals to carry across
  // restarts.
  EXPECT_EQ(counts->received, 3u);
  EXPECT_EQ(counts->dropped, 0u);

  opened.source->Close();
  EXPECT_EQ(installer_.removed(), 2);
  EXPECT_EQ(log(), std::vector<std::string>{kHelperLost});
}

TEST_F(PacketDriverSourceTest, GivesUpAfterBoundedRestarts) {
  auto opened = open();
  ASSERT_NE(opened.source, nullptr) << opened.error;
  // Set only after open, so the first install succeeds and every restart fails.
  installer_.set_failing(true);
  installer_.kill();
  // Allows 20 s, because the source pauses between tries.
  ASSERT_TRUE(fakes::eventually([&] { return log().size() >= 2; }, 20s));
  EXPECT_EQ(log(), (std::vector<std::string>{kHelperLost, kHelperGaveUp}));
  // The first install and five tries, then no more.
  EXPECT_EQ(installer_.installs_tried(), 6);
  // Only the install that succeeded is removed; the failed ones leave nothing to remove.
  EXPECT_EQ(installer_.removed(), 1);

  // The helper is gone, so the unbind fails with the connection's error.
  opened.source->Close();
  // Close starts no further install.
  EXPECT_EQ(installer_.installs_tried(), 6);
  EXPECT_EQ(log(), (std::vector<std::string>{kHelperLost, kHelperGaveUp,
                                             "unbind failed! " + std::to_string(ECONNRESET)}));
}

TEST_F(PacketDriverSourceTest, CloseDuringRestartsLogsTheUnbindFailureAndEndsThem) {
  auto opened = open();
  ASSERT_NE(opened.source, nullptr) << opened.error;
  installer_.set_failing(true);
  installer_.kill();
  // Waits for the first log line, so Close lands while restarts are under way.
  ASSERT_TRUE(fakes::eventually([&] { return !log().empty(); }));
  auto closing = std::async(std::launch::async, [&] { opened.source->Close(); });
  // Close interrupts the pause between tries.
  ASSERT_EQ(closing.wait_for(3s), std::future_status::ready);
  const int tried = installer_.installs_tried();
  // Fewer than 6 tries shows that Close cut the retries short.
  EXPECT_LT(tried, 6);
  EXPECT_EQ(log(), (std::vector<std::string>{kHelperLost,
                                             "unbind failed! " + std::to_string(ECONNRESET)}));
  // Every install that succeeded is matched by a removal.
  EXPECT_EQ(installer_.removed(), installer_.installed());
}

TEST_F(PacketDriverSourceTest, FilterRefusedOnceIsSetAgainOnAFreshBinding) {
  // Plays the driver's rules: a handle binds once, so a second bind needs an unbind first.
  // The first packet filter is refused.
  std::atomic<bool> bound = false;
  std::atomic<int> filters = 0;
  FakeDevice device(
      (dir_.path() / "scripted").string(),
      [&](const driver::RequestHeader& request,
          std::span<const std::uint8_t>) -> std::optional<FakeDevice::Answer> {
        // Reads and other non-control requests fail as not ready, so no frames ever arrive.
        if (request.kind != static_cast<std::uint32_t>(driver::RequestKind::kDeviceControl)) {
          // No frames: a read fails, and the reader waits before the next.
          return FakeDevice::Answer{.status = driver::STATUS_DEVICE_NOT_READY, .output = {}};
        }
        switch (request.code) {
          case driver::IOCTL_NDIS5PKT_BIND:
            // exchange returns the previous value, so a second bind without an unbind in between
            // answers busy.
            if (bound.exchange(true)) return answered(driver::STATUS_DEVICE_BUSY);
            return FakeDevice::Answer{};
          case driver::IOCTL_NDIS5PKT_UNBIND:
            // Unbinding something that was never bound answers not connected.
            if (!bound.exchange(false)) {
              return answered(driver::STATUS_DEVICE_NOT_CONNECTED);
            }
            return FakeDevice::Answer{};
          case driver::IOCTL_NDIS5PKT_SET_OID:
            // The first filter request is refused and every later one succeeds.
            return answered(++filters == 1 ? driver::STATUS_UNSUCCESSFUL : driver::STATUS_SUCCESS);
          default:
            // Any other control code, such as a statistics request, gets zero counts.
            return FakeDevice::Answer{.status = driver::STATUS_SUCCESS,
                                      .output = statistics_of(0, 0)};
        }
      });
  const auto factory = make_packet_driver_source_factory(system_, device.installer());
  auto opened = open_with(*factory);
  ASSERT_NE(opened.source, nullptr) << opened.error;
  // The refused filter leads to an unbind, a fresh bind and a second filter request.
  const std::vector<std::uint32_t> opening = {
      driver::IOCTL_NDIS5PKT_BIND, driver::IOCTL_NDIS5PKT_SET_OID, driver::IOCTL_NDIS5PKT_UNBIND,
      driver::IOCTL_NDIS5PKT_BIND, driver::IOCTL_NDIS5PKT_SET_OID};
  const auto codes = device.codes();
  ASSERT_GE(codes.size(), opening.size());
  // Only the first five codes are checked, because statistics requests may follow them.
  EXPECT_EQ(std::vector(codes.begin(), codes.begin() + 5), opening);
  opened.source->Close();
  // Close leaves the device unbound.
  EXPECT_FALSE(bound);
  EXPECT_EQ(device.removed(), 1);
  EXPECT_TRUE(log().empty());
}

TEST_F(PacketDriverSourceTest, HelperThatStopsAnsweringIsKilledAndReplaced) {
  // The first helper binds, reports its counts once, then answers nothing more; reads it never
  // answers, as on an idle link. The helpers after it are the real driver.
  std::atomic<bool> hung = false;
  FakeDevice device((dir_.path() / "scripted").string(),
                    [&](const driver::RequestHeader& request,
                        std::span<const std::uint8_t>) -> std::optional<FakeDevice::Answer> {
                      if (hung || request.kind != static_cast<std::uint32_t>(
                                                      driver::RequestKind::kDeviceControl)) {
                        // No answer at all, which the source can tell apart from a status only by
                        // its timeout.
                        return std::nullopt;
                      }
                      if (request.code == driver::IOCTL_NDIS5PKT_GET_STATISTICS) {
                        // The first statistics request gets 7 received and 1 dropped; from then on
                        // nothing is answered.
                        hung = true;
                        return FakeDevice::Answer{.status = driver::STATUS_SUCCESS,
                                                  .output = statistics_of(7, 1)};
                      }
                      return FakeDevice::Answer{};
                    });
  std::atomic<int> installs = 0;
  // The first install gets the scripted device and every later one gets the fixture's helper.
  // later holds a copy of that installer.
  const DriverInstaller first_hangs = [&, later = installer_.installer()] {
    return installs++ == 0 ? device.installer()() : later();
  };
  const auto factory =
      make_packet_driver_source_factory(system_, first_hangs, std::chrono::milliseconds(300));
  auto opened = open_with(*factory);
  ASSERT_NE(opened.source, nullptr) << opened.error;
  const auto answered = opened.source->Counts();
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->received, 7u);

  // Unanswered now: the counts are the last the helper gave, and the helper is found hung.
  const auto unanswered = opened.source->Counts();
  ASSERT_TRUE(unanswered.has_value());
  EXPECT_EQ(unanswered->received, 7u);
  EXPECT_EQ(unanswered->dropped, 1u);
  // The replacement is bound with the promiscuous filter, the default of open.
  ASSERT_TRUE(fakes::eventually([&] {
    const auto helper = installer_.running();
    return helper && helper->adapter().packet_filter() == driver::NDIS_PACKET_TYPE_PROMISCUOUS;
  }));
  // Killed, not asked to stop or unbind: after the bind only requests for counts went to it
  // (the reader's own check may have sent some of them).
  EXPECT_EQ(device.killed(), 1);
  const auto codes = device.codes();
  ASSERT_GE(codes.size(), 4u);
  EXPECT_EQ(codes[0], driver::IOCTL_NDIS5PKT_BIND);
  EXPECT_EQ(codes[1], driver::IOCTL_NDIS5PKT_SET_OID);
  for (std::size_t i = 2; i < codes.size(); ++i) {
    EXPECT_EQ(codes[i], driver::IOCTL_NDIS5PKT_GET_STATISTICS) << i;
  }
  send_and_receive({frame_of(60, 4), frame_of(42, 5)});
  const auto counts = opened.source->Counts();
  ASSERT_TRUE(counts.has_value());
  // 7 from the hung helper plus 2 frames from its replacement gives 9; the one drop carries over.
  EXPECT_EQ(counts->received, 9u);
  EXPECT_EQ(counts->dropped, 1u);
  EXPECT_EQ(log(), std::vector<std::string>{kHelperHung});

  auto closing = std::async(std::launch::async, [&] { opened.source->Close(); });
  ASSERT_EQ(closing.wait_for(5s), std::future_status::ready);
  // Only the replacement helper is removed, and it is never killed.
  EXPECT_EQ(installer_.removed(), 1);
  EXPECT_EQ(installer_.killed(), 0);
}

TEST_F(PacketDriverSourceTest, CountsMayBeAskedWhileTheCaptureCloses) {
  auto opened = open();
  ASSERT_NE(opened.source, nullptr) << opened.error;
  // A shared_ptr, so the asker thread and the test both use the same source.
  std::shared_ptr<CaptureSource> source = std::move(opened.source);
  std::atomic<bool> asked = false;
  std::jthread asker([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      static_cast<void>(source->Counts());
      asked = true;
    }
  });
  // Makes sure Counts calls are already running before Close starts.
  ASSERT_TRUE(fakes::eventually([&] { return asked.load(); }));
  source->Close();
  // A closed source reports no counts.
  EXPECT_FALSE(source->Counts().has_value());
  asker.request_stop();
  asker.join();
  EXPECT_EQ(installer_.removed(), 1);
}

}  // namespace
}  // namespace hw::capture
