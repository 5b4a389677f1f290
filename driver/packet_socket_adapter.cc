#include "driver/packet_socket_adapter.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "driver/protocol.h"

namespace hw::driver {
namespace {

constexpr std::string_view kDevicePrefix = "\\Device\\";
constexpr std::size_t kEthernetHeaderBytes = 14;
constexpr std::size_t kAddressBytes = 6;

// 32 blocks of 256 KiB, 8 MiB per open adapter: a block holds some 1 800 minimum-size frames or
// 170 full-size ones, so a burst costs one wake-up per block, and the protocol may hold a few
// thousand frames queued before the ring runs short.
constexpr unsigned kBlockBytes = 256 * 1024;
constexpr unsigned kBlockCount = 32;
// Only the ring's bookkeeping uses it: TPACKET_V3 packs frames of any size into a block.
constexpr unsigned kFrameBytes = 2048;
// A block is handed over when full or after this long, whichever comes first. Each hand-over
// wakes the helper, its reader and the service, so at a trickle of frames this sets the cost:
// as long as the libpcap capture's read time-out, which plays the same part there.
constexpr unsigned kRetireMs = 100;
// Fewer free blocks than this and the protocol is asked to copy and give back at once.
constexpr int kShortOfBlocks = kBlockCount / 4;

constexpr std::uint32_t kKnownFilterBits =
    NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_ALL_MULTICAST |
    NDIS_PACKET_TYPE_BROADCAST | NDIS_PACKET_TYPE_PROMISCUOUS | NDIS_PACKET_TYPE_ALL_LOCAL;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class RingPacket;

// The packets lent out of one block, linked through the packets themselves, and the mutex that
// guards the list and every listed packet's bytes (an eviction moves them).
struct BlockPackets {
  std::mutex mutex;
  RingPacket* first = nullptr;
};

// The mapped receive ring and the eventfd that wakes its reader. Shared by the adapter and
// every packet that points into it, so that a packet stays readable after Close; the last owner
// unmaps it. Blocks are taken by the receive thread and given back from any thread.
//
// The kernel fills the blocks strictly in ring order and stops at one still held: a block
// pinned by packets that a stalled reader never reads would stop the whole ring, whatever
// else is free. So the receive thread evicts the blocks the kernel needs next when they are
// held: their packets' bytes are copied out and the blocks given back (evict).
class Ring {
 public:
  Ring(void* base, Fd wake) : base_(static_cast<std::uint8_t*>(base)), wake_(std::move(wake)) {}
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  ~Ring() { munmap(base_, std::size_t{kBlockBytes} * kBlockCount); }

  tpacket_block_desc* block(unsigned index) const {
    return reinterpret_cast<tpacket_block_desc*>(base_ + std::size_t{index} * kBlockBytes);
  }
  // The kernel has filled the block and it is not ours already.
  bool ready(unsigned index) const {
    if (held_[index].load(std::memory_order_acquire)) return false;
    return (__atomic_load_n(&block(index)->hdr.bh1.block_status, __ATOMIC_ACQUIRE) &
            TP_STATUS_USER) != 0;
  }
  bool held(unsigned index) const { return held_[index].load(std::memory_order_acquire); }
  bool short_of_blocks() const {
    return kBlockCount - held_count_.load(std::memory_order_relaxed) < kShortOfBlocks;
  }
  unsigned held_blocks() const {
    return static_cast<unsigned>(held_count_.load(std::memory_order_relaxed));
  }

