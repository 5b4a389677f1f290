/*
 * Tests the packet Driver against a ScriptedAdapterLayer. A test binds a FileObject to a scripted
 * adapter, has the adapter indicate frames or answer object requests, and checks what the driver's
 * completions deliver. Outcome captures a completion that may arrive on another thread. The
 * helpers wrap DeviceControl, Read and Write, and decode the little-endian records and counters in
 * replies. The fixture builds a driver on construction and rebuilds it through make_driver, so a
 * test that changes options_ calls make_driver after setting them.
 */
#include "driver/ndis5pkt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "driver/scripted_adapter.h"

namespace hw::driver {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

const std::string kEth0 = "\\Device\\eth0";
const std::string kEth1 = "\\Device\\eth1";
constexpr auto kDeadline = 10s;

// Polls pred until it holds or the deadline passes.
template <typename Pred>
bool eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Reply {
  NTSTATUS status = 0;
  Bytes output;
};

// One request's completion, which may come on another thread.
class Outcome {
 public:
  // Each call counts itself, overwrites the stored reply and wakes waiters, so calls() can detect
  // a request completed more than once.
  Completion completion() {
    return [this](NTSTATUS status, std::span<const std::uint8_t> output) {
      std::scoped_lock lock(mutex_);
      ++calls_;
      reply_ = Reply{status, Bytes(output.begin(), output.end())};
      changed_.notify_all();
    };
  }
  bool done() const {
    std::scoped_lock lock(mutex_);
    return reply_.has_value();
  }
  int calls() const {
    std::scoped_lock lock(mutex_);
    return calls_;
  }
  // The reply, waiting for it up to the deadline.
  Reply wait() {
    // If the deadline passes, the failure is reported and a default Reply (status 0, no output) is
    // returned, so the caller's checks fail instead of blocking.
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kDeadline, [this] { return reply_.has_value(); })) {
      ADD_FAILURE() << "request never completed";
      return {};
    }
    return *reply_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Reply> reply_;
  int calls_ = 0;
  std::condition_variable changed_;
};

// A frame of n bytes: 6-byte broadcast destination, then counting bytes from seed.
Bytes frame(std::size_t n, std::uint8_t seed = 0) {
  Bytes f(n);
  for (std::size_t i = 0; i < n; ++i) f[i] = static_cast<std::uint8_t>(i < 6 ? 0xFF : seed + i);
  return f;
}

// Splits a read's output into its records (u32 little-endian length, then the bytes).
std::vector<Bytes> records(const Bytes& out) {
  // For example, {2,0,0,0,0xAA,0xBB} gives one record {0xAA,0xBB}. Fewer than 4 trailing bytes
  // stop the loop short of the end, and the final check then fails.
  std::vector<Bytes> result;
  std::size_t at = 0;
  while (at + 4 <= out.size()) {
    const std::size_t n = out[at] | out[at + 1] << 8 | out[at + 2] << 16 | out[at + 3] << 24;
    at += 4;
    if (at + n > out.size()) {
      ADD_FAILURE() << "record runs past the output";
      break;
    }
    result.emplace_back(out.begin() + at, out.begin() + at + n);
    at += n;
  }
  EXPECT_EQ(at, out.size());
  return result;
}

Bytes le32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// The name is followed by a terminating zero byte, the form bind and attach requests carry.
Bytes name_input(const std::string& name) {
  Bytes input(name.begin(), name.end());
  input.push_back(0);
  return input;
}

// Reads 8 bytes starting at at, least significant first, by building the value from the last byte
// down.
std::uint64_t le64_at(const Bytes& bytes, std::size_t at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[at + i];
  return value;
}

class DriverTest : public ::testing::Test {
 protected:
  DriverTest() { make_driver(); }

  void make_driver() {
    // The old driver is destroyed before the new one is built, so it closes its adapters first and
    // never overlaps its replacement on the same layer.
    driver_.reset();
    driver_ = std::make_unique<Driver>(
        ndis_,
        [this](std::string_view text) {
          std::scoped_lock lock(debug_mutex_);
          debug_ += text;
        },
        options_);
  }

  std::string debug() {
    std::scoped_lock lock(debug_mutex_);
    return debug_;
  }

  // A request that must finish at once.
  Reply control(FileObject& file, std::uint32_t code, const Bytes& input = {},
                std::uint32_t output_length = 0) {
    // Object requests and other control codes are expected to complete within the call. A pended
    // one is reported here, and wait() then waits out the deadline.
    Outcome outcome;
    driver_->DeviceControl(file, code, input, output_length, outcome.completion());
    EXPECT_TRUE(outcome.done()) << "control code 0x" << std::hex << code << " pended";
    return outcome.wait();
  }

  NTSTATUS bind(FileObject& file, const std::string& name) {
    return control(file, IOCTL_NDIS5PKT_BIND, name_input(name)).status;
  }

  // Creates a handle and binds it, expecting success, for tests that only need a working binding.
  std::shared_ptr<FileObject> bound(const std::string& name) {
    auto file = driver_->Create();
    EXPECT_EQ(bind(*file, name), STATUS_SUCCESS);
    return file;
  }

  std::unique_ptr<Outcome> read(FileObject& file, std::uint32_t length) {
    // The Outcome lives on the heap because a pended read completes after this returns, and its
    // completion refers to the Outcome.
    auto outcome = std::make_unique<Outcome>();
    driver_->Read(file, length, outcome->completion());
    return outcome;
  }

  Reply write(FileObject& file, Bytes bytes) {
    Outcome outcome;
    driver_->Write(file, std::move(bytes), outcome.completion());
    return outcome.wait();
  }

  Reply query(FileObject& file, std::uint32_t oid, std::uint32_t output_length) {
    return control(file, IOCTL_NDIS5PKT_QUERY_OID, le32(oid), output_length);
  }

  Reply set(FileObject& file, std::uint32_t oid, const Bytes& value) {
    // The input is the object identifier as le32, followed directly by the value bytes.
    Bytes input = le32(oid);
    input.insert(input.end(), value.begin(), value.end());
    return control(file, IOCTL_NDIS5PKT_SET_OID, input);
  }

  // FramesIndicated, FramesDropped.
  std::pair<std::uint64_t, std::uint64_t> statistics(FileObject& file) {
    const Reply r = control(file, IOCTL_NDIS5PKT_GET_STATISTICS, {}, 16);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    if (r.output.size() != 16) {
      ADD_FAILURE() << "statistics of " << r.output.size() << " bytes";
      return {};
    }
    return {le64_at(r.output, 0), le64_at(r.output, 8)};
  }

  void disconnect(FileObject& file) {
    // Cleanup and then Close, the order a closing handle goes through.
    driver_->Cleanup(file);
    driver_->Close(file);
  }

