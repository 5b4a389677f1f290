// Real captures with the system libpcap on a veth pair inside the test's own network namespace.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture/snoop.h"
#include "platform/main_loop.h"
#include "tests/capture/netns.h"
#include "tests/fakes/eventually.h"

namespace hw::capture {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr const char* kServiceFilter = "broadcast or multicast or arp or rarp";
// Long enough for the capture to try its device again at least twice.
constexpr auto kAwayForSomeTries = 5s;

// A minimum-size (60-byte) Ethernet frame: the header, the given payload start, zero padding.
Bytes ethernet(std::array<std::uint8_t, 6> dst, std::array<std::uint8_t, 6> src, std::uint16_t type,
               std::initializer_list<std::uint8_t> payload) {
  // Room for the whole frame first: growing it insert by insert makes GCC 12's optimiser warn
  // about a copy it has mis-sized (-Warray-bounds).
  Bytes frame;
  frame.reserve(std::max<std::size_t>(60, 14 + payload.size()));
  frame.insert(frame.end(), dst.begin(), dst.end());
  frame.insert(frame.end(), src.begin(), src.end());
  frame.push_back(static_cast<std::uint8_t>(type >> 8));
  frame.push_back(static_cast<std::uint8_t>(type & 0xFF));
  frame.insert(frame.end(), payload);
  frame.resize(60, 0);
  return frame;
}

constexpr std::array<std::uint8_t, 6> kBroadcastMac = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr std::array<std::uint8_t, 6> kMacA = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0a};
constexpr std::array<std::uint8_t, 6> kMacB = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0b};

// ARP for IPv4 over Ethernet with the given opcode (1 request, 2 reply, 3 RARP request):
// hardware type 1, protocol 0x0800, sizes 6 and 4, then sender 02::0a 10.9.8.10 and target
// 02::0b 10.9.8.11. The low byte of the sender address tells frames apart.
Bytes arp(std::uint16_t ether_type, std::array<std::uint8_t, 6> dst, std::uint8_t opcode,
          std::uint8_t tag = 10) {
  return ethernet(dst, kMacA, ether_type,
                  {0x00, 0x01, 0x08, 0x00, 6,    4,    0x00, opcode,           // header, opcode
                   0x02, 0x00, 0x00, 0x00, 0x00, 0x0a, 10,   9,      8, tag,   // sender
                   0x02, 0x00, 0x00, 0x00, 0x00, 0x0b, 10,   9,      8, 11});  // target
}

Bytes arp_request(std::uint8_t tag = 10) { return arp(0x0806, kBroadcastMac, 1, tag); }

// An IPv4 header (version 4, 20 bytes, UDP) from 10.9.8.10 to 10.9.8.last, sent to MAC B.
Bytes ipv4_unicast(std::uint8_t last) {
  return ethernet(kMacB, kMacA, 0x0800,
                  {0x45, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00, 0x00, 0x40, 17, 0x00, 0x00,  //
                   10,   9,    8,    10,   10,   9,    8,    last});
}

struct Captured {
  Bytes bytes;
  std::uint32_t caplen = 0;
  std::uint32_t len = 0;
  std::thread::id thread;
};

// Records what the capture hands to OnCapture, from whichever thread.
class Recorder {
 public:
  TOnCaptureEvent handler() {
    return [this](const PCAP_PKTHDR* header, const ETHERNET_HDR* frame) {
      const auto* first = reinterpret_cast<const std::uint8_t*>(frame);
      std::scoped_lock lock(mutex_);
      frames_.push_back({Bytes(first, first + header->caplen), header->caplen, header->len,
                         std::this_thread::get_id()});
    };
  }

  // The captures of the sent frame: its first caplen bytes, and its full length on the wire.
  std::vector<Captured> of(const Bytes& sent) const {
    std::scoped_lock lock(mutex_);
    std::vector<Captured> found;
    for (const Captured& c : frames_) {
      if (c.len == sent.size() && c.bytes.size() <= sent.size() &&
          std::equal(c.bytes.begin(), c.bytes.end(), sent.begin())) {
        found.push_back(c);
      }
    }
    return found;
  }