  // The receive thread takes the block with one reference of its own.
  void take(unsigned index) {
    refs_[index].store(1, std::memory_order_relaxed);
    held_[index].store(true, std::memory_order_release);
    held_count_.fetch_add(1, std::memory_order_relaxed);
  }
  void add_ref(unsigned index) { refs_[index].fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; the last one gives the block back to the kernel, and wakes the
  // receive thread, which may be waiting for exactly this block.
  void release(unsigned index, bool wake_reader) {
    if (refs_[index].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    __atomic_store_n(&block(index)->hdr.bh1.block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    // Cleared only after the status, so that the reader never sees the old contents as new.
    held_[index].store(false, std::memory_order_release);
    held_count_.fetch_sub(1, std::memory_order_relaxed);
    if (wake_reader) wake();
  }

  void wake() const {
    const std::uint64_t one = 1;
    // A full counter already means a wake-up is due.
    [[maybe_unused]] const auto written = write(wake_.get(), &one, sizeof one);
  }
  void drain_wake() const {
    std::uint64_t count = 0;
    // Non-blocking: nothing to read is fine.
    [[maybe_unused]] const auto got = read(wake_.get(), &count, sizeof count);
  }
  int wake_fd() const { return wake_.get(); }

  BlockPackets& packets(unsigned index) { return packets_[index]; }
  // Copies the bytes of every packet still lent from the block into the packet itself and
  // gives their references back. Receive thread only, never on the block it is indicating.
  void evict(unsigned index);

 private:
  std::uint8_t* const base_;
  const Fd wake_;
  std::array<BlockPackets, kBlockCount> packets_;
  std::array<std::atomic<int>, kBlockCount> refs_{};
  std::array<std::atomic<bool>, kBlockCount> held_{};
  std::atomic<int> held_count_{0};
};

// One frame in the ring, or, once its block was evicted, its own copy of it. A tag the kernel
// took off the frame (VLAN acceleration) is put back where it was, after the two addresses, so
// the protocol sees the frame as it was on the wire.
class RingPacket final : public ReceivedPacket {
 public:
  // Holds one reference of the block, which the caller took for it.
  RingPacket(std::shared_ptr<Ring> ring, unsigned block, std::span<const std::uint8_t> frame,
             std::optional<std::array<std::uint8_t, 4>> tag, bool resources)
      : ring_(std::move(ring)), block_(block), frame_(frame), tag_(tag), resources_(resources) {
    BlockPackets& lent = ring_->packets(block_);
    std::scoped_lock lock(lent.mutex);
    next_ = lent.first;
    if (next_ != nullptr) next_->previous_ = this;
    lent.first = this;
  }
  RingPacket(const RingPacket&) = delete;
  RingPacket& operator=(const RingPacket&) = delete;
  ~RingPacket() override {
    {
      BlockPackets& lent = ring_->packets(block_);
      std::scoped_lock lock(lent.mutex);
      if (evicted_) return;
      unlink_locked(lent);
    }
    ring_->release(block_, true);
  }

  std::size_t first_buffer_length() const override { return total_length(); }
  std::size_t total_length() const override { return frame_.size() + (tag_ ? tag_->size() : 0); }
  std::size_t copy_to(std::span<std::uint8_t> out) const override {
    std::scoped_lock lock(ring_->packets(block_).mutex);
    const std::span<const std::uint8_t> frame =
        evicted_ ? std::span<const std::uint8_t>(copy_) : frame_;
    if (!tag_) return copy_piece(frame, out, 0);
    constexpr std::size_t kAddressesBytes = 2 * kAddressBytes;
    std::size_t done = copy_piece(frame.first(kAddressesBytes), out, 0);
    done = copy_piece(*tag_, out, done);
    return copy_piece(frame.subspan(kAddressesBytes), out, done);
  }
  bool resources() const override { return resources_; }

  // With the block's mutex held: the bytes move out of the ring, and the packet off the
  // block's list; the caller gives the reference back. False when there was no memory for the
  // copy: the packet keeps its block.
  bool evict_locked(BlockPackets& lent) {
    try {
      copy_.assign(frame_.begin(), frame_.end());
    } catch (const std::bad_alloc&) {
      return false;
    }
    evicted_ = true;
    unlink_locked(lent);
    return true;
  }
  RingPacket* next_locked() const { return next_; }

 private:
  void unlink_locked(BlockPackets& lent) {
    if (previous_ != nullptr) previous_->next_ = next_;
    if (next_ != nullptr) next_->previous_ = previous_;
    if (lent.first == this) lent.first = next_;
    previous_ = next_ = nullptr;
  }

  static std::size_t copy_piece(std::span<const std::uint8_t> piece, std::span<std::uint8_t> out,
                                std::size_t at) {
    const std::size_t n = std::min(piece.size(), out.size() - std::min(at, out.size()));
    std::copy_n(piece.data(), n, out.data() + at);
    return at + n;
  }

  const std::shared_ptr<Ring> ring_;
  const unsigned block_;
  const std::span<const std::uint8_t> frame_;
  const std::optional<std::array<std::uint8_t, 4>> tag_;
  const bool resources_;
  // Guarded by the block's mutex.
  RingPacket* previous_ = nullptr;
  RingPacket* next_ = nullptr;
  bool evicted_ = false;
  std::vector<std::uint8_t> copy_;
};

void Ring::evict(unsigned index) {
  int given_back = 0;
  {
    BlockPackets& lent = packets_[index];
    std::scoped_lock lock(lent.mutex);
    for (RingPacket* packet = lent.first; packet != nullptr;) {
      RingPacket* const next = packet->next_locked();
      if (packet->evict_locked(lent)) ++given_back;
      packet = next;
    }
  }
  // The receive thread itself gives them back: no wake-up needed.
  for (int i = 0; i < given_back; ++i) release(index, false);
}

// The kernel's packet types that the filter takes, one bit per PACKET_* value.
std::uint32_t accepted_packet_types(std::uint32_t filter) {
  if ((filter & NDIS_PACKET_TYPE_PROMISCUOUS) != 0) return ~std::uint32_t{0};
  std::uint32_t types = 0;
  if ((filter & (NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_ALL_LOCAL)) != 0) {
    types |= 1u << PACKET_HOST;
  }
  if ((filter & (NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_ALL_MULTICAST |
                 NDIS_PACKET_TYPE_ALL_LOCAL)) != 0) {
    types |= 1u << PACKET_MULTICAST;
  }
  if ((filter & (NDIS_PACKET_TYPE_BROADCAST | NDIS_PACKET_TYPE_ALL_LOCAL)) != 0) {
    types |= 1u << PACKET_BROADCAST;
  }
  if ((filter & NDIS_PACKET_TYPE_ALL_LOCAL) != 0) types |= 1u << PACKET_OUTGOING;
  return types;
}

// A socket filter that passes the frames whose packet type the filter takes and drops the rest
// before they reach the ring: load the type, compare with each accepted one, drop or go on to
// the receive program (or pass, without one). The program's jumps are relative, so it runs
// unchanged after the type check.
bool attach_filter(int fd, std::uint32_t filter, const std::vector<sock_filter>& program) {
  const std::uint32_t types = accepted_packet_types(filter);
  std::vector<sock_filter> code;
  code.reserve(program.size() + 8);
  constexpr std::uint32_t kPassAll = 0xFFFFFFFF;
  if (types == ~std::uint32_t{0}) {
    if (program.empty()) code.push_back(BPF_STMT(BPF_RET | BPF_K, kPassAll));
  } else {
    std::vector<std::uint32_t> listed;
    for (std::uint32_t type = 0; type < 32; ++type) {
      if ((types & (1u << type)) != 0) listed.push_back(type);
    }
    // The ancillary offsets are negative numbers in an unsigned field.
    constexpr auto kPacketTypeOffset = static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE);
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kPacketTypeOffset));
    for (std::size_t i = 0; i < listed.size(); ++i) {
      // Jumps count from the next instruction: past the remaining compares and the drop.
      const auto to_pass = static_cast<std::uint8_t>(listed.size() - i);
      code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, listed[i], to_pass, 0));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
    if (program.empty()) code.push_back(BPF_STMT(BPF_RET | BPF_K, kPassAll));
  }
  code.insert(code.end(), program.begin(), program.end());
  // The kernel checks the whole and keeps the old filter when it refuses it.
  const sock_fprog whole{static_cast<unsigned short>(code.size()), code.data()};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &whole, sizeof whole) == 0;
}