  // Members are destroyed in reverse order, so driver_, declared last, goes before the layer and
  // adapters it uses.
  ScriptedAdapterLayer ndis_;
  ScriptedAdapter& eth0_ = ndis_.add(kEth0);
  DriverOptions options_;
  std::mutex debug_mutex_;
  std::string debug_;
  std::unique_ptr<Driver> driver_;
};

// ---- reads ----

// A waiting read is answered once per batch the adapter indicates, with all of it: one reply
// and one wake of the reader for a ring block, not one per frame.
TEST_F(DriverTest, WaitingReadTakesTheWholeBatch) {
  auto file = bound(kEth0);
  auto waiting = read(*file, 65536);
  const Bytes a = frame(60, 1), b = frame(60, 2), c = frame(60, 3);
  // All three frames arrive in one indication, and a single reply carries all three records.
  ASSERT_TRUE(eth0_.indicate_packets({a, b, c}));
  EXPECT_EQ(records(waiting->wait().output), (std::vector<Bytes>{a, b, c}));
  // A frame alone is a batch of one.
  auto next = read(*file, 65536);
  ASSERT_TRUE(eth0_.indicate_packet(a));
  EXPECT_EQ(records(next->wait().output), (std::vector<Bytes>{a}));
}

TEST_F(DriverTest, ReadPacksWholeFramesAndLeavesTheOneThatDoesNotFit) {
  auto file = bound(kEth0);
  const Bytes a = frame(60, 1), b = frame(60, 2), big = frame(1514, 3);
  for (const Bytes* f : {&a, &b, &big}) ASSERT_TRUE(eth0_.indicate_packet(*f));

  // 200 bytes hold two records of 4 + 60 but not a third of 4 + 1514.
  const Reply first = read(*file, 200)->wait();
  EXPECT_EQ(first.status, STATUS_SUCCESS);
  EXPECT_EQ(first.output.size(), 128u);  // two records of 4 + 60
  EXPECT_EQ(records(first.output), (std::vector<Bytes>{a, b}));
  // Both small packets went back to the adapter; the big one waits in the queue.
  EXPECT_EQ(eth0_.packets_outstanding(), 1);

  const Reply second = read(*file, 65536)->wait();
  EXPECT_EQ(records(second.output), (std::vector<Bytes>{big}));
  EXPECT_EQ(eth0_.packets_outstanding(), 0);
}

TEST_F(DriverTest, ReadCutsAFirstFrameThatDoesNotFit) {
  auto file = bound(kEth0);
  const Bytes f = frame(60, 7);
  ASSERT_TRUE(eth0_.indicate_packet(f));
  // 40 bytes leave 36 after the length field, and the length field records the cut size of 36
  // rather than 60.
  const Reply r = read(*file, 40)->wait();
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  ASSERT_EQ(r.output.size(), 40u);
  EXPECT_EQ((Bytes{r.output.begin(), r.output.begin() + 4}), (Bytes{36, 0, 0, 0}));
  EXPECT_EQ((Bytes{r.output.begin() + 4, r.output.end()}), (Bytes{f.begin(), f.begin() + 36}));
}

TEST_F(DriverTest, ReadBufferTooShortForALengthFieldIsRefusedUnwritten) {
  auto file = bound(kEth0);
  const Bytes f = frame(60);
  ASSERT_TRUE(eth0_.indicate_packet(f));
  // Lengths 0, 1 and 3 leave no room for the 4-byte length field.
  for (std::uint32_t length : {0u, 1u, 3u}) {
    SCOPED_TRACE(length);
    const Reply r = read(*file, length)->wait();
    EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(r.output.empty());
  }
  // The frame is still there for a proper read.
  EXPECT_EQ(records(read(*file, 4 + 60)->wait().output), (std::vector<Bytes>{f}));
}

TEST_F(DriverTest, PendingReadCompletesWhenAFrameArrives) {
  auto file = bound(kEth0);
  auto pending = read(*file, 65536);
  EXPECT_FALSE(pending->done());
  const Bytes f = frame(60, 9);
  ASSERT_TRUE(eth0_.indicate_packet(f));
  const Reply r = pending->wait();
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(records(r.output), (std::vector<Bytes>{f}));
}

TEST_F(DriverTest, CancelCompletesPendingReadsWithCancelled) {
  auto file = bound(kEth0);
  auto first = read(*file, 65536);
  auto second = read(*file, 65536);
  // CancelIo completes every pending read on the handle, not just the first.
  driver_->CancelIo(*file);
  for (Outcome* o : {first.get(), second.get()}) {
    const Reply r = o->wait();
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_TRUE(r.output.empty());
  }
  // A frame after the cancel stays queued for the next read instead.
  ASSERT_TRUE(eth0_.indicate_packet(frame(60)));
  // The frame after the cancel did not complete the first read a second time.
  EXPECT_EQ(first->calls(), 1);
  EXPECT_EQ(records(read(*file, 100)->wait().output).size(), 1u);
}

TEST_F(DriverTest, ReadByControlCodeBehavesAsARead) {
  auto file = bound(kEth0);
  const Bytes a = frame(60, 1), big = frame(1514, 2);
  ASSERT_TRUE(eth0_.indicate_packet(a));
  ASSERT_TRUE(eth0_.indicate_packet(big));
  // With frames queued, the control-code read answers at once; 200 bytes take the 64-byte record
  // but not the 1518-byte one.
  const Reply packed = control(*file, IOCTL_NDIS5PKT_READ, {}, 200);
  EXPECT_EQ(packed.status, STATUS_SUCCESS);
  EXPECT_EQ(records(packed.output), (std::vector<Bytes>{a}));
  EXPECT_EQ(records(control(*file, IOCTL_NDIS5PKT_READ, {}, 2000).output),
            (std::vector<Bytes>{big}));

  Outcome pending;
  // With the queue empty, it pends like Read, and control() cannot be used here.
  driver_->DeviceControl(*file, IOCTL_NDIS5PKT_READ, {}, 2000, pending.completion());
  EXPECT_FALSE(pending.done());
  driver_->CancelIo(*file);
  EXPECT_EQ(pending.wait().status, STATUS_CANCELLED);

  // Two bytes cannot hold a length field.
  EXPECT_EQ(control(*file, IOCTL_NDIS5PKT_READ, {}, 2).status, STATUS_INVALID_PARAMETER);
}

// ---- writes ----