  std::size_t count() const {
    std::scoped_lock lock(mutex_);
    return frames_.size();
  }

  bool wait_for(const Bytes& sent) const {
    return fakes::eventually([&] { return !of(sent).empty(); }, 5'000ms);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Captured> frames_;
};

// Records the lines the capture writes, from whichever thread.
class LogRecorder {
 public:
  TSnoopLogLine sink() {
    return [this](std::string_view line) {
      std::scoped_lock lock(mutex_);
      lines_.emplace_back(line);
    };
  }

  std::vector<std::string> lines() const {
    std::scoped_lock lock(mutex_);
    return lines_;
  }

  bool wait_for_count(std::size_t count) const {
    return fakes::eventually([&] { return lines().size() >= count; }, 10'000ms);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The process's mappings of sockets (where libpcap maps a capture buffer): name to bytes.
std::map<std::string, std::size_t> socket_mappings() {
  std::map<std::string, std::size_t> mappings;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // start-end perms offset device inode name
    const auto name_at = line.find("socket:[");
    if (name_at == std::string::npos) continue;
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    const auto start = std::stoull(line.substr(0, dash), nullptr, 16);
    const auto end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
    mappings[line.substr(name_at)] += static_cast<std::size_t>(end - start);
  }
  return mappings;
}

// A real main loop running on a thread of its own.
class LoopThread {
 public:
  LoopThread() : thread_([this] { loop_->run(); }) {}
  ~LoopThread() {
    loop_->quit();
    thread_.join();
  }
  platform::MainLoop& loop() { return *loop_; }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  std::unique_ptr<platform::MainLoop> loop_ = platform::make_main_loop();
  std::thread thread_;
};

// A main loop that only holds what is posted, until the test runs it.
class HeldMainLoop final : public platform::MainLoop {
 public:
  bool post(std::unique_ptr<platform::Task> task) override {
    std::scoped_lock lock(mutex_);
    tasks_.push_back(std::move(task));
    return true;
  }
  std::size_t capacity() const override { return kMaxQueuedTasks; }
  std::uint64_t refused_posts() const override { return 0; }
  std::unique_ptr<platform::Timer> create_timer(std::chrono::milliseconds,
                                                std::function<void()>) override {
    throw std::logic_error("no timers here");
  }
  void run() override {
    std::deque<std::unique_ptr<platform::Task>> tasks;
    {
      std::scoped_lock lock(mutex_);
      tasks.swap(tasks_);
    }
    for (const auto& task : tasks) task->run();
  }
  void quit() override {}

  std::size_t held() const {
    std::scoped_lock lock(mutex_);
    return tasks_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::unique_ptr<platform::Task>> tasks_;
};

// The interface's promiscuity count as the kernel reports it.
std::optional<int> promiscuity(const std::string& interface) {
  const std::string command = "ip -d link show dev " + interface;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string text;
  char buffer[512];
  while (const std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
  pclose(pipe);
  const auto at = text.find("promiscuity ");
  if (at == std::string::npos) return std::nullopt;
  return std::stoi(text.substr(at + 12));
}

class SnoopNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netns_unavailable().empty()) GTEST_SKIP() << netns_unavailable();
  }

  // A component on the interface with the filter, delivering to the recorder.
  std::unique_ptr<TSnoop> make_snoop(const std::string& interface, const std::string& filter,
                                     Recorder& recorder, bool thread_safe = false,
                                     platform::MainLoop* loop = nullptr) {
    auto snoop = std::make_unique<TSnoop>(loop != nullptr ? *loop : *idle_loop_);
    snoop->set_AdapterName(interface);
    snoop->set_Filter(filter);
    snoop->set_ThreadSafe(thread_safe);
    snoop->set_OnCapture(recorder.handler());
    return snoop;
  }

  std::unique_ptr<platform::MainLoop> idle_loop_ = platform::make_main_loop();
};

TEST_F(SnoopNetnsTest, ListsTheNamespacesInterfaces) {
  const TSnoop snoop(*idle_loop_);
  EXPECT_THAT(snoop.AdapterNames(), Contains(kCaptureInterface));
  EXPECT_THAT(snoop.AdapterNames(), Contains(kPeerInterface));
  EXPECT_THAT(snoop.AdapterNames(), Contains("lo"));
  EXPECT_EQ(snoop.AdapterDescriptions().size(), snoop.AdapterNames().size());
  EXPECT_EQ(snoop.LastError(), "");
}

TEST_F(SnoopNetnsTest, ServiceFilterPassesArpAndBroadcastsButNotUnicast) {
  Recorder recorder;
  const auto snoop = make_snoop(kCaptureInterface, kServiceFilter, recorder);
  snoop->Open();
  ASSERT_TRUE(snoop->Active()) << snoop->LastError();
  EXPECT_EQ(snoop->OpenedSource(), kCaptureInterface);

  struct Case {
    const char* name;
    Bytes frame;
    bool passes;
  };
  // Sent in this order; the last passes, so once it is seen every earlier one has been judged.
  const Case cases[] = {
      {"IPv4 unicast", ipv4_unicast(11), false},
      {"ARP request, broadcast", arp_request(), true},
      {"ARP reply, unicast", arp(0x0806, kMacB, 2), true},
      {"IPv4 to a multicast MAC", ethernet({0x01, 0x00, 0x5e, 0, 0, 1}, kMacA, 0x0800, {0x45}),
       true},
      {"another IPv4 unicast", ipv4_unicast(12), false},
      {"RARP request, unicast", arp(0x8035, kMacB, 3), true},
  };
  for (const Case& c : cases) ASSERT_TRUE(send_frame(kPeerInterface, c.frame)) << c.name;
  ASSERT_TRUE(recorder.wait_for(cases[std::size(cases) - 1].frame));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto captured = recorder.of(c.frame);
    if (!c.passes) {
      EXPECT_TRUE(captured.empty());
      continue;
    }
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].bytes, c.frame);
    EXPECT_EQ(captured[0].caplen, 60u);
    EXPECT_EQ(captured[0].len, 60u);
    EXPECT_NE(captured[0].thread, std::this_thread::get_id());  // the reader's
  }
}