std::optional<ifreq> interface_request(int fd, const std::string& interface,
                                       unsigned long request) {
  ifreq answer{};
  std::strncpy(answer.ifr_name, interface.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, request, &answer) != 0) return std::nullopt;
  return answer;
}

// An open interface. The receive thread (receiver_) makes every indication; requests and sends
// run on the caller's thread.
class PacketSocketAdapter final : public Adapter {
 public:
  // binding must outlive the adapter.
  PacketSocketAdapter(ProtocolBinding& binding, std::string interface, int ifindex, Fd socket,
                      std::shared_ptr<Ring> ring)
      : binding_(binding),
        interface_(std::move(interface)),
        ifindex_(ifindex),
        socket_(std::move(socket)),
        ring_(std::move(ring)),
        receiver_([this](std::stop_token stop) { receive(stop); }) {}
  PacketSocketAdapter(const PacketSocketAdapter&) = delete;
  PacketSocketAdapter& operator=(const PacketSocketAdapter&) = delete;
  ~PacketSocketAdapter() override { Close(); }

  NDIS_STATUS Request(RequestType type, std::uint32_t oid, std::span<std::uint8_t> buffer,
                      std::uint32_t& bytes) override {
    bytes = 0;
    if (closed_.load()) return NDIS_STATUS_ADAPTER_NOT_READY;
    switch (type) {
      case RequestType::kSet:
        if (oid == OID_HW_RECEIVE_PROGRAM) return set_program(buffer, bytes);
        if (oid != OID_GEN_CURRENT_PACKET_FILTER) return NDIS_STATUS_NOT_SUPPORTED;
        return answer(buffer, bytes, 4, [&] { return set_filter(wire::get32(buffer.data())); });
      case RequestType::kQuery:
        return query(oid, buffer, bytes);
    }
    return NDIS_STATUS_NOT_SUPPORTED;
  }

