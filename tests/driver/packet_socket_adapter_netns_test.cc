#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "driver/ndis5pkt.h"
#include "driver/packet_socket_adapter.h"
#include "driver/protocol.h"
#include "platform/unique_fd.h"
#include "tests/capture/netns.h"
#include "tests/fakes/eventually.h"

namespace hw::driver {
namespace {

using namespace std::chrono_literals;
using Frame = std::vector<std::uint8_t>;
using Mac = std::array<std::uint8_t, 6>;

constexpr Mac kOtherMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
constexpr Mac kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr Mac kMulticast = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};

std::string device(const std::string& interface) { return "\\Device\\" + interface; }

// How many memberships hold the interface promiscuous and all-multicast, as iproute2 shows
// them ("promiscuity 1 ... allmulti 0"); sysfs would show the namespace it was mounted in, not
// the test's.
std::pair<int, int> memberships(const std::string& interface) {
  const std::string command = "ip -d -o link show dev " + interface + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, -1};
  std::string text;
  std::array<char, 512> chunk{};
  while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) text += chunk.data();
  pclose(pipe);
  const auto count = [&](const std::string& name) {
    const auto at = text.find(" " + name + " ");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + name.size() + 2);
  };
  return {count("promiscuity"), count("allmulti")};
}

// Given to hwcap0 by the fixture.
constexpr Mac kCaptureMac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
Mac capture_mac() { return kCaptureMac; }

// A frame of a local experimental EtherType (0x88B5) whose payload starts with its sequence
// number, so that every frame of a test differs from the others.
Frame make_frame(const Mac& to, std::uint32_t sequence, std::size_t bytes = 60) {
  Frame frame(bytes);
  for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
  std::copy(to.begin(), to.end(), frame.begin());
  const Mac from = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  std::copy(from.begin(), from.end(), frame.begin() + 6);
  frame[12] = 0x88;
  frame[13] = 0xb5;
  if (frame.size() >= 18) wire::put32(&frame[14], sequence);
  return frame;
}

// A raw socket of the test's own on one interface: sends frames out of it and sees every frame
// that passes it, either way.
class RawSocket {
 public:
  explicit RawSocket(const std::string& interface)
      : fd_(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL))) {
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
    // Room for a few thousand frames, so that a witness keeps up with a burst.
    const int buffer_bytes = 32 * 1024 * 1024;
    ready_ = fd_.get() >= 0 &&
             setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer_bytes,
                        sizeof buffer_bytes) == 0 &&
             bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  bool ready() const { return ready_; }

  bool send(const Frame& frame) {
    return ::send(fd_.get(), frame.data(), frame.size(), 0) == static_cast<ssize_t>(frame.size());
  }
  // Whether exactly this frame passes within the deadline; other frames are skipped.
  bool sees(const Frame& wanted, std::chrono::milliseconds deadline = 10'000ms) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    Frame buffer(65536);
    while (std::chrono::steady_clock::now() < until) {
      pollfd fd{fd_.get(), POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) continue;
      const auto got = recv(fd_.get(), buffer.data(), buffer.size(), 0);
      if (got == static_cast<ssize_t>(wanted.size()) &&
          std::equal(wanted.begin(), wanted.end(), buffer.begin())) {
        return true;
      }
    }
    return false;
  }

 private:
  platform::UniqueFd fd_;
  bool ready_ = false;
};

// The protocol side: records every indicated frame's bytes and send completion. While holding,
// it keeps the packets it is lent, except those lent short of resources, which it copies and
// lets go at once, as the driver does.
class RecordingBinding final : public ProtocolBinding {
 public:
  void OpenAdapterComplete(NDIS_STATUS) override { ADD_FAILURE() << "the open never pends"; }
  void CloseAdapterComplete(NDIS_STATUS) override { ADD_FAILURE() << "the close never pends"; }
  void RequestComplete(NDIS_STATUS, std::uint32_t) override {
    ADD_FAILURE() << "requests never pend";
  }
  void SendComplete(std::uint64_t token, NDIS_STATUS status) override {
    std::scoped_lock lock(mutex_);
    sends_.emplace_back(token, status);
  }
  void TransferDataComplete(std::uint64_t, NDIS_STATUS, std::uint32_t) override {
    ADD_FAILURE() << "no transfer was asked for";
  }
  void ReceivePacket(std::unique_ptr<ReceivedPacket> packet) override {
    // A test holding the gate stalls the receive thread here, and the ring fills behind it.
    { const std::scoped_lock pass(gate); }
    Frame bytes(packet->total_length());
    bytes.resize(packet->copy_to(bytes));
    const bool first_buffer_whole = packet->first_buffer_length() == bytes.size();
    std::scoped_lock lock(mutex_);
    if (!first_buffer_whole) ++split_packets_;
    frames_.push_back(std::move(bytes));
    if (packet->resources()) {
      ++short_of_resources_;
    } else if (hold_) {
      held_.push_back(std::move(packet));
    }
  }
  NDIS_STATUS Receive(std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                      std::uint32_t) override {
    ADD_FAILURE() << "every frame comes as a whole packet";
    return NDIS_STATUS_FAILURE;
  }
  void ReceiveComplete() override {
    std::scoped_lock lock(mutex_);
    completed_at_ = frames_.size();
  }