TEST_F(SnoopNetnsTest, EmptyFilterAcceptsEverything) {
  Recorder recorder;
  const auto snoop = make_snoop(kCaptureInterface, "", recorder);
  snoop->Open();
  ASSERT_TRUE(snoop->Active()) << snoop->LastError();
  const Bytes unicast = ipv4_unicast(11);
  ASSERT_TRUE(send_frame(kPeerInterface, unicast));
  EXPECT_TRUE(recorder.wait_for(unicast));
}

TEST_F(SnoopNetnsTest, SnapLenCutsTheCapturedBytes) {
  Recorder recorder;
  const auto snoop = make_snoop(kCaptureInterface, "", recorder);
  snoop->set_SnapLen(20);
  snoop->Open();
  ASSERT_TRUE(snoop->Active()) << snoop->LastError();
  const Bytes request = arp_request();
  ASSERT_TRUE(send_frame(kPeerInterface, request));
  ASSERT_TRUE(recorder.wait_for(request));
  const Captured captured = recorder.of(request).front();
  EXPECT_EQ(captured.caplen, 20u);
  EXPECT_EQ(captured.len, 60u);
  EXPECT_EQ(captured.bytes, Bytes(request.begin(), request.begin() + 20));
}

TEST_F(SnoopNetnsTest, FlagsBitZeroMakesItPromiscuous) {
  const struct {
    const char* name;
    int flags;
    int promiscuity;
  } cases[] = {{"promiscuous", 1, 1}, {"not promiscuous", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    const auto snoop = make_snoop(kCaptureInterface, "", recorder);
    snoop->set_Flags(c.flags);
    snoop->Open();
    ASSERT_TRUE(snoop->Active()) << snoop->LastError();
    EXPECT_EQ(promiscuity(kCaptureInterface), c.promiscuity);
    snoop->Close();
    EXPECT_EQ(promiscuity(kCaptureInterface), 0);
  }
}

TEST_F(SnoopNetnsTest, SecondOpenFailsAndCaptureGoesOn) {
  Recorder recorder;
  const auto snoop = make_snoop(kCaptureInterface, kServiceFilter, recorder);
  snoop->Open();
  ASSERT_TRUE(snoop->Active()) << snoop->LastError();
  snoop->Open();
  EXPECT_EQ(snoop->LastError(), "Snoop Error: Already open");
  EXPECT_TRUE(snoop->Active());
  const Bytes request = arp_request();
  ASSERT_TRUE(send_frame(kPeerInterface, request));
  EXPECT_TRUE(recorder.wait_for(request));
}

TEST_F(SnoopNetnsTest, CloseEndsTheReader) {
  Recorder recorder;
  const auto snoop = make_snoop(kCaptureInterface, kServiceFilter, recorder);
  snoop->Open();
  ASSERT_TRUE(snoop->Active()) << snoop->LastError();
  const Bytes before = arp_request(1);
  ASSERT_TRUE(send_frame(kPeerInterface, before));
  ASSERT_TRUE(recorder.wait_for(before));

  snoop->Close();  // returns although the link is idle
  EXPECT_FALSE(snoop->Active());

  // A second capture shows the next frame went by; the closed one must not have seen it.
  Recorder witness;
  const auto other = make_snoop(kCaptureInterface, kServiceFilter, witness);
  other->Open();
  ASSERT_TRUE(other->Active()) << other->LastError();
  const Bytes after = arp_request(2);
  ASSERT_TRUE(send_frame(kPeerInterface, after));
  ASSERT_TRUE(witness.wait_for(after));
  EXPECT_TRUE(recorder.of(after).empty());
}

TEST_F(SnoopNetnsTest, ThreadSafeDeliversOnTheMainLoopThread) {
  LoopThread loop;
  Recorder recorder;
  const auto snoop =
      make_snoop(kCaptureInterface, kServiceFilter, recorder, /*thread_safe=*/true, &loop.loop());
  snoop->Open();
  ASSERT_TRUE(snoop->Active()) << snoop->LastError();
  const Bytes request = arp_request();
  ASSERT_TRUE(send_frame(kPeerInterface, request));
  ASSERT_TRUE(recorder.wait_for(request));
  const Captured captured = recorder.of(request).front();
  EXPECT_EQ(captured.thread, loop.id());
  EXPECT_EQ(captured.bytes, request);
  snoop->Close();
  EXPECT_FALSE(snoop->Active());
}

TEST_F(SnoopNetnsTest, CloseDropsADeliveryTheMainLoopHasNotRun) {
  HeldMainLoop loop;
  Recorder recorder;
  const auto snoop =
      make_snoop(kCaptureInterface, kServiceFilter, recorder, /*thread_safe=*/true, &loop);
  snoop->Open();
  ASSERT_TRUE(snoop->Active()) << snoop->LastError();
  ASSERT_TRUE(send_frame(kPeerInterface, arp_request()));
  ASSERT_TRUE(fakes::eventually([&] { return loop.held() == 1; }));

  snoop->Close();  // the reader waits for the main loop, which is not running
  EXPECT_FALSE(snoop->Active());
  loop.run();
  EXPECT_EQ(recorder.count(), 0u);
}

TEST_F(SnoopNetnsTest, HandlerThatThrowsLosesOnlyItsFrame) {
  for (const bool thread_safe : {false, true}) {
    SCOPED_TRACE(thread_safe ? "on the main loop" : "on the reader thread");
    LoopThread loop;
    Recorder recorder;
    const Bytes first = arp_request(1);
    const Bytes second = arp_request(2);
    auto snoop = make_snoop(kCaptureInterface, kServiceFilter, recorder, thread_safe, &loop.loop());
    snoop->set_OnCapture(
        [&, record = recorder.handler()](const PCAP_PKTHDR* header, const ETHERNET_HDR* frame) {
          record(header, frame);
          const auto* bytes = reinterpret_cast<const std::uint8_t*>(frame);
          if (header->caplen == first.size() && std::equal(first.begin(), first.end(), bytes)) {
            throw std::runtime_error("handler failure for the test");
          }
        });
    LogRecorder log;
    snoop->set_OnLog(log.sink());
    snoop->Open();
    ASSERT_TRUE(snoop->Active()) << snoop->LastError();
    ASSERT_TRUE(send_frame(kPeerInterface, first));
    ASSERT_TRUE(send_frame(kPeerInterface, second));
    EXPECT_TRUE(recorder.wait_for(second));
    EXPECT_EQ(recorder.of(first).size(), 1u);
    EXPECT_TRUE(snoop->Active());
    // The failure goes to the activity log, where an administrator looks.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"capture handler exception: handler failure for the test"});
    snoop.reset();  // before the loop
  }
}

TEST_F(SnoopNetnsTest, HandlerMayCloseTheCapture) {
  for (const bool thread_safe : {false, true}) {
    SCOPED_TRACE(thread_safe ? "on the main loop" : "on the reader thread");
    LoopThread loop;
    Recorder recorder;
    auto snoop = make_snoop(kCaptureInterface, kServiceFilter, recorder, thread_safe, &loop.loop());
    TSnoop* const self = snoop.get();
    snoop->set_OnCapture(
        [self, record = recorder.handler()](const PCAP_PKTHDR* header, const ETHERNET_HDR* frame) {
          record(header, frame);
          self->Close();  // must not wait for the reader that is running this very call
        });
    snoop->Open();
    ASSERT_TRUE(snoop->Active()) << snoop->LastError();
    ASSERT_TRUE(send_frame(kPeerInterface, arp_request(1)));
    ASSERT_TRUE(recorder.wait_for(arp_request(1)));
    EXPECT_TRUE(fakes::eventually([&] { return !snoop->Active(); }));

    // The ended reader is joined and a new one starts.
    snoop->set_OnCapture(recorder.handler());
    snoop->Open();
    ASSERT_TRUE(snoop->Active()) << snoop->LastError();
    ASSERT_TRUE(send_frame(kPeerInterface, arp_request(2)));
    EXPECT_TRUE(recorder.wait_for(arp_request(2)));
    snoop.reset();  // before the loop
  }
}

TEST_F(SnoopNetnsTest, FilterThatDoesNotCompileLeavesItClosed) {
  Recorder recorder;
  const auto snoop = make_snoop(kCaptureInterface, "arp and (", recorder);
  snoop->Open();
  EXPECT_FALSE(snoop->Active());
  EXPECT_THAT(snoop->LastError(), HasSubstr("syntax error"));

  // The failed handle was released: a good filter opens at once.
  snoop->set_Filter(kServiceFilter);
  snoop->Open();
  ASSERT_TRUE(snoop->Active()) << snoop->LastError();
  const Bytes request = arp_request();
  ASSERT_TRUE(send_frame(kPeerInterface, request));
  EXPECT_TRUE(recorder.wait_for(request));
}

TEST_F(SnoopNetnsTest, FilterGetsTheDevicesIpv4Netmask) {
  ScopedVeth veth("hwmask0", "hwmask1");
  ASSERT_TRUE(veth.ready());
  Recorder recorder;
  const auto snoop = make_snoop("hwmask0", "ip broadcast", recorder);

  // Without an IPv4 address the netmask is unknown, and pcap refuses "ip broadcast".
  snoop->Open();
  EXPECT_FALSE(snoop->Active());
  EXPECT_THAT(snoop->LastError(), HasSubstr("netmask not known"));

  // With 10.9.8.1/24, 10.9.8.255 is the broadcast address, whatever the MAC says.
  ASSERT_TRUE(run_ip("addr add 10.9.8.1/24 dev hwmask0"));
  snoop->Open();
  ASSERT_TRUE(snoop->Active()) << snoop->LastError();
  const Bytes to_host = ipv4_unicast(7);
  const Bytes to_broadcast = ipv4_unicast(255);
  ASSERT_TRUE(send_frame("hwmask1", to_host));
  ASSERT_TRUE(send_frame("hwmask1", to_broadcast));
  ASSERT_TRUE(recorder.wait_for(to_broadcast));
  EXPECT_TRUE(recorder.of(to_host).empty());
}

TEST_F(SnoopNetnsTest, DeviceThatIsDownDoesNotOpen) {
  ScopedVeth veth("hwdown0", "hwdown1", /*up=*/false);
  ASSERT_TRUE(veth.ready());
  Recorder recorder;
  const auto snoop = make_snoop("hwdown0", kServiceFilter, recorder);
  snoop->Open();
  EXPECT_FALSE(snoop->Active());
  EXPECT_THAT(snoop->LastError(), HasSubstr("not up"));
  EXPECT_EQ(snoop->OpenedSource(), "");
}

TEST_F(SnoopNetnsTest, CaptureResumesWhenTheDeviceComesBack) {
  std::optional<ScopedVeth> veth;
  veth.emplace("hwgone0", "hwgone1");
  ASSERT_TRUE(veth->ready());
  Recorder recorder;
  LogRecorder log;
  const auto snoop = make_snoop("hwgone0", kServiceFilter, recorder);
  snoop->set_OnLog(log.sink());
  snoop->Open();
  ASSERT_TRUE(snoop->Active()) << snoop->LastError();
  const Bytes before = arp_request(1);
  ASSERT_TRUE(send_frame("hwgone1", before));
  ASSERT_TRUE(recorder.wait_for(before));

  ASSERT_TRUE(run_ip("link del hwgone0"));
  ASSERT_TRUE(log.wait_for_count(1));
  // libpcap's own text for a device that went away.
  EXPECT_EQ(log.lines()[0], "Snoop Error: hwgone0: The interface disappeared");
  EXPECT_EQ(snoop->LastError(), "Snoop Error: pcap_next_ex return -1");
  EXPECT_TRUE(snoop->Active());

  // Back, but down: the device cannot be opened for a while, over more than one try.
  veth.reset();
  veth.emplace("hwgone0", "hwgone1", /*up=*/false);
  ASSERT_TRUE(veth->ready());
  std::this_thread::sleep_for(kAwayForSomeTries);
  EXPECT_EQ(log.lines().size(), 1u) << "a line per try";
  ASSERT_TRUE(run_ip("link set hwgone0 up") && run_ip("link set hwgone1 up"));
  ASSERT_TRUE(fakes::eventually([] { return is_running("hwgone0"); }));

  ASSERT_TRUE(log.wait_for_count(2));
  EXPECT_EQ(log.lines()[1], "capture resumed on hwgone0");
  const Bytes after = arp_request(2);
  ASSERT_TRUE(send_frame("hwgone1", after));
  EXPECT_TRUE(recorder.wait_for(after));
  // The counts of the first handle are kept.
  const auto statistics = snoop->Statistics();
  ASSERT_TRUE(statistics.has_value());
  EXPECT_GE(statistics->received, 2u);
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST_F(SnoopNetnsTest, CloseEndsAReaderWaitingForItsDevice) {
  std::optional<ScopedVeth> veth;
  veth.emplace("hwwait0", "hwwait1");
  ASSERT_TRUE(veth->ready());
  Recorder recorder;
  LogRecorder log;
  const auto snoop = make_snoop("hwwait0", kServiceFilter, recorder);
  snoop->set_OnLog(log.sink());
  snoop->Open();
  ASSERT_TRUE(snoop->Active()) << snoop->LastError();
  ASSERT_TRUE(run_ip("link del hwwait0"));
  ASSERT_TRUE(log.wait_for_count(1));

  // Returns once the reader has ended, long before the next try would have come.
  snoop->Close();
  EXPECT_FALSE(snoop->Active());
  EXPECT_EQ(snoop->Statistics(), std::nullopt);
}

TEST_F(SnoopNetnsTest, StatisticsCountTheFramesReceived) {
  for (const bool thread_safe : {false, true}) {
    SCOPED_TRACE(thread_safe ? "on the main loop" : "on the reader thread");
    LoopThread loop;
    Recorder recorder;
    auto snoop = make_snoop(kCaptureInterface, kServiceFilter, recorder, thread_safe, &loop.loop());
    EXPECT_EQ(snoop->Statistics(), std::nullopt);  // closed
    snoop->Open();
    ASSERT_TRUE(snoop->Active()) << snoop->LastError();

    constexpr int kSent = 40;
    for (int i = 0; i < kSent; ++i) {
      ASSERT_TRUE(send_frame(kPeerInterface, arp_request(static_cast<std::uint8_t>(i))));
    }
    ASSERT_TRUE(recorder.wait_for(arp_request(kSent - 1)));
    // The reader now blocks on an idle link and must be woken to answer.
    const auto statistics = snoop->Statistics();
    ASSERT_TRUE(statistics.has_value());
    EXPECT_GE(statistics->received, static_cast<std::uint64_t>(kSent));
    EXPECT_EQ(statistics->dropped, 0u);
    EXPECT_EQ(statistics->dropped_by_interface, 0u);

    // Capture goes on after the wake.
    const Bytes later = arp_request(200);
    ASSERT_TRUE(send_frame(kPeerInterface, later));
    EXPECT_TRUE(recorder.wait_for(later));
    snoop->Close();
    EXPECT_EQ(snoop->Statistics(), std::nullopt);
    snoop.reset();  // before the loop
  }
}

TEST_F(SnoopNetnsTest, CaptureBufferIsTheLargerOne) {
  Recorder recorder;
  const auto snoop = make_snoop(kCaptureInterface, kServiceFilter, recorder);
  const auto before = socket_mappings();
  snoop->Open();
  ASSERT_TRUE(snoop->Active()) << snoop->LastError();
  // libpcap maps the kernel's capture buffer into the process.
  std::vector<std::size_t> added;
  for (const auto& [name, bytes] : socket_mappings()) {
    if (!before.contains(name)) added.push_back(bytes);
  }
  ASSERT_EQ(added.size(), 1u);
  EXPECT_GE(added[0], static_cast<std::size_t>(kCaptureBufferBytes));
}

TEST_F(SnoopNetnsTest, OpenFailuresGiveThePcapOpenLiveTexts) {
  ScopedVeth veth("hwtext0", "hwtext1", /*up=*/false);
  ASSERT_TRUE(veth.ready());
  // What pcap_open_live says for each.
  const struct {
    const char* device;
    const char* error;
  } cases[] = {
      {"hwtext0", "hwtext0: That device is not up"},
      {"hwnone0", "hwnone0: No such device exists (No such device exists)"},
  };
  const PcapLibrary& library = PcapLibrary::bind();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.device);
    std::string error;
    const PcapHandle handle = library.open(c.device, 1600, 1, 100ms, error);
    EXPECT_FALSE(handle.is_open());
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace hw::capture