  void Send(std::span<const std::uint8_t> frame, std::uint64_t token) override {
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    if (!closed_.load()) {
      const auto sent = send(socket_.get(), frame.data(), frame.size(), MSG_NOSIGNAL);
      if (sent == static_cast<ssize_t>(frame.size())) status = NDIS_STATUS_SUCCESS;
    }
    binding_.SendComplete(token, status);
  }

  // Every frame is indicated whole, so there is never anything to transfer.
  NDIS_STATUS TransferData(std::uint32_t, std::span<std::uint8_t>, std::uint32_t& bytes,
                           std::uint64_t) override {
    bytes = 0;
    return NDIS_STATUS_NOT_SUPPORTED;
  }

  NDIS_STATUS Close() override {
    if (closed_.exchange(true)) return NDIS_STATUS_SUCCESS;
    receiver_.request_stop();
    ring_->wake();
    receiver_.join();
    // Held packets keep the mapping, and the mapping keeps the socket, alive after it is closed:
    // unbind it and drop its memberships so that it neither fills the ring nor keeps the
    // interface promiscuous meanwhile.
    sockaddr_ll nowhere{};
    nowhere.sll_family = AF_PACKET;
    nowhere.sll_protocol = 0;
    nowhere.sll_ifindex = ifindex_;
    // A failure leaves only a socket that nobody reads, gone with the last packet.
    [[maybe_unused]] const int unbound =
        bind(socket_.get(), reinterpret_cast<const sockaddr*>(&nowhere), sizeof nowhere);
    {
      std::scoped_lock lock(filter_mutex_);
      for (const auto& [bit, type] : kMemberships) {
        if ((memberships_ & bit) != 0) change_membership(type, false);
      }
      memberships_ = 0;
    }
    socket_.reset();
    ring_.reset();
    return NDIS_STATUS_SUCCESS;
  }

 private:
  static constexpr std::array<std::pair<std::uint32_t, int>, 2> kMemberships{{
      {NDIS_PACKET_TYPE_ALL_MULTICAST, PACKET_MR_ALLMULTI},
      {NDIS_PACKET_TYPE_PROMISCUOUS, PACKET_MR_PROMISC},
  }};