  void set_hold(bool hold) {
    std::scoped_lock lock(mutex_);
    hold_ = hold;
  }
  std::vector<std::unique_ptr<ReceivedPacket>> take_held() {
    std::scoped_lock lock(mutex_);
    return std::exchange(held_, {});
  }
  bool saw(const Frame& frame) {
    std::scoped_lock lock(mutex_);
    return std::find(frames_.begin(), frames_.end(), frame) != frames_.end();
  }
  std::vector<Frame> frames() {
    std::scoped_lock lock(mutex_);
    return frames_;
  }
  std::size_t frame_count() {
    std::scoped_lock lock(mutex_);
    return frames_.size();
  }
  // The frames indicated before the latest ReceiveComplete.
  std::size_t completed_count() {
    std::scoped_lock lock(mutex_);
    return completed_at_;
  }
  int short_of_resources() {
    std::scoped_lock lock(mutex_);
    return short_of_resources_;
  }
  int split_packets() {
    std::scoped_lock lock(mutex_);
    return split_packets_;
  }
  std::vector<std::pair<std::uint64_t, NDIS_STATUS>> sends() {
    std::scoped_lock lock(mutex_);
    return sends_;
  }

  std::mutex gate;

 private:
  // Guards every member below.
  std::mutex mutex_;
  bool hold_ = false;
  std::vector<Frame> frames_;
  std::vector<std::unique_ptr<ReceivedPacket>> held_;
  std::vector<std::pair<std::uint64_t, NDIS_STATUS>> sends_;
  int short_of_resources_ = 0;
  int split_packets_ = 0;
  std::size_t completed_at_ = 0;
};

class PacketSocketAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!capture::netns_unavailable().empty()) GTEST_SKIP() << capture::netns_unavailable();
    ASSERT_TRUE(witness_.ready());
    ASSERT_TRUE(peer_.ready());
    ASSERT_TRUE(capture::run_ip(std::string("link set dev ") + capture::kCaptureInterface +
                                " address 02:11:22:33:44:55"));
    ASSERT_EQ(layer_->OpenAdapter(device(capture::kCaptureInterface), binding_, adapter_),
              NDIS_STATUS_SUCCESS);
    ASSERT_NE(adapter_, nullptr);
  }

  NDIS_STATUS query(std::uint32_t oid, std::span<std::uint8_t> buffer, std::uint32_t& bytes) {
    return adapter_->Request(RequestType::kQuery, oid, buffer, bytes);
  }
  std::uint32_t query32(std::uint32_t oid) {
    std::array<std::uint8_t, 4> value{};
    std::uint32_t bytes = 0;
    EXPECT_EQ(query(oid, value, bytes), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(bytes, 4u);
    return wire::get32(value.data());
  }
  NDIS_STATUS set_filter(std::uint32_t filter) {
    std::array<std::uint8_t, 4> value{};
    wire::put32(value.data(), filter);
    std::uint32_t bytes = 0;
    const NDIS_STATUS status =
        adapter_->Request(RequestType::kSet, OID_GEN_CURRENT_PACKET_FILTER, value, bytes);
    if (status == NDIS_STATUS_SUCCESS) {
      EXPECT_EQ(bytes, 4u);
    }
    return status;
  }
  // The frames the ring had no room for, as the adapter counts them.
  std::uint64_t missed() {
    std::array<std::uint8_t, 8> count{};
    std::uint32_t bytes = 0;
    EXPECT_EQ(query(OID_GEN_RCV_NO_BUFFER, count, bytes), NDIS_STATUS_SUCCESS);
    return wire::get64(count.data());
  }
  // Sends frames from the peer in batches and waits for each batch to be indicated (or, with
  // count_missed, counted as missed), so that the veth's backlog never overflows.
  void inject_and_wait(const Mac& to, std::uint32_t first, std::uint32_t count, std::size_t bytes,
                       bool count_missed = false) {
    constexpr std::uint32_t kBatch = 256;
    for (std::uint32_t sent = 0; sent < count;) {
      const std::size_t before = binding_.frame_count() + (count_missed ? missed() : 0);
      const std::uint32_t batch = std::min(kBatch, count - sent);
      for (std::uint32_t i = 0; i < batch; ++i) {
        ASSERT_TRUE(peer_.send(make_frame(to, first + sent + i, bytes)));
      }
      sent += batch;
      ASSERT_TRUE(fakes::eventually([&] {
        return binding_.frame_count() + (count_missed ? missed() : 0) >= before + batch;
      })) << "frames "
          << first + sent - batch << " to " << first + sent << " did not all arrive";
    }
  }

  // Opened before the adapter, so that the kernel hands it each frame after the adapter's
  // socket: once it has a frame, the adapter's socket has judged it.
  RawSocket witness_{capture::kCaptureInterface};
  RawSocket peer_{capture::kPeerInterface};
  std::unique_ptr<AdapterLayer> layer_ = make_packet_socket_layer();
  RecordingBinding binding_;
  std::unique_ptr<Adapter> adapter_;
  std::uint32_t sequence_ = 1;
};

