/*
 * Tests the packet sniffer against a test installer whose helper plays the device, and checks the
 * parsing of the length-prefixed records that reads deliver. walk_records is checked case by case
 * on buffers built by add_record, including truncated, wrapping and over-long lengths. TAdapter's
 * trimming is checked next. The SnifferTest fixture builds a sniffer whose frame and status
 * callbacks append to vectors under a mutex, because the read loop may call them from another
 * thread. The remaining tests drive driver opening, binding, filtering, unbinding and the read
 * loop's three endings: cleared KeepReading, a lost helper and a stop request.
 */
#include "capture/ndis5pkt_sniffer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "driver/protocol.h"
#include "tests/capture/test_helper.h"
#include "tests/fakes/eventually.h"
#include "tests/fakes/temp_dir.h"

namespace hw::capture {
namespace {

using namespace std::chrono_literals;

// Where a delivered frame starts, as an offset from the buffer's start, and the length it was
// delivered with.
struct Delivered {
  std::size_t offset;
  std::uint16_t length;
};

// Turns each frame pointer into an offset so cases compare by position. Every record here carries
// 0 as its third argument.
std::vector<Delivered> walk(const std::vector<std::uint8_t>& bytes) {
  std::vector<Delivered> seen;
  walk_records(bytes.data(), bytes.size(),
               [&](const std::uint8_t* frame, std::uint16_t length, std::uint32_t extra) {
                 EXPECT_EQ(extra, 0u);
                 seen.push_back({static_cast<std::size_t>(frame - bytes.data()), length});
               });
  return seen;
}

// A record: its length field (little-endian) and that many bytes of filler.
void add_record(std::vector<std::uint8_t>& bytes, std::uint32_t length,
                std::size_t present = SIZE_MAX) {
  // Writes the length little-endian: 60 becomes 3C 00 00 00.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  // A present smaller than the length writes a truncated record whose length field runs past the
  // buffer's end.
  bytes.insert(bytes.end(), std::min<std::size_t>(length, present), 0xAB);
}

TEST(WalkRecordsTest, DeliversEachWholeRecordInPlace) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::vector<Delivered> want;
  };
  std::vector<std::uint8_t> two;  // 4 + 60 + 4 + 42 = 110 bytes
  add_record(two, 60);
  add_record(two, 42);
  std::vector<std::uint8_t> empty_record;
  // The empty frame sits at 4, the next length field at 4..7, and its frame at 8.
  add_record(empty_record, 0);
  add_record(empty_record, 14);
  std::vector<std::uint8_t> past_end;
  add_record(past_end, 20);
  add_record(past_end, 60, 59);  // one byte short
  std::vector<std::uint8_t> huge;
  add_record(huge, 14);
  // Only 8 filler bytes follow, so this length runs far past the end and only the first record
  // comes out.
  add_record(huge, 0xFFFFFFFF, 8);  // offset + 4 + length would wrap a 32-bit sum
  std::vector<std::uint8_t> short_tail;
  add_record(short_tail, 14);
  short_tail.insert(short_tail.end(), {0x10, 0x00, 0x00});  // three bytes: no length field
  std::vector<std::uint8_t> long_record;
  add_record(long_record, 0x10005);  // the 16-bit length keeps the low bits only
  const Case cases[] = {
      {"no bytes", {}, {}},
      {"two records", two, {{4, 60}, {68, 42}}},
      {"an empty record", empty_record, {{4, 0}, {8, 14}}},
      {"a record past the end", past_end, {{4, 20}}},
      {"a huge length", huge, {{4, 14}}},
      {"a tail shorter than a length", short_tail, {{4, 14}}},
      {"a record over 64 KiB", long_record, {{4, 5}}},
  };
  // Confirms the layout that the expected offsets 4 and 68 (4 + 60 + 4) rest on.
  ASSERT_EQ(two.size(), 110u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seen = walk(c.bytes);
    // ASSERT, not EXPECT, so the indexing below stays within both vectors.
    ASSERT_EQ(seen.size(), c.want.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].offset, c.want[i].offset) << i;
      EXPECT_EQ(seen[i].length, c.want[i].length) << i;
    }
  }
}

TEST(TAdapterTest, TrimsNameAndDescription) {
  // The first argument becomes Description and the second Name; spaces, tabs, CR and LF are
  // trimmed from both ends.
  const TAdapter adapter(" Intel 82540EM\t\r\n", "\teth0 ", 3);
  EXPECT_EQ(adapter.Name, "eth0");
  EXPECT_EQ(adapter.Description, "Intel 82540EM");
  EXPECT_EQ(adapter.Index, 3u);
}

