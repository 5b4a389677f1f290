// The libpcap capture mode on a veth pair inside the test's own network namespace.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "capture/pcap_source.h"
#include "platform/main_loop.h"
#include "tests/capture/netns.h"
#include "tests/fakes/eventually.h"
#include "tests/fakes/fake_system_state.h"

namespace hw::capture {
namespace {

using namespace std::chrono_literals;

// Records the length of each frame handed on.
class Lengths {
 public:
  FrameHandler handler() {
    return [this](std::span<const std::uint8_t> frame, FrameSeen) {
      std::scoped_lock lock(mutex_);
      lengths_.push_back(frame.size());
    };
  }
  std::vector<std::size_t> get() const {
    std::scoped_lock lock(mutex_);
    return lengths_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::size_t> lengths_;
};

class PcapSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns_unavailable().empty()) GTEST_SKIP() << netns_unavailable();
    // The system's view of which interfaces are Ethernet; the namespace's sysfs is not
    // mounted here, so the test says it.
    system_.adapters = {{kPeerInterface, kPeerInterface, 3}, {kCaptureInterface, "veth", 2}};
  }

  std::unique_ptr<platform::MainLoop> loop_ = platform::make_main_loop();
  fakes::FakeSystemState system_;
  std::unique_ptr<CaptureSourceFactory> factory_ = make_pcap_source_factory(*loop_, system_);
};

TEST_F(PcapSourceTest, ListsOnlyEthernetInterfacesInPcapsOrder) {
  const auto adapters = factory_->Adapters();
  std::vector<std::string> names;
  for (const auto& a : adapters) {
    names.push_back(a.name);
    EXPECT_EQ(a.description, a.name);  // libpcap on Linux describes none of them
  }
  // pcap also lists lo, "any", nflog and more; none of them is Ethernet.
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_NE(std::find(names.begin(), names.end(), kCaptureInterface), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), kPeerInterface), names.end());
}

TEST_F(PcapSourceTest, HandsOnNoMoreThanTheCapturedBytes) {
  // A 60-byte broadcast frame; the snapshot length decides how much of it is captured.
  std::vector<std::uint8_t> frame(60, 0);
  std::fill(frame.begin(), frame.begin() + 6, 0xff);
  frame[11] = 0x0a;
  frame[12] = 0x08;
  frame[13] = 0x06;
  for (const int snap_len : {1600, 41}) {
    SCOPED_TRACE(snap_len);
    Lengths lengths;
    auto opened = factory_->Open(kCaptureInterface, {.filter = "",
                                                     .snap_len = snap_len,
                                                     .promiscuous = true,
                                                     .read_time_out = 100ms,
                                                     .on_frame = lengths.handler(),
                                                     .log = [](std::string_view) {}});
    ASSERT_NE(opened.source, nullptr) << opened.error;
    EXPECT_EQ(opened.source->AdapterName(), kCaptureInterface);
    ASSERT_TRUE(send_frame(kPeerInterface, frame));
    ASSERT_TRUE(fakes::eventually([&] { return !lengths.get().empty(); }, 5'000ms));
    EXPECT_EQ(lengths.get().front(), static_cast<std::size_t>(std::min(snap_len, 60)));
    const auto counts = opened.source->Counts();
    ASSERT_TRUE(counts.has_value());
    EXPECT_GE(counts->received, 1u);
    opened.source->Close();
  }
}

TEST_F(PcapSourceTest, AnAdapterThatCannotOpenGivesTheReason) {
  const auto opened =
      factory_->Open("", {.filter = "",
                          .snap_len = 1600,
                          .promiscuous = true,
                          .read_time_out = 100ms,
                          .on_frame = [](std::span<const std::uint8_t>, FrameSeen) {},
                          .log = [](std::string_view) {}});
  EXPECT_EQ(opened.source, nullptr);
  EXPECT_EQ(opened.error, "Snoop Error: Invalid AdapterName");
}

}  // namespace
}  // namespace hw::capture