TEST_F(DriverTest, WritesAreCheckedAndSentUnchanged) {
  auto file = bound(kEth0);  // frame size 1500
  struct Case {
    const char* name;
    std::size_t bytes;
    NTSTATUS status;
  } cases[] = {
      {"shorter than a header", 13, STATUS_BUFFER_TOO_SMALL},
      {"larger than the frame size + header", 1515, STATUS_INVALID_BUFFER_SIZE},
      {"frame size + header", 1514, STATUS_SUCCESS},
      {"short frame", 60, STATUS_SUCCESS},
      {"header only", 14, STATUS_SUCCESS},
      {"no buffer", 0, STATUS_INVALID_PARAMETER},
  };
  std::vector<Bytes> expected_sent;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes f = frame(c.bytes, static_cast<std::uint8_t>(c.bytes));
    const Reply r = write(*file, f);
    EXPECT_EQ(r.status, c.status);
    if (c.status == STATUS_SUCCESS) {
      // A successful write answers with output as long as the frame it sent.
      EXPECT_EQ(r.output.size(), c.bytes);
      expected_sent.push_back(f);
    } else {
      EXPECT_TRUE(r.output.empty());
    }
  }
  // The adapter received only the successful frames, in order and byte for byte.
  EXPECT_EQ(eth0_.sent(), expected_sent);
}