// A frame of length bytes whose bytes count from seed.
std::vector<std::uint8_t> frame_of(std::size_t length, std::uint8_t seed) {
  // Bytes wrap modulo 256, so frame_of(1514, 7) repeats its pattern within the frame.
  std::vector<std::uint8_t> frame(length);
  for (std::size_t i = 0; i < length; ++i) frame[i] = static_cast<std::uint8_t>(seed + i);
  return frame;
}

class SnifferTest : public ::testing::Test {
 protected:
  static constexpr const char* kDevice = "\\Device\\hw0";

  // Frames are copied during the callback, and both vectors are filled under mutex_ because the
  // read loop may call from its own thread while the test reads them.
  std::unique_ptr<TNdis5pktSniffer> make_sniffer() {
    return std::make_unique<TNdis5pktSniffer>(
        installer_.installer(),
        [this](const std::uint8_t* frame, std::uint16_t length, std::uint32_t) {
          std::scoped_lock lock(mutex_);
          frames_.emplace_back(frame, frame + length);
        },
        [this](std::string_view text) {
          std::scoped_lock lock(mutex_);
          statuses_.emplace_back(text);
        });
  }
  std::vector<std::vector<std::uint8_t>> frames() {
    std::scoped_lock lock(mutex_);
    return frames_;
  }
  std::vector<std::string> statuses() {
    std::scoped_lock lock(mutex_);
    return statuses_;
  }

  fakes::TempDir dir_;
  // Declared after dir_ so the temporary directory exists before the installer's path is built
  // inside it.
  TestInstaller installer_{(dir_.path() / "ndis5pkt").string(), kDevice};
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> frames_;
  std::vector<std::string> statuses_;
};

TEST_F(SnifferTest, BindsFiltersAndUnbindsThroughTheDevice) {
  auto sniffer = make_sniffer();
  ASSERT_TRUE(sniffer->DriverOpen());
  const auto helper = installer_.running();
  ASSERT_NE(helper, nullptr);

  // No filter without a binding, and no request for it.
  EXPECT_FALSE(sniffer->SetPacketFilter(driver::NDIS_PACKET_TYPE_ALL_LOCAL));
  // The driver binds only the exact name, so the name arrived whole.
  EXPECT_FALSE(sniffer->BindAdapter("\\Device\\hw"));
  // A refused bind leaves the driver's status in LastError.
  EXPECT_EQ(sniffer->LastError(), driver::STATUS_NO_MORE_ENTRIES);
  EXPECT_TRUE(sniffer->OpenAdapter(kDevice, driver::NDIS_PACKET_TYPE_ALL_LOCAL));
  EXPECT_TRUE(sniffer->Bound());
  EXPECT_TRUE(sniffer->FilterSet());
  EXPECT_EQ(helper->adapter().filter_history(),
            std::vector<std::uint32_t>{driver::NDIS_PACKET_TYPE_ALL_LOCAL});

  EXPECT_TRUE(sniffer->UnBindAdapter(kDevice));
  EXPECT_FALSE(sniffer->Bound());
  EXPECT_FALSE(helper->adapter().is_open());
  // The binding is already gone: the driver answers STATUS_UNSUCCESSFUL.
  EXPECT_FALSE(sniffer->CloseAdapter(kDevice));
  EXPECT_TRUE(sniffer->Bound());
  EXPECT_EQ(sniffer->LastError(), driver::STATUS_UNSUCCESSFUL);

  sniffer->End();
  EXPECT_FALSE(sniffer->DriverOpen());
  EXPECT_FALSE(sniffer->UnBindAdapter(kDevice));
  // End removed the installation exactly once and left no helper running.
  EXPECT_EQ(installer_.removed(), 1);
  EXPECT_EQ(installer_.running(), nullptr);
  EXPECT_EQ(statuses(),
            (std::vector<std::string>{"OpenDriver:-1", "BindAdapter:0", "BindAdapter:-1",
                                      "SetPacketFilter:-1", "UnBindAdapter:-1", "UnBindAdapter:0",
                                      "CloseDriver:"}));
}

TEST_F(SnifferTest, DriverNotOpenWhenNoHelperListens) {
  // Points the sniffer at a path where nothing listens, so opening the driver fails.
  installer_.set_wrong_path(true);
  auto sniffer = make_sniffer();
  EXPECT_FALSE(sniffer->DriverOpen());
  // The connect's errno is reported through LastError.
  EXPECT_EQ(sniffer->LastError(), static_cast<std::uint32_t>(ENOENT));
  EXPECT_FALSE(sniffer->OpenAdapter(kDevice, driver::NDIS_PACKET_TYPE_ALL_LOCAL));
  // An empty stop_token is passed; with no driver, the read returns at once.
  EXPECT_EQ(sniffer->ReadPackets({}), ReadEnd::kNotReady);
  EXPECT_EQ(statuses(), std::vector<std::string>{"OpenDriver:0"});
  sniffer.reset();
  // Destroying the sniffer still removes the installation, even though the driver never opened.
  EXPECT_EQ(installer_.removed(), 1);
}