  // Checks the buffer's size, then fills or reads it.
  template <typename Fill>
  static NDIS_STATUS answer(std::span<std::uint8_t> buffer, std::uint32_t& bytes,
                            std::uint32_t needed, Fill fill) {
    if (buffer.size() < needed) {
      bytes = needed;
      return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    const NDIS_STATUS status = fill();
    if (status == NDIS_STATUS_SUCCESS) bytes = needed;
    return status;
  }

  NDIS_STATUS query(std::uint32_t oid, std::span<std::uint8_t> buffer, std::uint32_t& bytes) {
    const auto put_number = [&](unsigned long request, auto value_of) {
      return answer(buffer, bytes, 4, [&] {
        const auto got = interface_request(socket_.get(), interface_, request);
        if (!got) return NDIS_STATUS_FAILURE;
        wire::put32(buffer.data(), value_of(*got));
        return NDIS_STATUS_SUCCESS;
      });
    };
    switch (oid) {
      case OID_802_3_CURRENT_ADDRESS:
        return answer(buffer, bytes, kAddressBytes, [&] {
          const auto got = interface_request(socket_.get(), interface_, SIOCGIFHWADDR);
          if (!got) return NDIS_STATUS_FAILURE;
          std::memcpy(buffer.data(), got->ifr_hwaddr.sa_data, kAddressBytes);
          return NDIS_STATUS_SUCCESS;
        });
      case OID_GEN_MAXIMUM_TOTAL_SIZE:
        return put_number(SIOCGIFMTU, [](const ifreq& r) {
          return static_cast<std::uint32_t>(r.ifr_mtu) + kEthernetHeaderBytes;
        });
      case OID_GEN_MAXIMUM_FRAME_SIZE:
        return put_number(SIOCGIFMTU, [](const ifreq& r) { return std::uint32_t(r.ifr_mtu); });
      case OID_GEN_MEDIA_CONNECT_STATUS:
        // 0 connected, 1 disconnected.
        return put_number(SIOCGIFFLAGS, [](const ifreq& r) -> std::uint32_t {
          return (r.ifr_flags & IFF_RUNNING) != 0 ? 0 : 1;
        });
      case OID_GEN_CURRENT_PACKET_FILTER:
        return answer(buffer, bytes, 4, [&] {
          wire::put32(buffer.data(), filter_.load());
          return NDIS_STATUS_SUCCESS;
        });
      case OID_GEN_RCV_NO_BUFFER: {
        const std::uint32_t width = buffer.size() >= 8 ? 8 : 4;
        return answer(buffer, bytes, width, [&] {
          const auto missed = ring_drops();
          if (!missed) return NDIS_STATUS_FAILURE;
          if (width == 8) {
            wire::put64(buffer.data(), *missed);
          } else {
            wire::put32(buffer.data(), static_cast<std::uint32_t>(*missed));
          }
          return NDIS_STATUS_SUCCESS;
        });
      }
      default:
        return NDIS_STATUS_NOT_SUPPORTED;
    }
  }

  NDIS_STATUS set_filter(std::uint32_t filter) {
    if ((filter & ~kKnownFilterBits) != 0) return NDIS_STATUS_NOT_SUPPORTED;
    std::scoped_lock lock(filter_mutex_);
    for (const auto& [bit, type] : kMemberships) {
      const bool wanted = (filter & bit) != 0;
      if (wanted == ((memberships_ & bit) != 0)) continue;
      if (!change_membership(type, wanted)) return NDIS_STATUS_FAILURE;
      memberships_ ^= bit;
    }
    if (!attach_filter(socket_.get(), filter, program_)) return NDIS_STATUS_FAILURE;
    filter_.store(filter);
    return NDIS_STATUS_SUCCESS;
  }

  NDIS_STATUS set_program(std::span<const std::uint8_t> buffer, std::uint32_t& bytes) {
    const auto decoded = decode_program(buffer);
    if (!decoded) return NDIS_STATUS_INVALID_LENGTH;
    std::vector<sock_filter> program;
    program.reserve(decoded->size());
    for (const BpfInstruction& i : *decoded) program.push_back({i.code, i.jt, i.jf, i.k});
    std::scoped_lock lock(filter_mutex_);
    if (!attach_filter(socket_.get(), filter_.load(), program)) return NDIS_STATUS_INVALID_DATA;
    program_ = std::move(program);
    bytes = static_cast<std::uint32_t>(buffer.size());
    return NDIS_STATUS_SUCCESS;
  }

  // Frames the kernel could not put into the ring since the open. Reading the kernel's
  // counters resets them, so they are added up here.
  std::optional<std::uint64_t> ring_drops() {
    std::scoped_lock lock(drops_mutex_);
    tpacket_stats_v3 stats{};
    socklen_t length = sizeof stats;
    if (getsockopt(socket_.get(), SOL_PACKET, PACKET_STATISTICS, &stats, &length) != 0) {
      return std::nullopt;
    }
    ring_drops_ += stats.tp_drops;
    return ring_drops_;
  }

  bool change_membership(int type, bool add) {
    packet_mreq request{};
    request.mr_ifindex = ifindex_;
    request.mr_type = static_cast<unsigned short>(type);
    return setsockopt(socket_.get(), SOL_PACKET,
                      add ? PACKET_ADD_MEMBERSHIP : PACKET_DROP_MEMBERSHIP, &request,
                      sizeof request) == 0;
  }

  // The receive thread: takes the blocks in ring order as the kernel fills them.
  void receive(std::stop_token stop) {
    try {
      unsigned current = 0;
      // The socket reports readable while the block before the kernel's current one is not the
      // kernel's; when that is a block the protocol still holds, polling it would spin, so
      // then only a release or the retire interval can bring the next block.
      bool socket_misleads = false;
      while (!stop.stop_requested()) {
        // The blocks the kernel fills next must not wait for a reader.
        make_room(current);
        if (ring_->ready(current)) {
          indicate_block(current);
          current = (current + 1) % kBlockCount;
          socket_misleads = false;
          continue;
        }
        const bool waiting_for_release = ring_->held(current);
        std::array<pollfd, 2> fds{
            {{ring_->wake_fd(), POLLIN, 0},
             {waiting_for_release || socket_misleads ? -1 : socket_.get(), POLLIN, 0}}};
        const int timeout_ms =
            socket_misleads && !waiting_for_release ? static_cast<int>(kRetireMs) : -1;
        if (poll(fds.data(), fds.size(), timeout_ms) < 0) continue;  // EINTR
        if ((fds[0].revents & POLLIN) != 0) ring_->drain_wake();
        if ((fds[1].revents & POLLERR) != 0) {
          // The interface went down or away: reading the error clears it, or poll would spin.
          int error = 0;
          socklen_t length = sizeof error;
          getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &length);
        }
        socket_misleads = (fds[1].revents & POLLIN) != 0 && !ring_->ready(current);
      }
    } catch (...) {
      // Only allocation can throw here; the thread ends and the adapter indicates no more.
    }
  }