TEST_F(DriverTest, WriteCompletesWhenTheSendDoes) {
  auto file = bound(kEth0);
  // Held sends stay at the adapter until complete_sends, so the write stays pending until then.
  eth0_.set_hold_sends(true);
  Outcome sent, failed;
  driver_->Write(*file, frame(60), sent.completion());
  EXPECT_FALSE(sent.done());
  eth0_.complete_sends(NDIS_STATUS_SUCCESS);
  EXPECT_EQ(sent.wait().status, STATUS_SUCCESS);
  EXPECT_EQ(sent.wait().output.size(), 60u);

  driver_->Write(*file, frame(60), failed.completion());
  // The adapter's failure reaches the writer as unsuccessful, with no output.
  eth0_.complete_sends(NDIS_STATUS_FAILURE);
  EXPECT_EQ(failed.wait().status, STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(failed.wait().output.empty());
}

TEST_F(DriverTest, SendsBeyondThePoolAreRefused) {
  auto file = bound(kEth0);
  eth0_.set_hold_sends(true);
  std::vector<std::unique_ptr<Outcome>> writes;
  // 400 sends are held at the adapter at once. The 401st is refused immediately rather than
  // queued.
  for (int i = 0; i < 400; ++i) {
    writes.push_back(std::make_unique<Outcome>());
    driver_->Write(*file, frame(60), writes.back()->completion());
  }
  EXPECT_EQ(eth0_.held_sends(), 400u);
  EXPECT_EQ(write(*file, frame(60)).status, STATUS_INSUFFICIENT_RESOURCES);
  eth0_.complete_sends(NDIS_STATUS_SUCCESS);
  for (auto& w : writes) EXPECT_EQ(w->wait().status, STATUS_SUCCESS);
  eth0_.set_hold_sends(false);
  // Completing the held sends frees their slots, and a write goes through again.
  EXPECT_EQ(write(*file, frame(60)).status, STATUS_SUCCESS);
}

TEST_F(DriverTest, WriteWithoutAnAttachedHandleIsAnInvalidHandle) {
  auto file = driver_->Create();
  EXPECT_EQ(write(*file, frame(60)).status, STATUS_INVALID_HANDLE);
  EXPECT_EQ(read(*file, 100)->wait().status, STATUS_INVALID_HANDLE);
}

// ---- the queue bound ----

TEST_F(DriverTest, QueueHoldsAtMostItsBoundAndReportsTheFirstDropOnce) {
  // The bound is set to 4096 frames before the driver is rebuilt.
  options_.max_queued_frames = 4096;
  make_driver();
  ScriptedAdapter& eth1 = ndis_.add(kEth1);
  auto file0 = bound(kEth0);
  auto file1 = bound(kEth1);
  const Bytes f = frame(60);
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(eth0_.indicate_packet(f));
  // The indicated counter counts every frame, and the dropped counter counts those the bound
  // turned away.
  EXPECT_EQ(statistics(*file0), std::make_pair(std::uint64_t{4096}, std::uint64_t{0}));
  EXPECT_EQ(debug(), "");

  ASSERT_TRUE(eth0_.indicate_packet(f));
  EXPECT_EQ(statistics(*file0), std::make_pair(std::uint64_t{4097}, std::uint64_t{1}));
  // The first drop writes one debug line; later drops add none.
  EXPECT_EQ(debug(), "drop packet.\n");
  ASSERT_TRUE(eth0_.indicate_packet(f));
  ASSERT_TRUE(eth0_.indicate_packet(f));
  EXPECT_EQ(statistics(*file0), std::make_pair(std::uint64_t{4099}, std::uint64_t{3}));
  // Dropped packets went back to the adapter at once.
  EXPECT_EQ(eth0_.packets_outstanding(), 4096);

  // Another binding of the same load drops silently.
  for (int i = 0; i < 4097; ++i) ASSERT_TRUE(eth1.indicate_packet(f));
  EXPECT_EQ(statistics(*file1).second, 1u);
  // The debug text is unchanged, so the report comes once per driver, not once per binding.
  EXPECT_EQ(debug(), "drop packet.\n");

  // Reading makes room again.
  const Reply r = read(*file0, 65536)->wait();
  // 65536 / 64 is 1024 records, leaving 3072 queued. The next frame then fits, and the dropped
  // count stays at 3.
  EXPECT_EQ(records(r.output).size(), 65536u / 64u);
  ASSERT_TRUE(eth0_.indicate_packet(f));
  EXPECT_EQ(statistics(*file0).second, 3u);

  disconnect(*file0);
  disconnect(*file1);
  // Disconnecting returns every queued packet to the adapter.
  EXPECT_EQ(eth0_.packets_outstanding(), 0);

  // A new load reports its own first drop.
  make_driver();
  auto again = bound(kEth0);
  for (int i = 0; i < 4097; ++i) ASSERT_TRUE(eth0_.indicate_packet(f));
  EXPECT_EQ(debug(), "drop packet.\ndrop packet.\n");
}

TEST_F(DriverTest, QueueHoldsAtMostItsBoundInBytes) {
  // Room for two frames of 1000 bytes, not three; small frames still fit after them.
  options_.max_queued_bytes = 2500;
  make_driver();
  auto file = bound(kEth0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(eth0_.indicate_packet(frame(1000)));
  ASSERT_TRUE(eth0_.indicate_packet(frame(60)));
  // Two 1000-byte frames fit within 2500 bytes, a third does not, and the 60-byte frame still
  // fits. That gives 4 indicated and 1 dropped, with 3 packets kept.
  EXPECT_EQ(statistics(*file), std::make_pair(std::uint64_t{4}, std::uint64_t{1}));
  EXPECT_EQ(eth0_.packets_outstanding(), 3);

  // A read gives the bytes back.
  const Reply r = read(*file, 65536)->wait();
  EXPECT_EQ(records(r.output).size(), 3u);
  ASSERT_TRUE(eth0_.indicate_packet(frame(1000)));
  ASSERT_TRUE(eth0_.indicate_packet(frame(1000)));
  // After the read empties the queue, two 1000-byte frames fit again: 6 indicated, and still 1
  // dropped.
  EXPECT_EQ(statistics(*file), std::make_pair(std::uint64_t{6}, std::uint64_t{1}));
}

// ---- statistics ----

TEST_F(DriverTest, StatisticsCountIndicatedAndDroppedFrames) {
  auto file = bound(kEth0);
  ASSERT_TRUE(eth0_.indicate_packet(frame(60)));
  ASSERT_TRUE(eth0_.indicate_packet(frame(60), false, 13));  // first buffer shorter than a header
  ASSERT_TRUE(eth0_.indicate_packet(frame(60)));
  const Reply r = control(*file, IOCTL_NDIS5PKT_GET_STATISTICS, {}, 16);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  // FramesIndicated 3, FramesDropped 1, both u64 little-endian.
  EXPECT_EQ(r.output, (Bytes{3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
  // The dropped frame went back at once; the two queued ones are still held.
  EXPECT_EQ(eth0_.packets_outstanding(), 2);

  const Reply small = control(*file, IOCTL_NDIS5PKT_GET_STATISTICS, {}, 12);
  // 12 bytes cannot hold the two 8-byte counters, so nothing is written.
  EXPECT_EQ(small.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_TRUE(small.output.empty());

  auto unattached = driver_->Create();
  // A handle with no binding has no statistics to report.
  EXPECT_EQ(control(*unattached, IOCTL_NDIS5PKT_GET_STATISTICS, {}, 16).status,
            STATUS_DEVICE_NOT_CONNECTED);
}

// Frames the adapter missed (its ring was full) were received and dropped, as a capture
// library counts them; a third counter tells them apart for a client with room for it.
TEST_F(DriverTest, StatisticsCountFramesTheAdapterMissed) {
  auto file = bound(kEth0);
  ASSERT_TRUE(eth0_.indicate_packet(frame(60)));
  ASSERT_TRUE(eth0_.indicate_packet(frame(60), false, 13));
  // The adapter reports 5 missed frames as a u64.
  eth0_.set_value(OID_GEN_RCV_NO_BUFFER, {5, 0, 0, 0, 0, 0, 0, 0});
  struct Case {
    const char* name;
    std::uint32_t output_length;
    Bytes expected;
  };
  // Only whole 8-byte counters are written: 23 bytes give two, and 100 bytes give the three that
  // exist.
  const Case cases[] = {
      // received 2 + 5, dropped 1 + 5
      {"two counters", 16, {7, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0}},
      {"room for two and a half", 23, {7, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0}},
      {"three counters", 24, {7, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0,
                              0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}},
      {"more room", 100, {7, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = control(*file, IOCTL_NDIS5PKT_GET_STATISTICS, {}, c.output_length);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.output, c.expected);
  }

  // The adapter's count grows; an adapter that stops answering leaves the last count standing.
  eth0_.set_value(OID_GEN_RCV_NO_BUFFER, {9, 0, 0, 0, 0, 0, 0, 0});
  // Nine missed frames give 2 + 9 = 11 received and 1 + 9 = 10 dropped.
  EXPECT_EQ(statistics(*file), std::make_pair(std::uint64_t{11}, std::uint64_t{10}));
  eth0_.fail_request(OID_GEN_RCV_NO_BUFFER, NDIS_STATUS_FAILURE);
  // With the adapter's query failing, the last count of 9 still stands.
  EXPECT_EQ(statistics(*file), std::make_pair(std::uint64_t{11}, std::uint64_t{10}));
}

// ---- bind and attach ----

TEST_F(DriverTest, BindIsRefusedOnAnAttachedHandleAndForABoundAdapter) {
  ndis_.add(kEth1);
  auto file = bound(kEth0);
  // A handle that is already attached cannot bind again.
  EXPECT_EQ(bind(*file, kEth1), STATUS_DEVICE_BUSY);
  auto other = driver_->Create();
  // An adapter that another handle has bound cannot be bound again.
  EXPECT_EQ(bind(*other, kEth0), STATUS_UNSUCCESSFUL);
  // The failed bind left the other handle unattached.
  EXPECT_EQ(bind(*other, kEth1), STATUS_SUCCESS);
}

TEST_F(DriverTest, BindSetsNoPacketFilter) {
  auto file = bound(kEth0);
  EXPECT_TRUE(eth0_.filter_history().empty());
  // Bind opens the adapter and makes four object queries; it sets nothing.
  EXPECT_EQ(eth0_.events(),
            (std::vector<std::string>{"open", "query 0x01010102", "query 0x00010111",
                                      "query 0x00010106", "query 0x00010114"}));
}

TEST_F(DriverTest, AttachMatchesTheNameExactlyAndOnlyAnUnattachedBinding) {
  auto binder = bound(kEth0);
  auto other = driver_->Create();
  // The binding already has its binder attached, so a second handle is turned away as busy.
  EXPECT_EQ(control(*other, IOCTL_NDIS5PKT_ATTACH, name_input(kEth0)).status, STATUS_DEVICE_BUSY);
  EXPECT_EQ(control(*other, IOCTL_NDIS5PKT_ATTACH, name_input("\\Device\\ETH0")).status,
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(control(*other, IOCTL_NDIS5PKT_ATTACH, name_input("\\Device\\eth9")).status,
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(control(*binder, IOCTL_NDIS5PKT_ATTACH, name_input(kEth0)).status, STATUS_DEVICE_BUSY);

  // The binder's cleanup detaches first and unbinds last; in between (its filter reset held by
  // the adapter) the binding is free and another handle attaches by its exact name.
  eth0_.set_pend_requests(true);
  std::thread cleanup([&] { disconnect(*binder); });
  // The cleanup is now stalled at the adapter, with the binding free and not yet unbound.
  ASSERT_TRUE(eventually([&] { return eth0_.pending_requests() == 1; }));
  auto third = driver_->Create();
  EXPECT_EQ(control(*third, IOCTL_NDIS5PKT_ATTACH, name_input("\\Device\\ETH0")).status,
            STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(control(*other, IOCTL_NDIS5PKT_ATTACH, name_input(kEth0)).status, STATUS_SUCCESS);
  // Once one handle is attached, the next is busy again.
  EXPECT_EQ(control(*third, IOCTL_NDIS5PKT_ATTACH, name_input(kEth0)).status, STATUS_DEVICE_BUSY);
  // Releasing the held request lets the cleanup go on to unbind.
  eth0_.complete_request();
  cleanup.join();
  // The cleanup unbound the binding under the attached handle.
  EXPECT_EQ(read(*other, 100)->wait().status, STATUS_INVALID_HANDLE);
  EXPECT_EQ(eth0_.close_count(), 1);
}

TEST_F(DriverTest, FailedBindLeavesNoBinding) {
  struct Case {
    const char* name;
    std::string device;
    std::function<void(ScriptedAdapter&)> script;
    NTSTATUS status;
    int closes;  // the adapter is closed when it was opened
  } cases[] = {
      {"unknown adapter", "\\Device\\none", nullptr, STATUS_NO_MORE_ENTRIES, 0},
      {"open fails", "\\Device\\a",
       [](ScriptedAdapter& a) {
         a.set_open({NDIS_STATUS_ADAPTER_NOT_READY, false});
       },
       STATUS_DEVICE_NOT_READY, 0},
      {"address query fails", "\\Device\\b",
       [](ScriptedAdapter& a) { a.fail_request(OID_802_3_CURRENT_ADDRESS, NDIS_STATUS_FAILURE); },
       STATUS_UNSUCCESSFUL, 1},
      {"total size query fails", "\\Device\\c",
       [](ScriptedAdapter& a) {
         a.fail_request(OID_GEN_MAXIMUM_TOTAL_SIZE, NDIS_STATUS_NOT_SUPPORTED);
       },
       STATUS_NOT_SUPPORTED, 1},
      {"frame size query fails", "\\Device\\d",
       [](ScriptedAdapter& a) {
         a.fail_request(OID_GEN_MAXIMUM_FRAME_SIZE, NDIS_STATUS_INVALID_LENGTH);
       },
       STATUS_INVALID_BUFFER_SIZE, 1},
      {"connect status query fails", "\\Device\\e",
       [](ScriptedAdapter& a) {
         a.fail_request(OID_GEN_MEDIA_CONNECT_STATUS, NDIS_STATUS_ADAPTER_NOT_READY);
       },
       STATUS_DEVICE_NOT_READY, 1},
      {"address too long for its buffer", "\\Device\\f",
       [](ScriptedAdapter& a) { a.set_value(OID_802_3_CURRENT_ADDRESS, Bytes(8, 1)); },
       STATUS_BUFFER_TOO_SMALL, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The unknown-adapter case adds no adapter, so only its status is checked.
    ScriptedAdapter* adapter = nullptr;
    if (c.script) {
      adapter = &ndis_.add(c.device);
      c.script(*adapter);
    }
    auto file = driver_->Create();
    EXPECT_EQ(bind(*file, c.device), c.status);
    if (adapter == nullptr) continue;
    EXPECT_EQ(adapter->close_count(), c.closes);
    EXPECT_FALSE(adapter->is_open());
    // Nothing to attach to; a bind that now succeeds is not refused as a duplicate.
    EXPECT_EQ(control(*file, IOCTL_NDIS5PKT_ATTACH, name_input(c.device)).status,
              STATUS_OBJECT_NAME_NOT_FOUND);
    // A fresh adapter with the same name and no failure scripted is added. The bind on the same
    // handle now succeeds, which shows the failed bind left the handle unattached and the name
    // free.
    ndis_.add(c.device);
    EXPECT_EQ(bind(*file, c.device), STATUS_SUCCESS);
  }
}

TEST_F(DriverTest, BindWaitsForAPendingOpen) {
  struct Case {
    const char* name;
    NDIS_STATUS open_result;
    NTSTATUS status;
  } cases[] = {
      {"open completes", NDIS_STATUS_SUCCESS, STATUS_SUCCESS},
      {"open fails", NDIS_STATUS_ADAPTER_NOT_FOUND, STATUS_NO_MORE_ENTRIES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case adds kEth1 anew; the previous case's disconnect freed it.
    ScriptedAdapter& adapter = ndis_.add(kEth1);
    adapter.set_open({NDIS_STATUS_SUCCESS, true});
    auto file = driver_->Create();
    NTSTATUS status = 0;
    // The open pends, so bind blocks inside DeviceControl; it runs on a thread until
    // complete_open.
    std::thread binder([&] { status = bind(*file, kEth1); });
    // The adapter's first event shows that the open was called and is now pending.
    ASSERT_TRUE(eventually([&] { return !adapter.events().empty(); }));
    adapter.complete_open(c.open_result);
    binder.join();
    EXPECT_EQ(status, c.status);
    disconnect(*file);
  }
}

// ---- object requests ----

TEST_F(DriverTest, QueryAndSetObjects) {
  auto file = bound(kEth0);
  const Reply address = query(*file, OID_802_3_CURRENT_ADDRESS, 64);
  EXPECT_EQ(address.status, STATUS_SUCCESS);
  // The identifier, then the six bytes of the address.
  EXPECT_EQ(address.output, (Bytes{0x02, 0x01, 0x01, 0x01, 0x02, 0, 0, 0, 0, 1}));

  // The value set reaches the adapter's packet filter.
  EXPECT_EQ(set(*file, OID_GEN_CURRENT_PACKET_FILTER, le32(0x20)).status, STATUS_SUCCESS);
  EXPECT_EQ(eth0_.packet_filter(), 0x20u);
  const Reply filter = query(*file, OID_GEN_CURRENT_PACKET_FILTER, 8);
  // The query answers with the object's identifier as le32, followed by the stored value 0x20 as
  // le32.
  EXPECT_EQ(filter.output, (Bytes{0x0E, 0x01, 0x01, 0x00, 0x20, 0, 0, 0}));

  struct Case {
    const char* name;
    std::uint32_t code;
    Bytes input;
    std::uint32_t output_length;
    NTSTATUS status;
  } cases[] = {
      {"query output under 8 bytes", IOCTL_NDIS5PKT_QUERY_OID, le32(OID_GEN_MAXIMUM_FRAME_SIZE), 7,
       STATUS_BUFFER_TOO_SMALL},
      {"query value longer than the output", IOCTL_NDIS5PKT_QUERY_OID,
       le32(OID_802_3_CURRENT_ADDRESS), 8, STATUS_BUFFER_TOO_SMALL},
      {"set input under 8 bytes",
       IOCTL_NDIS5PKT_SET_OID,
       {0x0E, 0x01, 0x01, 0x00, 0x20, 0, 0},
       0,
       STATUS_BUFFER_TOO_SMALL},
      {"query of an unknown object", IOCTL_NDIS5PKT_QUERY_OID, le32(0x0001FFFF), 8,
       STATUS_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = control(*file, c.code, c.input, c.output_length);
    EXPECT_EQ(r.status, c.status);
    // Each refusal comes back with no output.
    EXPECT_TRUE(r.output.empty());
  }
}

TEST_F(DriverTest, ObjectRequestsNeedAnActiveAttachedBinding) {
  auto unattached = driver_->Create();
  EXPECT_EQ(query(*unattached, OID_GEN_MAXIMUM_FRAME_SIZE, 8).status, STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(set(*unattached, OID_GEN_CURRENT_PACKET_FILTER, le32(1)).status,
            STATUS_DEVICE_NOT_CONNECTED);

  auto file = bound(kEth0);
  EXPECT_EQ(control(*file, IOCTL_NDIS5PKT_UNBIND).status, STATUS_SUCCESS);
  // After an unbind the handle stays on its closed binding and gets unsuccessful; a handle with no
  // binding gets device not connected.
  EXPECT_EQ(query(*file, OID_GEN_MAXIMUM_FRAME_SIZE, 8).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(set(*file, OID_GEN_CURRENT_PACKET_FILTER, le32(1)).status, STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(eth0_.filter_history().empty());
}

TEST_F(DriverTest, AdapterResultsMapToRequestStatus) {
  auto file = bound(kEth0);
  struct Case {
    NDIS_STATUS ndis;
    NTSTATUS status;
  } cases[] = {
      {0x80000005, 0x80000005},  // buffer overflow
      {0xC0000001, 0xC0000001},  // failure
      {0xC000009A, 0xC000009A},  // resources
      {0xC00000BB, 0xC00000BB},  // not supported
      {0xC0010016, 0xC0000023},  // buffer too short -> buffer too small
      {0xC0010014, 0xC0000206},  // invalid length -> invalid buffer size
      {0xC0010015, 0xC000000D},  // invalid data -> invalid parameter
      {0xC0010006, 0x8000001A},  // adapter not found -> no more entries
      {0xC0010011, 0xC00000A3},  // adapter not ready -> device not ready
      {0xC0010017, 0xC0000001},  // anything else -> unsuccessful
      {0x00010001, 0xC0000001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.ndis);
    // Both objects are made to fail with this case's status, so the query and the set are checked
    // against the same mapping.
    eth0_.fail_request(OID_GEN_MAXIMUM_FRAME_SIZE, c.ndis);
    eth0_.fail_request(OID_GEN_CURRENT_PACKET_FILTER, c.ndis);
    const Reply q = query(*file, OID_GEN_MAXIMUM_FRAME_SIZE, 8);
    EXPECT_EQ(q.status, c.status);
    // A warning still returns the identifier; an error returns nothing.
    EXPECT_EQ(q.output.size(), c.status >> 30 == 3 ? 0u : 4u);
    EXPECT_EQ(set(*file, OID_GEN_CURRENT_PACKET_FILTER, le32(1)).status, c.status);
  }
}

TEST_F(DriverTest, PendingObjectRequestWaitsForItsCompletion) {
  auto file = bound(kEth0);
  // DeviceControl blocks until the adapter completes, so the query runs on its own thread and
  // control()'s at-once check still holds when it returns.
  eth0_.set_pend_requests(true);
  Reply answer;
  std::thread requester([&] { answer = query(*file, OID_GEN_MAXIMUM_TOTAL_SIZE, 8); });
  ASSERT_TRUE(eventually([&] { return eth0_.pending_requests() == 1; }));
  eth0_.complete_request();
  requester.join();
  EXPECT_EQ(answer.status, STATUS_SUCCESS);
  EXPECT_EQ(answer.output, (Bytes{0x11, 0x01, 0x01, 0x00, 0xEA, 0x05, 0, 0}));  // 1514
}

// ---- teardown ----

TEST_F(DriverTest, DisconnectWithoutUnbindResetsTheFilterCancelsReadsAndCloses) {
  auto file = bound(kEth0);
  // The filter set here is 0x0B.
  ASSERT_EQ(set(*file, OID_GEN_CURRENT_PACKET_FILTER, le32(0x0B)).status, STATUS_SUCCESS);
  ASSERT_TRUE(eth0_.indicate_packet(frame(60)));
  ASSERT_EQ(read(*file, 100)->wait().status, STATUS_SUCCESS);
  auto pending = read(*file, 100);
  ASSERT_TRUE(eth0_.indicate_packet(frame(60)));  // fills the pending read
  ASSERT_EQ(pending->wait().status, STATUS_SUCCESS);
  auto waiting = read(*file, 100);
  ASSERT_FALSE(waiting->done());

  disconnect(*file);
  // The filter history shows the set value and then the reset to 0 that the disconnect made.
  EXPECT_EQ(eth0_.filter_history(), (std::vector<std::uint32_t>{0x0B, 0}));
  EXPECT_EQ(waiting->wait().status, STATUS_CANCELLED);
  EXPECT_EQ(eth0_.close_count(), 1);
  EXPECT_FALSE(eth0_.is_open());
  // The name is free again.
  auto next = driver_->Create();
  EXPECT_EQ(bind(*next, kEth0), STATUS_SUCCESS);
}

TEST_F(DriverTest, UnbindLeavesTheHandleOnAClosedBinding) {
  auto file = bound(kEth0);
  ASSERT_TRUE(eth0_.indicate_packet(frame(60)));
  EXPECT_EQ(control(*file, IOCTL_NDIS5PKT_UNBIND).status, STATUS_SUCCESS);
  EXPECT_EQ(eth0_.close_count(), 1);
  EXPECT_EQ(eth0_.packets_outstanding(), 0);  // the queued frame went back
  EXPECT_EQ(read(*file, 100)->wait().status, STATUS_INVALID_HANDLE);
  EXPECT_EQ(write(*file, frame(60)).status, STATUS_INVALID_HANDLE);
  // A second unbind is unsuccessful, and the handle stays attached, so a bind is busy.
  EXPECT_EQ(control(*file, IOCTL_NDIS5PKT_UNBIND).status, STATUS_UNSUCCESSFUL);
  EXPECT_EQ(bind(*file, kEth0), STATUS_DEVICE_BUSY);

  auto unattached = driver_->Create();
  // An unbind on a handle that never had a binding reports device not connected instead.
  EXPECT_EQ(control(*unattached, IOCTL_NDIS5PKT_UNBIND).status, STATUS_DEVICE_NOT_CONNECTED);
  disconnect(*file);
  // The disconnect after the unbind does not close the adapter again.
  EXPECT_EQ(eth0_.close_count(), 1);
}

TEST_F(DriverTest, ShutdownWaitsForAnObjectRequestInProgress) {
  auto file = bound(kEth0);
  eth0_.set_pend_requests(true);
  Reply answer;
  std::thread requester([&] { answer = query(*file, OID_GEN_MAXIMUM_FRAME_SIZE, 8); });
  ASSERT_TRUE(eventually([&] { return eth0_.pending_requests() == 1; }));

  NTSTATUS unbound = 0;
  // The unbind cannot finish while the query is held at the adapter, so it runs on a thread too.
  std::thread unbinder([&] { unbound = control(*file, IOCTL_NDIS5PKT_UNBIND).status; });
  // Once the binding is closing, a read is refused as on a closed handle (a too-short read
  // answers invalid parameter while the binding is active, and leaves nothing pending).
  ASSERT_TRUE(eventually([&] { return read(*file, 0)->wait().status == STATUS_INVALID_HANDLE; }));
  // The close waits for the held request to finish.
  EXPECT_EQ(eth0_.close_count(), 0);

  eth0_.complete_request();
  requester.join();
  unbinder.join();
  EXPECT_EQ(answer.status, STATUS_SUCCESS);
  EXPECT_EQ(unbound, STATUS_SUCCESS);
  EXPECT_EQ(eth0_.close_count(), 1);
  EXPECT_FALSE(eth0_.closed_during_request());
  const auto events = eth0_.events();
  ASSERT_GE(events.size(), 2u);
  // The close comes only after the request completed.
  EXPECT_EQ(events[events.size() - 2], "request complete");
  EXPECT_EQ(events.back(), "close");
}

TEST_F(DriverTest, ShutdownClosesAnywayWhenTheWaitRunsOut) {
  // Three polls of 1 ms bound the shutdown's wait for a request in progress.
  options_.shutdown_poll = 1ms;
  options_.shutdown_polls = 3;
  make_driver();
  auto file = bound(kEth0);
  eth0_.set_pend_requests(true);
  Reply answer;
  std::thread requester([&] { answer = query(*file, OID_GEN_MAXIMUM_FRAME_SIZE, 8); });
  ASSERT_TRUE(eventually([&] { return eth0_.pending_requests() == 1; }));
  EXPECT_EQ(control(*file, IOCTL_NDIS5PKT_UNBIND).status, STATUS_SUCCESS);
  // Once the polls ran out, the adapter was closed with the query still held.
  EXPECT_TRUE(eth0_.closed_during_request());
  // Completing the held query afterwards lets the requester thread finish.
  eth0_.complete_request();
  requester.join();
}

TEST_F(DriverTest, ShutdownWaitsForAPendingClose) {
  auto file = bound(kEth0);
  // The adapter's close pends until complete_close.
  eth0_.set_close({NDIS_STATUS_SUCCESS, true});
  NTSTATUS unbound = 0;
  std::thread unbinder([&] { unbound = control(*file, IOCTL_NDIS5PKT_UNBIND).status; });
  // The close has been called, and the unbind is still waiting for it to complete.
  ASSERT_TRUE(eventually([&] { return eth0_.close_count() == 1; }));
  eth0_.complete_close();
  unbinder.join();
  EXPECT_EQ(unbound, STATUS_SUCCESS);
}

TEST_F(DriverTest, DestroyingTheDriverCancelsReadsAndClosesAdapters) {
  auto file = bound(kEth0);
  auto pending = read(*file, 65536);
  ASSERT_TRUE(eth0_.indicate_packet(frame(60)));
  // A frame filled the first read, so the next one is a fresh pending read when the driver goes.
  ASSERT_TRUE(pending->done());
  pending = read(*file, 65536);
  driver_.reset();
  EXPECT_EQ(pending->wait().status, STATUS_CANCELLED);
  // Destroying the driver completed the pending read exactly once.
  EXPECT_EQ(pending->calls(), 1);
  EXPECT_EQ(eth0_.close_count(), 1);
  EXPECT_FALSE(eth0_.is_open());
}

// ---- wait for bindings ----

TEST_F(DriverTest, WaitForBindingsTimesOutBeforeBindsComplete) {
  options_.wait_for_bindings = 20ms;
  make_driver();
  auto file = driver_->Create();
  // Binds never complete here, so the wait runs its 20 ms and times out.
  EXPECT_EQ(control(*file, IOCTL_NDIS5PKT_WAIT_FOR_BINDINGS).status, STATUS_TIMEOUT);
}

TEST_F(DriverTest, WaitForBindingsAnswersAtOnceAfterBindsComplete) {
  // A wait that ran its limit would hold the test far past its own deadline.
  options_.wait_for_bindings = std::chrono::hours(1);
  make_driver();
  driver_->BindsComplete();
  auto file = driver_->Create();
  EXPECT_EQ(control(*file, IOCTL_NDIS5PKT_WAIT_FOR_BINDINGS).status, STATUS_SUCCESS);
  // Every later wait also answers at once.
  EXPECT_EQ(control(*file, IOCTL_NDIS5PKT_WAIT_FOR_BINDINGS).status, STATUS_SUCCESS);
}

TEST_F(DriverTest, WaitForBindingsWakesWhenBindsComplete) {
  options_.wait_for_bindings = std::chrono::hours(1);
  make_driver();
  auto file = driver_->Create();
  Outcome waited;
  std::thread waiter([&] {
    // Whether this call starts before or after BindsComplete, it returns success: it either wakes
    // or answers at once.
    driver_->DeviceControl(*file, IOCTL_NDIS5PKT_WAIT_FOR_BINDINGS, {}, 0, waited.completion());
  });
  driver_->BindsComplete();
  waiter.join();
  EXPECT_EQ(waited.wait().status, STATUS_SUCCESS);
}

TEST_F(DriverTest, UnknownControlCodesAreNotSupported) {
  auto file = bound(kEth0);
  // Codes that match no known request, the zero code among them, are all rejected alike.
  for (std::uint32_t code : {0u, 0x80002020u, 0x80002050u, 0x00002000u}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(control(*file, code).status, STATUS_NOT_SUPPORTED);
  }
}

// A receive program goes to the adapter as its object, whole; one of no whole instructions, or
// too many, never reaches it.
TEST_F(DriverTest, ReceiveProgramGoesToTheAdapterOnlyWhole) {
  auto file = bound(kEth0);
  const Bytes pass_all = encode_program(std::vector<BpfInstruction>{{.code = 0x06, .k = 0xFFFF}});
  EXPECT_EQ(control(*file, IOCTL_NDIS5PKT_SET_PROGRAM, pass_all).status, STATUS_SUCCESS);
  // A query of the program returns its identifier, then the program's bytes exactly as they were
  // set.
  Bytes stored = le32(OID_HW_RECEIVE_PROGRAM);
  stored.insert(stored.end(), pass_all.begin(), pass_all.end());
  EXPECT_EQ(query(*file, OID_HW_RECEIVE_PROGRAM, 64).output, stored);

  // One instruction more than the maximum the driver accepts.
  const Bytes too_long(kBpfInstructionBytes * (kMaxProgramInstructions + 1), 0x06);
  for (const Bytes& refused : {Bytes{}, Bytes(7, 0x06), too_long}) {
    EXPECT_EQ(control(*file, IOCTL_NDIS5PKT_SET_PROGRAM, refused).status,
              STATUS_INVALID_BUFFER_SIZE);
  }
  // The refused programs left the stored one unchanged.
  EXPECT_EQ(query(*file, OID_HW_RECEIVE_PROGRAM, 64).output, stored);
  // Without a binding there is nothing to set it on.
  auto unbound = driver_->Create();
  EXPECT_EQ(control(*unbound, IOCTL_NDIS5PKT_SET_PROGRAM, pass_all).status,
            STATUS_DEVICE_NOT_CONNECTED);
}

// ---- the two receive paths ----

TEST_F(DriverTest, PacketWithTheResourcesStatusIsCopiedAndReturnedAtOnce) {
  auto file = bound(kEth0);
  const Bytes f = frame(100, 5);
  // A frame indicated with the resources status is copied and handed back at once. Otherwise the
  // packet stays with the driver until it is read.
  ASSERT_TRUE(eth0_.indicate_packet(f, true));
  EXPECT_EQ(eth0_.packets_outstanding(), 0);
  ASSERT_TRUE(eth0_.indicate_packet(f, false));
  EXPECT_EQ(eth0_.packets_outstanding(), 1);  // kept until read
  EXPECT_EQ(records(read(*file, 65536)->wait().output), (std::vector<Bytes>{f, f}));
  EXPECT_EQ(eth0_.packets_outstanding(), 0);
}

TEST_F(DriverTest, LookAheadIndications) {
  const Bytes f = frame(100, 3);  // 14-byte header + 86 bytes of data
  struct Case {
    const char* name;
    bool read_waiting;
    std::size_t look_ahead;
    Scripted transfer;
    std::uint32_t read_length;
    NTSTATUS read_status;      // STATUS_PENDING: the read keeps waiting
    std::size_t record_bytes;  // bytes of the frame delivered; 0 = none
    std::uint64_t dropped;
  } cases[] = {
      {"into the read, whole look-ahead", true, 86, {}, 65536, STATUS_SUCCESS, 100, 0},
      {"into the read, transfer", true, 20, {}, 65536, STATUS_SUCCESS, 100, 0},
      {"into the read, transfer pends",
       true,
       20,
       {NDIS_STATUS_SUCCESS, true},
       65536,
       STATUS_SUCCESS,
       100,
       0},
      {"into the read, transfer fails",
       true,
       20,
       {NDIS_STATUS_FAILURE, false},
       65536,
       STATUS_UNSUCCESSFUL,
       0,
       1},
      {"into the read, pended transfer fails",
       true,
       20,
       {NDIS_STATUS_FAILURE, true},
       65536,
       STATUS_UNSUCCESSFUL,
       0,
       1},
      {"into a short read, cut", true, 86, {}, 40, STATUS_SUCCESS, 36, 0},
      {"into a short read by transfer, cut", true, 0, {}, 40, STATUS_SUCCESS, 36, 0},
      {"into a read shorter than the header", true, 86, {}, 10, STATUS_SUCCESS, 6, 0},
      {"queued, whole look-ahead", false, 86, {}, 65536, STATUS_SUCCESS, 100, 0},
      {"queued, transfer", false, 20, {}, 65536, STATUS_SUCCESS, 100, 0},
      {"queued, transfer pends",
       false,
       20,
       {NDIS_STATUS_SUCCESS, true},
       65536,
       STATUS_SUCCESS,
       100,
       0},
      {"queued, transfer fails",
       false,
       20,
       {NDIS_STATUS_FAILURE, false},
       65536,
       STATUS_PENDING,
       0,
       1},
      {"queued, pended transfer fails",
       false,
       20,
       {NDIS_STATUS_FAILURE, true},
       65536,
       STATUS_PENDING,
       0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedAdapter& adapter = ndis_.add(kEth1);
    // For a pended transfer, the adapter first answers success, and the scripted status arrives
    // later through complete_transfers.
    adapter.set_transfer(
        {c.transfer.pend ? NDIS_STATUS_SUCCESS : c.transfer.status, c.transfer.pend});
    auto file = bound(kEth1);
    std::unique_ptr<Outcome> reading;
    if (c.read_waiting) reading = read(*file, c.read_length);

    // 86 bytes of look-ahead cover all the data after the header, so no transfer is needed. With
    // 20 or 0 bytes, the rest comes by transfer.
    adapter.indicate_receive(f, c.look_ahead);
    if (c.transfer.pend) {
      EXPECT_EQ(adapter.pending_transfers(), 1u);
      if (reading) {
        // A waiting read is not completed while its frame's transfer is still pending.
        EXPECT_FALSE(reading->done());
      }
      adapter.complete_transfers(c.transfer.status);
    }
    if (!reading) reading = read(*file, c.read_length);

    if (c.read_status == STATUS_PENDING) {
      // When the transfer failed and no read was waiting, nothing was queued, so cancelling is
      // what ends the read.
      EXPECT_FALSE(reading->done());  // nothing was queued
      driver_->CancelIo(*file);
    } else {
      const Reply r = reading->wait();
      EXPECT_EQ(r.status, c.read_status);
      if (c.record_bytes == 0) {
        EXPECT_TRUE(r.output.empty());
      } else {
        // Short reads are cut after the length field: 40 bytes give 36 bytes of the frame, and 10
        // bytes give 6, which cuts inside the header.
        EXPECT_EQ(records(r.output), (std::vector<Bytes>{{f.begin(), f.begin() + c.record_bytes}}));
      }
    }
    // Each case indicates one frame and counts it dropped only when its transfer failed.
    EXPECT_EQ(statistics(*file), std::make_pair(std::uint64_t{1}, c.dropped));
    // Disconnecting frees kEth1 for the next case to add again.
    disconnect(*file);
  }
}

TEST_F(DriverTest, LookAheadWithAHeaderOfOtherLengthIsRefused) {
  auto file = bound(kEth0);
  // A header of 13 bytes instead of 14 is refused, and the frame is counted as both indicated and
  // dropped.
  EXPECT_NE(eth0_.indicate_receive(frame(60), 60, 13), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(eth0_.indicate_receive(frame(60), 60), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(statistics(*file), std::make_pair(std::uint64_t{2}, std::uint64_t{1}));
  EXPECT_EQ(records(read(*file, 65536)->wait().output).size(), 1u);
}

// ---- threads ----

// Frames indicated on one thread reach a reader on another whole and in order, as one read
// waits while the next frame arrives, or several frames wait for one read.
TEST_F(DriverTest, FramesReachAReaderOnAnotherThreadInOrder) {
  auto file = bound(kEth0);
  constexpr int kFrames = 3000;  // below the queue bound: nothing may be dropped
  std::thread indicator([&] {
    for (int i = 0; i < kFrames; ++i) {
      Bytes f = frame(60);
      // Bytes 14 and 15 carry the frame's index little-endian, so the reader can check their
      // order.
      f[14] = static_cast<std::uint8_t>(i);
      f[15] = static_cast<std::uint8_t>(i >> 8);
      eth0_.indicate_packet(f);
    }
  });
  int next = 0;
  while (next < kFrames) {
    // 1024 bytes hold 16 records of 64, so each read takes at most 16 frames, and the reader keeps
    // meeting both batches and waits.
    const Reply r = read(*file, 1024)->wait();
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    for (const Bytes& rec : records(r.output)) {
      ASSERT_EQ(rec.size(), 60u);
      ASSERT_EQ(rec[14] | rec[15] << 8, next);
      ++next;
    }
  }
  indicator.join();
  // Every frame was counted, and none was dropped.
  EXPECT_EQ(statistics(*file), std::make_pair(std::uint64_t{kFrames}, std::uint64_t{0}));
}

}  // namespace
}  // namespace hw::driver