TEST_F(SnifferTest, InstallFailurePassesToTheCaller) {
  installer_.set_failing(true);
  // The installer's exception passes through the sniffer's constructor unchanged.
  try {
    make_sniffer();
    ADD_FAILURE() << "created without a helper";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "helper failed to start");
  }
}

TEST_F(SnifferTest, ReadsFramesInOrderUntilKeepReadingIsCleared) {
  auto sniffer = make_sniffer();
  const auto helper = installer_.running();
  ASSERT_TRUE(sniffer->OpenAdapter(kDevice, driver::NDIS_PACKET_TYPE_PROMISCUOUS));
  ReadEnd end = ReadEnd::kNotReady;
  std::jthread reader([&] { end = sniffer->ReadPackets({}); });
  // Waits until the read loop has started before any frame is indicated.
  ASSERT_TRUE(fakes::eventually([&] { return sniffer->KeepReading == 1; }));
  // Indicated one by one and in a burst, so that reads carry one record and several.
  const std::vector<std::vector<std::uint8_t>> sent = {frame_of(60, 0), frame_of(1514, 7),
                                                       frame_of(14, 200), frame_of(42, 9)};
  for (const auto& frame : sent) ASSERT_TRUE(helper->adapter().indicate_packet(frame));
  ASSERT_TRUE(fakes::eventually([&] { return frames().size() >= sent.size(); }));
  EXPECT_EQ(frames(), sent);
  const auto counts = sniffer->Statistics();
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->received, sent.size());
  EXPECT_EQ(counts->dropped, 0u);

  // Without a stop request the loop notices only at the end of its current wait.
  sniffer->KeepReading = 0;
  reader.join();
  EXPECT_EQ(end, ReadEnd::kStopped);
  // No read request is left pending in the adapter once the loop ends.
  EXPECT_EQ(helper->adapter().packets_outstanding(), 0);
  const auto lines = statuses();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "start reading...");
  EXPECT_EQ(lines.back(), "done reading...");
}

TEST_F(SnifferTest, ReadLoopEndsLostWhenTheHelperExits) {
  auto sniffer = make_sniffer();
  ASSERT_TRUE(sniffer->OpenAdapter(kDevice, driver::NDIS_PACKET_TYPE_ALL_LOCAL));
  ReadEnd end = ReadEnd::kNotReady;
  std::jthread reader([&] { end = sniffer->ReadPackets({}); });
  ASSERT_TRUE(fakes::eventually([&] { return sniffer->KeepReading == 1; }));
  // Kills the helper abruptly. The loop then ends kLost, the driver counts as closed, LastError
  // holds ECONNRESET and statistics are unavailable.
  installer_.kill();
  reader.join();
  EXPECT_EQ(end, ReadEnd::kLost);
  EXPECT_FALSE(sniffer->DriverOpen());
  EXPECT_EQ(sniffer->LastError(), static_cast<std::uint32_t>(ECONNRESET));
  EXPECT_FALSE(sniffer->Statistics().has_value());
}

TEST_F(SnifferTest, StopRequestEndsAnIdleWaitAndCancelsTheRead) {
  auto sniffer = make_sniffer();
  const auto helper = installer_.running();
  ASSERT_TRUE(sniffer->OpenAdapter(kDevice, driver::NDIS_PACKET_TYPE_ALL_LOCAL));
  ReadEnd end = ReadEnd::kNotReady;
  // std::jthread passes its own stop_token to the lambda, so request_stop below reaches the loop.
  std::jthread reader([&](std::stop_token stop) { end = sniffer->ReadPackets(stop); });
  ASSERT_TRUE(fakes::eventually([&] { return sniffer->KeepReading == 1; }));
  reader.request_stop();
  reader.join();
  EXPECT_EQ(end, ReadEnd::kStopped);
  // Had the read stayed pending in the driver, this frame would have gone into its answer,
  // which nobody waits for any more; cancelled, the frame waits for the next read.
  const auto frame = frame_of(60, 1);
  ASSERT_TRUE(helper->adapter().indicate_packet(frame));
  // This thread is left running; the jthread destructor requests a stop and joins at the end of
  // the test.
  std::jthread again([&](std::stop_token stop) { sniffer->ReadPackets(stop); });
  ASSERT_TRUE(fakes::eventually([&] { return !frames().empty(); }));
  EXPECT_EQ(frames(), std::vector<std::vector<std::uint8_t>>{frame});
}

}  // namespace
}  // namespace hw::capture