  // Keeps the blocks the kernel fills next free of held packets: from the first block past
  // current that it has not filled yet, kShortOfBlocks of them, so that it never reaches one
  // before the receive thread wakes again (at every block it fills). When the ring runs short,
  // more are evicted in the kernel's order, down to half the ring held: a stalled reader's
  // packets turn into copies a batch at a time.
  void make_room(unsigned current) {
    unsigned kernel = current;
    for (unsigned step = 0; step < kBlockCount && ring_->ready(kernel); ++step) {
      kernel = (kernel + 1) % kBlockCount;
    }
    for (unsigned step = 0; step < static_cast<unsigned>(kShortOfBlocks); ++step) {
      const unsigned index = (kernel + step) % kBlockCount;
      if (ring_->held(index)) ring_->evict(index);
    }
    if (!ring_->short_of_blocks()) return;
    for (unsigned step = 0; step < kBlockCount && ring_->held_blocks() > kBlockCount / 2; ++step) {
      const unsigned index = (kernel + step) % kBlockCount;
      if (ring_->held(index)) ring_->evict(index);
    }
  }

  void indicate_block(unsigned index) {
    ring_->take(index);
    const tpacket_block_desc* block = ring_->block(index);
    const auto* base = reinterpret_cast<const std::uint8_t*>(block);
    std::uint32_t offset = block->hdr.bh1.offset_to_first_pkt;
    for (std::uint32_t i = 0; i < block->hdr.bh1.num_pkts; ++i) {
      const auto* header = reinterpret_cast<const tpacket3_hdr*>(base + offset);
      std::span<const std::uint8_t> frame(base + offset + header->tp_mac, header->tp_snaplen);
      std::optional<std::array<std::uint8_t, 4>> tag;
      if ((header->tp_status & TP_STATUS_VLAN_VALID) != 0 && frame.size() >= 2 * kAddressBytes) {
        const std::uint16_t tpid = (header->tp_status & TP_STATUS_VLAN_TPID_VALID) != 0
                                       ? header->hv1.tp_vlan_tpid
                                       : std::uint16_t{ETH_P_8021Q};
        const std::uint16_t tci = header->hv1.tp_vlan_tci;
        tag = {static_cast<std::uint8_t>(tpid >> 8), static_cast<std::uint8_t>(tpid),
               static_cast<std::uint8_t>(tci >> 8), static_cast<std::uint8_t>(tci)};
      }
      ring_->add_ref(index);
      std::unique_ptr<ReceivedPacket> packet;
      try {
        packet = std::make_unique<RingPacket>(ring_, index, frame, tag, ring_->short_of_blocks());
      } catch (...) {
        // Out of memory: this frame is lost, like one the ring had no room for.
        ring_->release(index, false);
      }
      if (packet) binding_.ReceivePacket(std::move(packet));
      if (header->tp_next_offset == 0) break;
      offset += header->tp_next_offset;
    }
    ring_->release(index, false);
    binding_.ReceiveComplete();
  }