TEST_F(PacketSocketAdapterTest, QueriesMatchTheInterface) {
  std::array<std::uint8_t, 6> address{};
  std::uint32_t bytes = 0;
  ASSERT_EQ(query(OID_802_3_CURRENT_ADDRESS, address, bytes), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(bytes, 6u);
  EXPECT_EQ(address, capture_mac());

  // Set here, then read back through the adapter.
  const std::string interface = capture::kCaptureInterface;
  ASSERT_TRUE(capture::run_ip("link set dev " + interface + " mtu 1400"));
  EXPECT_EQ(query32(OID_GEN_MAXIMUM_FRAME_SIZE), 1400u);
  EXPECT_EQ(query32(OID_GEN_MAXIMUM_TOTAL_SIZE), 1414u);
  ASSERT_TRUE(capture::run_ip("link set dev " + interface + " mtu 1500"));
  EXPECT_EQ(query32(OID_GEN_MAXIMUM_FRAME_SIZE), 1500u);
  EXPECT_EQ(query32(OID_GEN_MAXIMUM_TOTAL_SIZE), 1514u);
  ASSERT_TRUE(capture::is_running(interface));
  EXPECT_EQ(query32(OID_GEN_MEDIA_CONNECT_STATUS), 0u);   // connected
  EXPECT_EQ(query32(OID_GEN_CURRENT_PACKET_FILTER), 0u);  // a new binding receives nothing
}

TEST(PacketSocketAdapterDisconnected, ReportsNoCarrier) {
  if (!capture::netns_unavailable().empty()) GTEST_SKIP() << capture::netns_unavailable();
  // The peer end down: this end is up without carrier.
  capture::ScopedVeth veth("hwdown0", "hwdown1", false);
  ASSERT_TRUE(veth.ready());
  ASSERT_TRUE(capture::run_ip("link set hwdown0 up"));
  RecordingBinding binding;
  std::unique_ptr<Adapter> adapter;
  ASSERT_EQ(make_packet_socket_layer()->OpenAdapter(device("hwdown0"), binding, adapter),
            NDIS_STATUS_SUCCESS);
  std::array<std::uint8_t, 4> value{};
  std::uint32_t bytes = 0;
  ASSERT_EQ(adapter->Request(RequestType::kQuery, OID_GEN_MEDIA_CONNECT_STATUS, value, bytes),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(wire::get32(value.data()), 1u);  // disconnected
}

TEST_F(PacketSocketAdapterTest, AnswersShortBuffersAndUnknownObjects) {
  struct Case {
    const char* name;
    RequestType type;
    std::uint32_t oid;
    std::size_t buffer_bytes;
    NDIS_STATUS status;
    std::uint32_t bytes;
  };
  constexpr std::uint32_t kSupportedList = 0x00010101;  // OID_GEN_SUPPORTED_LIST
  const Case cases[] = {
      {"address in 5 bytes", RequestType::kQuery, OID_802_3_CURRENT_ADDRESS, 5,
       NDIS_STATUS_BUFFER_TOO_SHORT, 6},
      {"total size in 3 bytes", RequestType::kQuery, OID_GEN_MAXIMUM_TOTAL_SIZE, 3,
       NDIS_STATUS_BUFFER_TOO_SHORT, 4},
      {"frame size in 0 bytes", RequestType::kQuery, OID_GEN_MAXIMUM_FRAME_SIZE, 0,
       NDIS_STATUS_BUFFER_TOO_SHORT, 4},
      {"connect status in 2 bytes", RequestType::kQuery, OID_GEN_MEDIA_CONNECT_STATUS, 2,
       NDIS_STATUS_BUFFER_TOO_SHORT, 4},
      {"filter query in 1 byte", RequestType::kQuery, OID_GEN_CURRENT_PACKET_FILTER, 1,
       NDIS_STATUS_BUFFER_TOO_SHORT, 4},
      {"filter set from 3 bytes", RequestType::kSet, OID_GEN_CURRENT_PACKET_FILTER, 3,
       NDIS_STATUS_BUFFER_TOO_SHORT, 4},
      {"unknown query", RequestType::kQuery, kSupportedList, 64, NDIS_STATUS_NOT_SUPPORTED, 0},
      {"set of a read-only object", RequestType::kSet, OID_GEN_MAXIMUM_FRAME_SIZE, 4,
       NDIS_STATUS_NOT_SUPPORTED, 0},
      {"address in 8 bytes", RequestType::kQuery, OID_802_3_CURRENT_ADDRESS, 8, NDIS_STATUS_SUCCESS,
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> buffer(c.buffer_bytes);
    std::uint32_t bytes = 99;
    EXPECT_EQ(adapter_->Request(c.type, c.oid, buffer, bytes), c.status);
    EXPECT_EQ(bytes, c.bytes);
  }
  // Bits the adapter has no meaning for (source routing, 0x10) are refused and change nothing.
  ASSERT_EQ(set_filter(NDIS_PACKET_TYPE_DIRECTED), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(set_filter(NDIS_PACKET_TYPE_DIRECTED | 0x10), NDIS_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(query32(OID_GEN_CURRENT_PACKET_FILTER), NDIS_PACKET_TYPE_DIRECTED);

  std::array<std::uint8_t, 16> out{};
  std::uint32_t bytes = 99;
  EXPECT_EQ(adapter_->TransferData(0, out, bytes, 1), NDIS_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(bytes, 0u);
}

TEST_F(PacketSocketAdapterTest, FilterDecidesWhichFramesArrive) {
  enum class From { kPeer, kThisHost };
  struct Case {
    const char* name;
    std::uint32_t filter;
    Mac to;
    From from;
    bool arrives;
  };
  const Mac own = capture_mac();
  const Case cases[] = {
      {"nothing: to us", 0, own, From::kPeer, false},
      {"nothing: broadcast", 0, kBroadcast, From::kPeer, false},
      {"directed: to us", NDIS_PACKET_TYPE_DIRECTED, own, From::kPeer, true},
      {"directed: to another", NDIS_PACKET_TYPE_DIRECTED, kOtherMac, From::kPeer, false},
      {"directed: broadcast", NDIS_PACKET_TYPE_DIRECTED, kBroadcast, From::kPeer, false},
      {"directed: multicast", NDIS_PACKET_TYPE_DIRECTED, kMulticast, From::kPeer, false},
      {"directed: sent by this host", NDIS_PACKET_TYPE_DIRECTED, kOtherMac, From::kThisHost, false},
      {"broadcast: broadcast", NDIS_PACKET_TYPE_BROADCAST, kBroadcast, From::kPeer, true},
      {"broadcast: to us", NDIS_PACKET_TYPE_BROADCAST, own, From::kPeer, false},
      {"multicast: multicast", NDIS_PACKET_TYPE_MULTICAST, kMulticast, From::kPeer, true},
      {"multicast: broadcast", NDIS_PACKET_TYPE_MULTICAST, kBroadcast, From::kPeer, false},
      {"all multicast: multicast", NDIS_PACKET_TYPE_ALL_MULTICAST, kMulticast, From::kPeer, true},
      {"all multicast: to us", NDIS_PACKET_TYPE_ALL_MULTICAST, own, From::kPeer, false},
      {"promiscuous: to us", NDIS_PACKET_TYPE_PROMISCUOUS, own, From::kPeer, true},
      {"promiscuous: to another", NDIS_PACKET_TYPE_PROMISCUOUS, kOtherMac, From::kPeer, true},
      {"promiscuous: sent by this host", NDIS_PACKET_TYPE_PROMISCUOUS, kOtherMac, From::kThisHost,
       true},
      {"all local: to us", NDIS_PACKET_TYPE_ALL_LOCAL, own, From::kPeer, true},
      {"all local: broadcast", NDIS_PACKET_TYPE_ALL_LOCAL, kBroadcast, From::kPeer, true},
      {"all local: multicast", NDIS_PACKET_TYPE_ALL_LOCAL, kMulticast, From::kPeer, true},
      {"all local: to another", NDIS_PACKET_TYPE_ALL_LOCAL, kOtherMac, From::kPeer, false},
      {"all local: sent by this host", NDIS_PACKET_TYPE_ALL_LOCAL, kOtherMac, From::kThisHost,
       true},
  };
  RawSocket this_host(capture::kCaptureInterface);
  ASSERT_TRUE(this_host.ready());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(set_filter(c.filter), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(query32(OID_GEN_CURRENT_PACKET_FILTER), c.filter);
    const Frame probe = make_frame(c.to, sequence_++);
    ASSERT_TRUE(c.from == From::kPeer ? peer_.send(probe) : this_host.send(probe));
    ASSERT_TRUE(witness_.sees(probe));
    // Frames are indicated in the order they came: once a later frame that every filter below
    // takes has arrived, the probe has been indicated or never will be.
    ASSERT_EQ(set_filter(NDIS_PACKET_TYPE_PROMISCUOUS), NDIS_STATUS_SUCCESS);
    const Frame marker = make_frame(kOtherMac, sequence_++);
    ASSERT_TRUE(peer_.send(marker));
    ASSERT_TRUE(fakes::eventually([&] { return binding_.saw(marker); }));
    EXPECT_EQ(binding_.saw(probe), c.arrives);
  }
}

TEST_F(PacketSocketAdapterTest, FilterHoldsTheInterfaceMemberships) {
  const std::string interface = capture::kCaptureInterface;
  using Counts = std::pair<int, int>;  // promiscuity, allmulti
  ASSERT_EQ(memberships(interface), Counts(0, 0));

  ASSERT_EQ(set_filter(NDIS_PACKET_TYPE_PROMISCUOUS | NDIS_PACKET_TYPE_DIRECTED),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(memberships(interface), Counts(1, 0));
  ASSERT_EQ(set_filter(NDIS_PACKET_TYPE_ALL_MULTICAST), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(memberships(interface), Counts(0, 1));
  ASSERT_EQ(set_filter(NDIS_PACKET_TYPE_ALL_MULTICAST | NDIS_PACKET_TYPE_PROMISCUOUS),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(memberships(interface), Counts(1, 1));
  ASSERT_EQ(set_filter(NDIS_PACKET_TYPE_DIRECTED), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(memberships(interface), Counts(0, 0));

  // Close gives them up even while a packet still holds the ring (and with it the socket).
  ASSERT_EQ(set_filter(NDIS_PACKET_TYPE_ALL_MULTICAST | NDIS_PACKET_TYPE_PROMISCUOUS),
            NDIS_STATUS_SUCCESS);
  binding_.set_hold(true);
  const Frame frame = make_frame(kOtherMac, sequence_++);
  ASSERT_TRUE(peer_.send(frame));
  ASSERT_TRUE(fakes::eventually([&] { return binding_.saw(frame); }));
  auto held = binding_.take_held();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(adapter_->Close(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(memberships(interface), Counts(0, 0));
}

TEST_F(PacketSocketAdapterTest, InjectedFramesArriveByteForByte) {
  ASSERT_EQ(set_filter(NDIS_PACKET_TYPE_PROMISCUOUS), NDIS_STATUS_SUCCESS);
  Frame tagged = make_frame(kOtherMac, sequence_++, 64);
  // An 802.1Q tag, VLAN 5, priority 3: the kernel takes it off on receipt.
  const std::array<std::uint8_t, 4> tag = {0x81, 0x00, 0x60, 0x05};
  tagged.insert(tagged.begin() + 12, tag.begin(), tag.end());
  const std::vector<Frame> frames = {
      make_frame(kOtherMac, sequence_++, 60),    // the shortest Ethernet frame
      make_frame(kOtherMac, sequence_++, 61),    // an odd length
      make_frame(kOtherMac, sequence_++, 1514),  // the longest at MTU 1500
      make_frame(kBroadcast, sequence_++, 14),   // a header and nothing more, as sent
      tagged,
  };
  for (const Frame& frame : frames)
    ASSERT_TRUE(capture::send_frame(capture::kPeerInterface, frame));
  ASSERT_TRUE(fakes::eventually([&] { return binding_.frame_count() >= frames.size(); }));
  EXPECT_EQ(binding_.frames(), frames);
  EXPECT_EQ(binding_.split_packets(), 0);
  // The block that carried the last frame was ended: nothing waits on a batch left open.
  EXPECT_TRUE(fakes::eventually([&] { return binding_.completed_count() == frames.size(); }));
}

TEST_F(PacketSocketAdapterTest, SendsTheFrameAsGiven) {
  const Frame frame = make_frame(kOtherMac, sequence_++, 100);
  adapter_->Send(frame, 42);
  const auto sends = binding_.sends();
  ASSERT_EQ(sends.size(), 1u);  // completed within the call
  EXPECT_EQ(sends[0], std::make_pair(std::uint64_t{42}, NDIS_STATUS_SUCCESS));
  EXPECT_TRUE(peer_.sees(frame));

  // Longer than the interface's MTU allows.
  adapter_->Send(make_frame(kOtherMac, sequence_++, 9000), 43);
  ASSERT_EQ(binding_.sends().size(), 2u);
  EXPECT_EQ(binding_.sends()[1], std::make_pair(std::uint64_t{43}, NDIS_STATUS_FAILURE));
}

// A reader that never gives its packets back (a stalled client) must not stop the ring: the
// kernel fills blocks in order, so the adapter moves held packets out of the blocks it needs
// next. Over two rings' worth of full-size frames arrive, none missed, and every held packet
// still reads its own frame.
TEST_F(PacketSocketAdapterTest, HeldPacketsNeverStopTheRing) {
  ASSERT_EQ(set_filter(NDIS_PACKET_TYPE_DIRECTED), NDIS_STATUS_SUCCESS);
  binding_.set_hold(true);
  const Mac own = capture_mac();
  constexpr std::size_t kBytes = 1514;
  // The 8 MiB ring holds some 5 000 of them: pinned, it would miss most of the rest.
  constexpr std::uint32_t kSent = 12'000;
  inject_and_wait(own, 0, kSent, kBytes, /*count_missed=*/true);
  if (HasFatalFailure()) return;

  // A receive thread the machine holds back for longer than the kernel takes to retire the
  // free blocks ahead of it (4 ms each) may still miss a frame now and then; each is counted.
  const std::uint64_t missed_frames = missed();
  EXPECT_LE(missed_frames, kSent / 100);
  auto frames = binding_.frames();
  ASSERT_EQ(frames.size() + missed_frames, kSent);
  for (std::size_t i = 1; i < frames.size(); ++i) {
    ASSERT_LT(wire::get32(&frames[i - 1][14]), wire::get32(&frames[i][14])) << i;
  }

  auto held = binding_.take_held();
  EXPECT_EQ(held.size() + static_cast<std::size_t>(binding_.short_of_resources()), frames.size());
  Frame now(kBytes);
  for (const auto& packet : held) {
    ASSERT_EQ(packet->copy_to(now), kBytes);
    ASSERT_EQ(now, make_frame(own, wire::get32(&now[14]), kBytes));
  }
  ASSERT_FALSE(held.empty());
  ASSERT_EQ(held.front()->copy_to(now), kBytes);
  EXPECT_EQ(now, frames.front());
  held.clear();
}

TEST_F(PacketSocketAdapterTest, PacketsHeldAtCloseStayReadable) {
  ASSERT_EQ(set_filter(NDIS_PACKET_TYPE_PROMISCUOUS), NDIS_STATUS_SUCCESS);
  binding_.set_hold(true);
  std::vector<Frame> sent;
  for (int i = 0; i < 50; ++i) {
    sent.push_back(make_frame(kOtherMac, sequence_++, 60 + i));
    ASSERT_TRUE(peer_.send(sent.back()));
  }
  ASSERT_TRUE(fakes::eventually([&] { return binding_.frame_count() == sent.size(); }));
  auto held = binding_.take_held();
  ASSERT_EQ(held.size(), sent.size());

  EXPECT_EQ(adapter_->Close(), NDIS_STATUS_SUCCESS);
  // Nothing is indicated once Close has returned, though frames still reach the interface.
  const Frame late = make_frame(kOtherMac, sequence_++);
  ASSERT_TRUE(peer_.send(late));
  ASSERT_TRUE(witness_.sees(late));
  EXPECT_EQ(binding_.frame_count(), sent.size());
  // Requests and sends after Close fail instead of touching a closed socket.
  std::array<std::uint8_t, 4> value{};
  std::uint32_t bytes = 0;
  EXPECT_EQ(adapter_->Request(RequestType::kQuery, OID_GEN_MAXIMUM_FRAME_SIZE, value, bytes),
            NDIS_STATUS_ADAPTER_NOT_READY);
  adapter_->Send(late, 7);
  EXPECT_EQ(binding_.sends().back(), std::make_pair(std::uint64_t{7}, NDIS_STATUS_FAILURE));

  // The adapter itself may go first; the packets keep the ring.
  adapter_.reset();
  layer_.reset();
  for (std::size_t i = 0; i < held.size(); ++i) {
    Frame now(held[i]->total_length());
    ASSERT_EQ(held[i]->copy_to(now), sent[i].size());
    EXPECT_EQ(now, sent[i]);
  }
  held.clear();
}

TEST_F(PacketSocketAdapterTest, CountsTheFramesTheRingHadNoRoomFor) {
  ASSERT_EQ(set_filter(NDIS_PACKET_TYPE_DIRECTED), NDIS_STATUS_SUCCESS);
  const auto missed = [&] {
    std::array<std::uint8_t, 8> value{};
    std::uint32_t bytes = 0;
    EXPECT_EQ(query(OID_GEN_RCV_NO_BUFFER, value, bytes), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(bytes, 8u);
    return wire::get64(value.data());
  };
  EXPECT_EQ(missed(), 0u);

  // The receive thread stalls on the first frame; the 8 MiB ring holds some 5 000 full-size
  // frames, so 8 000 overflow it.
  constexpr std::uint32_t kSent = 8000;
  constexpr std::size_t kBytes = 1514;
  const Mac own = capture_mac();
  {
    std::unique_lock stalled(binding_.gate);
    for (std::uint32_t i = 0; i < kSent; ++i) {
      ASSERT_TRUE(peer_.send(make_frame(own, i, kBytes)));
      // In batches, so that the veth's backlog never overflows.
      if ((i + 1) % 256 == 0 || i + 1 == kSent) {
        ASSERT_TRUE(witness_.sees(make_frame(own, i, kBytes))) << i;
      }
    }
  }
  ASSERT_TRUE(fakes::eventually([&] { return binding_.frame_count() + missed() == kSent; }))
      << binding_.frame_count() << " indicated, " << missed() << " missed";
  const std::uint64_t lost = missed();
  EXPECT_GT(lost, 0u);
  // The kernel's counters reset when read; the adapter's count does not.
  EXPECT_EQ(missed(), lost);

  std::array<std::uint8_t, 4> low{};
  std::uint32_t bytes = 0;
  EXPECT_EQ(query(OID_GEN_RCV_NO_BUFFER, low, bytes), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(wire::get32(low.data()), lost);
}

// A control request to the driver, which the real adapter answers before it returns: the status
// and the output.
std::pair<NTSTATUS, Frame> device_control(Driver& driver, FileObject& file, std::uint32_t code,
                                          const Frame& input, std::uint32_t output_length) {
  std::pair<NTSTATUS, Frame> reply{STATUS_PENDING, {}};
  driver.DeviceControl(file, code, input, output_length,
                       [&](NTSTATUS status, std::span<const std::uint8_t> output) {
                         reply = {status, Frame(output.begin(), output.end())};
                       });
  return reply;
}

// The driver over the real adapter, its binding's queue never read: frames past the queue's
// bound are dropped, and every frame sent counts as received.
TEST(PacketDriverOnTheRealAdapter, CountsFramesAnUnreadQueueDrops) {
  if (!capture::netns_unavailable().empty()) GTEST_SKIP() << capture::netns_unavailable();
  RawSocket peer(capture::kPeerInterface);
  ASSERT_TRUE(peer.ready());
  const auto layer = make_packet_socket_layer();
  DriverOptions options;
  options.max_queued_frames = 100;
  Driver driver(
      *layer, [](std::string_view) {}, options);
  const auto file = driver.Create();
  const auto control = [&](std::uint32_t code, const Frame& input, std::uint32_t output_length) {
    return device_control(driver, *file, code, input, output_length);
  };
  const std::string name = device(capture::kCaptureInterface);
  Frame bind_input(name.begin(), name.end());
  bind_input.push_back(0);
  ASSERT_EQ(control(IOCTL_NDIS5PKT_BIND, bind_input, 0).first, STATUS_SUCCESS);
  Frame filter(8);
  wire::put32(&filter[0], OID_GEN_CURRENT_PACKET_FILTER);
  wire::put32(&filter[4], NDIS_PACKET_TYPE_PROMISCUOUS);
  ASSERT_EQ(control(IOCTL_NDIS5PKT_SET_OID, filter, 0).first, STATUS_SUCCESS);

  constexpr std::uint64_t kSent = 250;
  for (std::uint32_t i = 0; i < kSent; ++i) ASSERT_TRUE(peer.send(make_frame(kOtherMac, i)));
  std::pair<std::uint64_t, std::uint64_t> counts;
  const bool all_counted = fakes::eventually([&] {
    const auto [status, output] = control(IOCTL_NDIS5PKT_GET_STATISTICS, {}, 16);
    if (status != STATUS_SUCCESS || output.size() != 16) return false;
    counts = {wire::get64(&output[0]), wire::get64(&output[8])};
    return counts.first >= kSent;
  });
  ASSERT_TRUE(all_counted) << counts.first << " received";
  EXPECT_EQ(counts, std::make_pair(kSent, kSent - 100));
  driver.Cleanup(*file);
  driver.Close(*file);
}

// The driver over the real adapter with a receive program that takes ARP only: the kernel
// drops the rest before the driver sees or counts them, a program the kernel refuses leaves
// the one in place, and the packet filter still applies ahead of the program.
TEST(PacketDriverOnTheRealAdapter, ReceiveProgramLetsOnlyItsFramesThrough) {
  if (!capture::netns_unavailable().empty()) GTEST_SKIP() << capture::netns_unavailable();
  RawSocket peer(capture::kPeerInterface);
  RawSocket witness(capture::kCaptureInterface);
  ASSERT_TRUE(peer.ready() && witness.ready());
  const auto layer = make_packet_socket_layer();
  Driver driver(*layer, [](std::string_view) {});
  const auto file = driver.Create();
  const auto control = [&](std::uint32_t code, const Frame& input, std::uint32_t output_length) {
    return device_control(driver, *file, code, input, output_length);
  };
  const auto set_packet_filter = [&](std::uint32_t bits) {
    Frame input(8);
    wire::put32(&input[0], OID_GEN_CURRENT_PACKET_FILTER);
    wire::put32(&input[4], bits);
    return control(IOCTL_NDIS5PKT_SET_OID, input, 0).first;
  };
  const auto set_program = [&](const std::vector<BpfInstruction>& program) {
    return control(IOCTL_NDIS5PKT_SET_PROGRAM, encode_program(program), 0).first;
  };
  // Every frame the driver indicated since the last call, in order.
  const auto indicated = [&] {
    std::vector<Frame> frames;
    const auto [status, output] = control(IOCTL_NDIS5PKT_READ, {}, 65536);
    EXPECT_EQ(status, STATUS_SUCCESS);
    for (std::size_t at = 0; at + 4 <= output.size();) {
      const std::uint32_t length = wire::get32(&output[at]);
      frames.emplace_back(output.begin() + at + 4, output.begin() + at + 4 + length);
      at += 4 + length;
    }
    return frames;
  };
  const auto typed = [](const Mac& to, std::uint16_t type, std::uint32_t sequence) {
    Frame frame = make_frame(to, sequence);
    frame[12] = static_cast<std::uint8_t>(type >> 8);
    frame[13] = static_cast<std::uint8_t>(type);
    return frame;
  };
  // Sends the frames, then waits until the witness has seen the last: the driver's socket has
  // judged every one by then.
  const auto send_all = [&](const std::vector<Frame>& frames) {
    for (const Frame& f : frames) ASSERT_TRUE(peer.send(f));
    ASSERT_TRUE(witness.sees(frames.back()));
  };

  const std::string name = device(capture::kCaptureInterface);
  Frame bind_input(name.begin(), name.end());
  bind_input.push_back(0);
  ASSERT_EQ(control(IOCTL_NDIS5PKT_BIND, bind_input, 0).first, STATUS_SUCCESS);
  ASSERT_EQ(set_packet_filter(NDIS_PACKET_TYPE_PROMISCUOUS), STATUS_SUCCESS);
  constexpr std::uint16_t kArp = 0x0806;
  constexpr std::uint16_t kIpv4 = 0x0800;
  const std::vector<BpfInstruction> arp_only = {
      {.code = BPF_LD | BPF_H | BPF_ABS, .k = 12},
      {.code = BPF_JMP | BPF_JEQ | BPF_K, .jt = 0, .jf = 1, .k = kArp},
      {.code = BPF_RET | BPF_K, .k = 0xFFFF},
      {.code = BPF_RET | BPF_K, .k = 0},
  };
  ASSERT_EQ(set_program(arp_only), STATUS_SUCCESS);

  // The frames received, as the statistics count them, once at least `least` are.
  const auto received_once = [&](std::uint64_t least) {
    std::uint64_t received = 0;
    EXPECT_TRUE(fakes::eventually([&] {
      const Frame counts = control(IOCTL_NDIS5PKT_GET_STATISTICS, {}, 16).second;
      received = counts.size() == 16 ? wire::get64(&counts[0]) : 0;
      return received >= least;
    }));
    return received;
  };

  std::uint32_t sequence = 1;
  const Frame arp = typed(kBroadcast, kArp, sequence++);
  const Frame arp_to_another = typed(kOtherMac, kArp, sequence++);
  send_all({typed(kOtherMac, kIpv4, sequence++), arp, typed(kBroadcast, kIpv4, sequence++),
            typed(kMulticast, kIpv4, sequence++), arp_to_another});
  // The frames the program dropped were never received, as the statistics count.
  EXPECT_EQ(received_once(2), 2u);
  EXPECT_EQ(indicated(), (std::vector<Frame>{arp, arp_to_another}));

  struct Refused {
    const char* why;
    std::vector<std::uint8_t> input;
    NTSTATUS status;
  };
  std::vector<BpfInstruction> too_long(kMaxProgramInstructions + 1,
                                       {.code = BPF_LD | BPF_H | BPF_ABS, .k = 12});
  too_long.back() = {.code = BPF_RET | BPF_K, .k = 0xFFFF};
  const Refused refused[] = {
      {"a jump past the end",
       encode_program(std::vector<BpfInstruction>{
           {.code = BPF_JMP | BPF_JA, .k = 5},
           {.code = BPF_RET | BPF_K, .k = 0xFFFF},
       }),
       STATUS_INVALID_PARAMETER},
      {"no return at the end",
       encode_program(std::vector<BpfInstruction>{{.code = BPF_LD | BPF_H | BPF_ABS, .k = 12}}),
       STATUS_INVALID_PARAMETER},
      {"too long", encode_program(too_long), STATUS_INVALID_BUFFER_SIZE},
      {"empty", {}, STATUS_INVALID_BUFFER_SIZE},
      {"half an instruction", {0x06, 0, 0, 0}, STATUS_INVALID_BUFFER_SIZE},
  };
  std::uint64_t expected = 2;
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(control(IOCTL_NDIS5PKT_SET_PROGRAM, r.input, 0).first, r.status);
    // The ARP-only program still decides.
    const Frame next_arp = typed(kBroadcast, kArp, sequence++);
    send_all({typed(kOtherMac, kIpv4, sequence++), next_arp});
    EXPECT_EQ(received_once(++expected), expected);
    EXPECT_EQ(indicated(), (std::vector<Frame>{next_arp}));
  }

  // The packet filter comes first: without promiscuous mode, ARP to another station is not
  // received, though the program would take it.
  ASSERT_EQ(set_packet_filter(NDIS_PACKET_TYPE_BROADCAST | NDIS_PACKET_TYPE_DIRECTED),
            STATUS_SUCCESS);
  const Frame last_arp = typed(kBroadcast, kArp, sequence++);
  send_all({typed(kOtherMac, kArp, sequence++), typed(kBroadcast, kIpv4, sequence++), last_arp});
  EXPECT_EQ(received_once(++expected), expected);
  EXPECT_EQ(indicated(), (std::vector<Frame>{last_arp}));
  driver.Cleanup(*file);
  driver.Close(*file);
}

TEST(PacketSocketLayer, OpensOnlyExistingEthernetInterfaces) {
  if (!capture::netns_unavailable().empty()) GTEST_SKIP() << capture::netns_unavailable();
  const char* const names[] = {
      "\\Device\\hwnosuch0",          // no such interface
      "hwcap0",                       // no "\Device\"
      "\\DEVICE\\hwcap0",             // the prefix is exact
      "\\Device\\",                   // no name
      "\\Device\\lo",                 // loopback: not Ethernet
      "\\Device\\hwcap0xxxxxxxxxxxx"  // longer than any interface name
  };
  const auto layer = make_packet_socket_layer();
  for (const char* name : names) {
    SCOPED_TRACE(name);
    RecordingBinding binding;
    std::unique_ptr<Adapter> adapter;
    EXPECT_EQ(layer->OpenAdapter(name, binding, adapter), NDIS_STATUS_ADAPTER_NOT_FOUND);
    EXPECT_EQ(adapter, nullptr);
  }
}

}  // namespace
}  // namespace hw::driver