  ProtocolBinding& binding_;
  const std::string interface_;
  const int ifindex_;
  Fd socket_;
  std::shared_ptr<Ring> ring_;
  std::atomic<std::uint32_t> filter_{0};
  std::atomic<bool> closed_{false};
  // Guards memberships_ (NDIS bits whose membership the socket holds), program_ and the socket
  // filter.
  std::mutex filter_mutex_;
  std::uint32_t memberships_ = 0;
  // The receive program, run after the packet type check; empty until one is set.
  std::vector<sock_filter> program_;
  // Guards ring_drops_, the kernel's drop counts read so far, and the reading that resets them.
  std::mutex drops_mutex_;
  std::uint64_t ring_drops_ = 0;
  std::jthread receiver_;
};

class PacketSocketLayer final : public AdapterLayer {
 public:
  NDIS_STATUS OpenAdapter(const std::string& device_name, ProtocolBinding& binding,
                          std::unique_ptr<Adapter>& opened) override {
    opened.reset();
    if (!device_name.starts_with(kDevicePrefix)) return NDIS_STATUS_ADAPTER_NOT_FOUND;
    std::string interface = device_name.substr(kDevicePrefix.size());
    if (interface.empty() || interface.size() >= IFNAMSIZ) return NDIS_STATUS_ADAPTER_NOT_FOUND;
    const int ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
    if (ifindex == 0) return NDIS_STATUS_ADAPTER_NOT_FOUND;

    // Protocol 0: nothing is received until the ring and the filter are in place and it is
    // bound.
    Fd socket_fd(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
    if (socket_fd.get() < 0) return NDIS_STATUS_FAILURE;
    const auto hardware = interface_request(socket_fd.get(), interface, SIOCGIFHWADDR);
    if (!hardware || hardware->ifr_hwaddr.sa_family != ARPHRD_ETHER) {
      return NDIS_STATUS_ADAPTER_NOT_FOUND;
    }
    const int version = TPACKET_V3;
    if (setsockopt(socket_fd.get(), SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0) {
      return NDIS_STATUS_FAILURE;
    }
    tpacket_req3 ring_request{};
    ring_request.tp_block_size = kBlockBytes;
    ring_request.tp_block_nr = kBlockCount;
    ring_request.tp_frame_size = kFrameBytes;
    ring_request.tp_frame_nr = kBlockBytes / kFrameBytes * kBlockCount;
    ring_request.tp_retire_blk_tov = kRetireMs;
    if (setsockopt(socket_fd.get(), SOL_PACKET, PACKET_RX_RING, &ring_request,
                   sizeof ring_request) != 0) {
      return NDIS_STATUS_RESOURCES;
    }
    void* base = mmap(nullptr, std::size_t{kBlockBytes} * kBlockCount, PROT_READ | PROT_WRITE,
                      MAP_SHARED, socket_fd.get(), 0);
    if (base == MAP_FAILED) return NDIS_STATUS_RESOURCES;
    Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0) {
      munmap(base, std::size_t{kBlockBytes} * kBlockCount);
      return NDIS_STATUS_RESOURCES;
    }
    auto ring = std::make_shared<Ring>(base, std::move(wake));

    // A new binding receives nothing until the protocol sets a filter.
    if (!attach_filter(socket_fd.get(), 0, {})) return NDIS_STATUS_FAILURE;
    sockaddr_ll address{};
    address.sll_family = AF_PACKET;
    address.sll_protocol = htons(ETH_P_ALL);
    address.sll_ifindex = ifindex;
    if (bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return errno == ENODEV ? NDIS_STATUS_ADAPTER_NOT_FOUND : NDIS_STATUS_FAILURE;
    }
    opened = std::make_unique<PacketSocketAdapter>(binding, std::move(interface), ifindex,
                                                   std::move(socket_fd), std::move(ring));
    return NDIS_STATUS_SUCCESS;
  }
};

}  // namespace

std::unique_ptr<AdapterLayer> make_packet_socket_layer() {
  return std::make_unique<PacketSocketLayer>();
}

}  // namespace hw::driver
