#include "driver/ndis5pkt.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace hw::driver {

namespace {

constexpr std::size_t kEthernetHeaderBytes = 14;
// Each read record starts with its frame's length, unsigned 32-bit little-endian.
constexpr std::size_t kRecordHeaderBytes = 4;
// The statistics: FramesIndicated and FramesDropped, then the adapter's missed frames.
constexpr std::uint32_t kShortStatisticsBytes = 16;
constexpr std::uint32_t kStatisticsBytes = 24;
// Sends in flight per binding: the send packet pool, 256 descriptors plus 144 overflow.
constexpr std::size_t kMaxSendsInFlight = 256 + 144;

// BindFlags: bits 0-3 the bind state, bit 4 the attachment, bit 28 "unbind received".
constexpr std::uint32_t kStateMask = 0x0F;
constexpr std::uint32_t kStateIdle = 0x00;
constexpr std::uint32_t kStateOpening = 0x01;
constexpr std::uint32_t kStateFailed = 0x02;
constexpr std::uint32_t kStateActive = 0x04;
constexpr std::uint32_t kStateClosing = 0x08;
constexpr std::uint32_t kAttached = 0x10;
constexpr std::uint32_t kUnbindReceived = 0x10000000;

constexpr std::string_view kDropMessage = "drop packet.\n";

NTSTATUS map_ndis_status(NDIS_STATUS status) {
  switch (status) {
    case NDIS_STATUS_SUCCESS:
    case NDIS_STATUS_PENDING:
    case NDIS_STATUS_BUFFER_OVERFLOW:
    case NDIS_STATUS_FAILURE:
    case NDIS_STATUS_RESOURCES:
    case NDIS_STATUS_NOT_SUPPORTED:
      return status;
    case NDIS_STATUS_BUFFER_TOO_SHORT:
      return STATUS_BUFFER_TOO_SMALL;
    case NDIS_STATUS_INVALID_LENGTH:
      return STATUS_INVALID_BUFFER_SIZE;
    case NDIS_STATUS_INVALID_DATA:
      return STATUS_INVALID_PARAMETER;
    case NDIS_STATUS_ADAPTER_NOT_FOUND:
      return STATUS_NO_MORE_ENTRIES;
    case NDIS_STATUS_ADAPTER_NOT_READY:
      return STATUS_DEVICE_NOT_READY;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

// Error statuses (severity 3) return no output; success and warnings return what was written.
bool is_error(NTSTATUS status) { return (status >> 30) == 3; }

void complete(const Completion& done, NTSTATUS status) { done(status, {}); }

}  // namespace

// What the bindings share with the driver and may need after it has gone (a binding lives on
// while a handle still refers to it).
struct DriverShared {
  DebugOutput debug;
  DriverOptions options;
  // "drop packet." is written once per load.
  std::atomic<bool> drop_reported{false};
};

class BindingContext;

// The handle's context field: the binding it is attached to, or none.
class FileObject {
 public:
  std::shared_ptr<BindingContext> binding() const {
    std::scoped_lock lock(mutex_);
    return binding_;
  }
  void set_binding(std::shared_ptr<BindingContext> binding) {
    std::scoped_lock lock(mutex_);
    binding_ = std::move(binding);
  }

 private:
  // Guards binding_.
  mutable std::mutex mutex_;
  std::shared_ptr<BindingContext> binding_;
};

namespace {

// A received frame waiting for a read: the adapter's own packet (given back when destroyed) or
// the driver's private copy.
struct QueuedFrame {
  std::unique_ptr<ReceivedPacket> packet;
  std::vector<std::uint8_t> copy;

  std::size_t total_length() const { return packet ? packet->total_length() : copy.size(); }
  std::size_t copy_to(std::span<std::uint8_t> out) const {
    if (packet) return packet->copy_to(out);
    const std::size_t n = std::min(out.size(), copy.size());
    std::copy_n(copy.begin(), n, out.begin());
    return n;
  }
};

struct PendingRead {
  PendingRead(FileObject* f, std::uint32_t l, Completion d)
      : file(f), length(l), done(std::move(d)) {}
  FileObject* file;
  std::uint32_t length;
  Completion done;
  // The cancel flag: whoever clears it (the cancel or the servicing of reads) owns the read.
  std::atomic<bool> cancelable{true};
};

// A read and the frames unlinked for it, to be filled and completed without the lock.
struct ReadDelivery {
  std::unique_ptr<PendingRead> read;
  std::deque<QueuedFrame> frames;
};

// Fills a read with records: the first frame cut to what fits, the others whole (they were
// taken only if they fit).
void fill_and_complete(ReadDelivery& delivery) {
  const std::size_t room = delivery.read->length - kRecordHeaderBytes;
  std::vector<std::size_t> sizes;
  std::size_t total = 0;
  for (const QueuedFrame& f : delivery.frames) {
    sizes.push_back(sizes.empty() ? std::min(f.total_length(), room) : f.total_length());
    total += kRecordHeaderBytes + sizes.back();
  }
  std::vector<std::uint8_t> out(total);
  std::size_t at = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::size_t n =
        delivery.frames[i].copy_to(std::span(out).subspan(at + kRecordHeaderBytes, sizes[i]));
    wire::put32(&out[at], static_cast<std::uint32_t>(n));
    at += kRecordHeaderBytes + n;
  }
  out.resize(at);
  // The adapter has its packets back before the reader hears of the read.
  delivery.frames.clear();
  delivery.read->done(STATUS_SUCCESS, out);
}

}  // namespace

// One adapter binding. The list, each attached handle and each pending operation hold it by
// shared_ptr, which stands for the reference count; the adapter calls it on its own threads.
class BindingContext : public ProtocolBinding {
 public:
  BindingContext(std::shared_ptr<DriverShared> shared, std::string device_name)
      : shared_(std::move(shared)), DeviceName(std::move(device_name)) {}
  ~BindingContext() override;

  const std::string& device_name() const { return DeviceName; }

  // Opens the adapter and asks the four values; blocks while the open pends. On failure the
  // state is left for shutdown() to close or drop.
  NDIS_STATUS bind(AdapterLayer& ndis);
  // Steps 1-2 of taking the binding down: waits for requests and sends in progress (within the
  // limit), cancels the reads, releases the frames and closes the adapter. Blocks.
  void shutdown();
  // Marks the unbind; false when the binding is idle or already unbinding.
  bool mark_unbind();
  NTSTATUS attach(FileObject& file);
  void detach(const FileObject& file);

  // An object request on the active binding; blocks while it pends. NDIS_STATUS_FAILURE when
  // the binding is not active.
  NDIS_STATUS request(RequestType type, std::uint32_t oid, std::span<std::uint8_t> buffer,
                      std::uint32_t& bytes);
  void read(FileObject& file, std::uint32_t length, Completion done);
  void write(std::vector<std::uint8_t> frame, Completion done);
  // Cancels the pending reads of file, or all of them.
  void cancel_reads(const FileObject* file);
  // The three counters; blocks for the adapter's count of missed frames.
  std::array<std::uint8_t, kStatisticsBytes> statistics();

  // ProtocolBinding.
  void OpenAdapterComplete(NDIS_STATUS status) override;
  void CloseAdapterComplete(NDIS_STATUS status) override;
  void RequestComplete(NDIS_STATUS status, std::uint32_t bytes) override;
  void SendComplete(std::uint64_t token, NDIS_STATUS status) override;
  void TransferDataComplete(std::uint64_t token, NDIS_STATUS status, std::uint32_t bytes) override;
  void ReceivePacket(std::unique_ptr<ReceivedPacket> packet) override;
  NDIS_STATUS Receive(std::span<const std::uint8_t> header,
                      std::span<const std::uint8_t> look_ahead, std::uint32_t packet_size) override;
  void ReceiveComplete() override;

 private:
  struct PendingSend {
    std::vector<std::uint8_t> frame;
    Completion done;
  };
  // A transfer in progress: into a read's record (read set) or into a private copy.
  struct PendingTransfer {
    std::unique_ptr<PendingRead> read;
    std::vector<std::uint8_t> buffer;
  };

  NDIS_STATUS raw_request(RequestType type, std::uint32_t oid, std::span<std::uint8_t> buffer,
                          std::uint32_t& bytes, bool need_active);
  std::uint32_t state_locked() const { return BindFlags & kStateMask; }
  void set_state_locked(std::uint32_t state) { BindFlags = (BindFlags & ~kStateMask) | state; }
  // The oldest read this caller can claim, unlinked; none if every one is being cancelled.
  std::unique_ptr<PendingRead> claim_read_locked();
  // The frames for one read of length bytes: the oldest always, then each that fits whole.
  std::deque<QueuedFrame> take_frames_locked(std::size_t length);
  void service_reads_locked(std::vector<ReadDelivery>& deliveries);
  // Queues the frame, or counts it dropped past the bounds; with serve, completes what reads it
  // can at once, else ReceiveComplete does.
  void queue_frame(QueuedFrame frame, bool serve = true);
  void count_drop();
  // Takes the adapter's count of frames it missed (lost before they could be indicated) while
  // the binding is active; the last count taken stays once it is not. Blocks while it pends.
  void refresh_missed();
  void finish_direct_read(PendingTransfer transfer, NDIS_STATUS status, std::uint32_t bytes);
  void finish_copy(PendingTransfer transfer, NDIS_STATUS status, std::uint32_t bytes);

  std::shared_ptr<DriverShared> shared_;
  // Set by bind() before the binding turns active, then only used.
  std::unique_ptr<Adapter> adapter_;
  const std::string DeviceName;

  // Lock guards everything down to changed_, which signals a change of any of it.
  mutable std::mutex Lock;
  std::uint32_t BindFlags = kStateIdle;
  const FileObject* file_object_ = nullptr;
  std::deque<QueuedFrame> RecvPktQueue;
  std::uint32_t RecvPktCount = 0;
  std::size_t RecvPktBytes = 0;
  std::list<std::unique_ptr<PendingRead>> PendedReads;
  std::uint32_t PendedReadCount = 0;
  // Sends and object requests in progress; a shutdown waits for it to reach 0.
  std::atomic<std::uint32_t> PendedSendCount{0};
  std::map<std::uint64_t, PendingSend> sends_;
  std::map<std::uint64_t, PendingTransfer> transfers_;
  std::uint64_t next_token_ = 1;
  bool open_done_ = false;
  NDIS_STATUS BindStatus = NDIS_STATUS_SUCCESS;
  bool close_done_ = false;
  bool request_busy_ = false;
  bool request_done_ = false;
  NDIS_STATUS request_status_ = NDIS_STATUS_SUCCESS;
  std::uint32_t request_bytes_ = 0;
  std::condition_variable changed_;

  // Written by bind() before the binding turns active.
  std::uint32_t MaxTotalSize = 0;
  std::uint32_t MaxFrameSize = 0;
  std::array<std::uint8_t, 6> CurrentAddress{};
  // Linux has no power-state events: the adapter is always fully on.
  std::uint32_t PowerState = 1;

  std::atomic<std::uint64_t> FramesIndicated{0};
  std::atomic<std::uint64_t> FramesDropped{0};
  // The adapter's own count of frames it could not indicate (its ring was full): they count as
  // received and dropped in the statistics, as a capture library counts them.
  std::atomic<std::uint64_t> FramesMissed{0};
};

BindingContext::~BindingContext() {
  // Operations the adapter never completed (it was closed after the shutdown's wait ran out)
  // still owe their callers an answer.
  for (auto& [token, send] : sends_) complete(send.done, STATUS_UNSUCCESSFUL);
  for (auto& [token, transfer] : transfers_) {
    if (transfer.read) complete(transfer.read->done, STATUS_UNSUCCESSFUL);
  }
  for (auto& read : PendedReads) complete(read->done, STATUS_CANCELLED);
}

NDIS_STATUS BindingContext::bind(AdapterLayer& ndis) {
  {
    std::scoped_lock lock(Lock);
    set_state_locked(kStateOpening);
  }
  std::unique_ptr<Adapter> opened;
  NDIS_STATUS status = ndis.OpenAdapter(DeviceName, *this, opened);
  adapter_ = std::move(opened);
  if (status == NDIS_STATUS_PENDING) {
    std::unique_lock lock(Lock);
    changed_.wait(lock, [this] { return open_done_; });
    status = BindStatus;
  }
  const bool is_open = status == NDIS_STATUS_SUCCESS;

  std::uint32_t value = 0;
  const auto query32 = [&](std::uint32_t oid, std::uint32_t& into) {
    std::array<std::uint8_t, 4> bytes{};
    std::uint32_t written = 0;
    status = raw_request(RequestType::kQuery, oid, bytes, written, false);
    into = wire::get32(bytes.data());
    return status == NDIS_STATUS_SUCCESS;
  };
  if (is_open) {
    std::uint32_t written = 0;
    status =
        raw_request(RequestType::kQuery, OID_802_3_CURRENT_ADDRESS, CurrentAddress, written, false);
    if (status == NDIS_STATUS_SUCCESS && query32(OID_GEN_MAXIMUM_TOTAL_SIZE, MaxTotalSize) &&
        query32(OID_GEN_MAXIMUM_FRAME_SIZE, MaxFrameSize)) {
      query32(OID_GEN_MEDIA_CONNECT_STATUS, value);
    }
  }

  std::scoped_lock lock(Lock);
  if (status == NDIS_STATUS_SUCCESS) {
    PowerState = 1;
    set_state_locked(kStateActive);
    if ((BindFlags & kUnbindReceived) != 0) status = NDIS_STATUS_FAILURE;
  } else if (is_open) {
    // Active, so that the shutdown closes the adapter.
    set_state_locked(kStateActive);
  } else if (state_locked() == kStateOpening) {
    set_state_locked(kStateFailed);
  }
  return status;
}

void BindingContext::shutdown() {
  {
    std::scoped_lock lock(Lock);
    if (state_locked() != kStateActive) return;
    set_state_locked(kStateClosing);
  }
  {
    std::unique_lock lock(Lock);
    for (int poll = 0; poll < shared_->options.shutdown_polls && PendedSendCount.load() != 0;
         ++poll) {
      changed_.wait_for(lock, shared_->options.shutdown_poll,
                        [this] { return PendedSendCount.load() == 0; });
    }
  }
  cancel_reads(nullptr);
  std::deque<QueuedFrame> released;
  {
    std::scoped_lock lock(Lock);
    released.swap(RecvPktQueue);
    RecvPktCount = 0;
    RecvPktBytes = 0;
  }
  released.clear();

  if (adapter_->Close() == NDIS_STATUS_PENDING) {
    std::unique_lock lock(Lock);
    changed_.wait(lock, [this] { return close_done_; });
  }
  std::scoped_lock lock(Lock);
  set_state_locked(kStateIdle);
  BindFlags &= ~kUnbindReceived;
}

bool BindingContext::mark_unbind() {
  std::scoped_lock lock(Lock);
  if (state_locked() == kStateIdle || (BindFlags & kUnbindReceived) != 0) return false;
  BindFlags |= kUnbindReceived;
  return true;
}

NTSTATUS BindingContext::attach(FileObject& file) {
  std::scoped_lock lock(Lock);
  if ((BindFlags & kAttached) != 0) return STATUS_DEVICE_BUSY;
  BindFlags |= kAttached;
  file_object_ = &file;
  return STATUS_SUCCESS;
}

void BindingContext::detach(const FileObject& file) {
  std::scoped_lock lock(Lock);
  if (file_object_ != &file) return;
  BindFlags &= ~kAttached;
  file_object_ = nullptr;
}

NDIS_STATUS BindingContext::request(RequestType type, std::uint32_t oid,
                                    std::span<std::uint8_t> buffer, std::uint32_t& bytes) {
  return raw_request(type, oid, buffer, bytes, true);
}

NDIS_STATUS BindingContext::raw_request(RequestType type, std::uint32_t oid,
                                        std::span<std::uint8_t> buffer, std::uint32_t& bytes,
                                        bool need_active) {
  {
    std::unique_lock lock(Lock);
    // The adapter's completion names no request: one at a time per binding.
    changed_.wait(lock, [this] { return !request_busy_; });
    if (need_active && state_locked() != kStateActive) return NDIS_STATUS_FAILURE;
    request_busy_ = true;
    request_done_ = false;
    PendedSendCount.fetch_add(1);
  }
  bytes = 0;
  NDIS_STATUS status = adapter_->Request(type, oid, buffer, bytes);
  std::unique_lock lock(Lock);
  if (status == NDIS_STATUS_PENDING) {
    changed_.wait(lock, [this] { return request_done_; });
    status = request_status_;
    bytes = request_bytes_;
  }
  bytes = std::min<std::uint32_t>(bytes, static_cast<std::uint32_t>(buffer.size()));
  request_busy_ = false;
  PendedSendCount.fetch_sub(1);
  changed_.notify_all();
  return status;
}

std::unique_ptr<PendingRead> BindingContext::claim_read_locked() {
  for (auto it = PendedReads.begin(); it != PendedReads.end(); ++it) {
    if ((*it)->cancelable.exchange(false)) {
      std::unique_ptr<PendingRead> read = std::move(*it);
      PendedReads.erase(it);
      --PendedReadCount;
      return read;
    }
  }
  return nullptr;
}

std::deque<QueuedFrame> BindingContext::take_frames_locked(std::size_t length) {
  std::deque<QueuedFrame> frames;
  std::size_t used = kRecordHeaderBytes +
                     std::min(RecvPktQueue.front().total_length(), length - kRecordHeaderBytes);
  frames.push_back(std::move(RecvPktQueue.front()));
  RecvPktQueue.pop_front();
  while (!RecvPktQueue.empty() &&
         RecvPktQueue.front().total_length() + kRecordHeaderBytes <= length - used) {
    used += RecvPktQueue.front().total_length() + kRecordHeaderBytes;
    frames.push_back(std::move(RecvPktQueue.front()));
    RecvPktQueue.pop_front();
  }
  RecvPktCount -= static_cast<std::uint32_t>(frames.size());
  for (const QueuedFrame& f : frames) RecvPktBytes -= f.total_length();
  return frames;
}

void BindingContext::service_reads_locked(std::vector<ReadDelivery>& deliveries) {
  while (!PendedReads.empty() && !RecvPktQueue.empty()) {
    std::unique_ptr<PendingRead> read = claim_read_locked();
    if (!read) break;
    std::deque<QueuedFrame> frames = take_frames_locked(read->length);
    deliveries.push_back({std::move(read), std::move(frames)});
  }
}

void BindingContext::read(FileObject& file, std::uint32_t length, Completion done) {
  ReadDelivery delivery;
  NTSTATUS refused = STATUS_SUCCESS;
  {
    std::scoped_lock lock(Lock);
    if (state_locked() != kStateActive) {
      refused = STATUS_INVALID_HANDLE;
    } else if (length < kRecordHeaderBytes) {
      // No room for even a record's length field (0 is no buffer at all): answered without
      // writing a byte.
      refused = STATUS_INVALID_PARAMETER;
    } else if (RecvPktQueue.empty()) {
      PendedReads.push_back(std::make_unique<PendingRead>(&file, length, std::move(done)));
      ++PendedReadCount;
      return;
    } else {
      delivery.read = std::make_unique<PendingRead>(&file, length, std::move(done));
      delivery.frames = take_frames_locked(length);
    }
  }
  if (refused != STATUS_SUCCESS) return complete(done, refused);
  fill_and_complete(delivery);
}

void BindingContext::cancel_reads(const FileObject* file) {
  std::vector<std::unique_ptr<PendingRead>> cancelled;
  {
    std::scoped_lock lock(Lock);
    for (auto it = PendedReads.begin(); it != PendedReads.end();) {
      if ((file == nullptr || (*it)->file == file) && (*it)->cancelable.exchange(false)) {
        cancelled.push_back(std::move(*it));
        it = PendedReads.erase(it);
        --PendedReadCount;
      } else {
        ++it;
      }
    }
  }
  for (auto& read : cancelled) complete(read->done, STATUS_CANCELLED);
}

void BindingContext::write(std::vector<std::uint8_t> frame, Completion done) {
  std::uint64_t token = 0;
  std::span<const std::uint8_t> bytes;
  NTSTATUS refused = STATUS_SUCCESS;
  {
    std::scoped_lock lock(Lock);
    if (frame.size() > std::size_t{MaxFrameSize} + kEthernetHeaderBytes) {
      refused = STATUS_INVALID_BUFFER_SIZE;
    } else if (state_locked() != kStateActive) {
      refused = STATUS_INVALID_HANDLE;
    } else if (sends_.size() >= kMaxSendsInFlight) {
      refused = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      token = next_token_++;
      PendingSend& send = sends_[token];
      send.frame = std::move(frame);
      send.done = std::move(done);
      // The map's node keeps the frame's bytes in place until the send completes.
      bytes = send.frame;
      PendedSendCount.fetch_add(1);
    }
  }
  if (refused != STATUS_SUCCESS) {
    complete(done, refused);
    return;
  }
  adapter_->Send(bytes, token);
}

void BindingContext::refresh_missed() {
  std::array<std::uint8_t, 8> value{};
  std::uint32_t bytes = 0;
  if (raw_request(RequestType::kQuery, OID_GEN_RCV_NO_BUFFER, value, bytes, true) !=
      NDIS_STATUS_SUCCESS) {
    return;  // an adapter without the count, or one closed already: the last count stands
  }
  const std::uint64_t missed = bytes >= 8   ? wire::get64(value.data())
                               : bytes >= 4 ? wire::get32(value.data())
                                            : 0;
  // The adapter's count only grows; a smaller answer (a 4-byte count that wrapped) is ignored.
  std::uint64_t known = FramesMissed.load(std::memory_order_relaxed);
  while (missed > known && !FramesMissed.compare_exchange_weak(known, missed)) {
  }
}

std::array<std::uint8_t, kStatisticsBytes> BindingContext::statistics() {
  refresh_missed();
  const std::uint64_t missed = FramesMissed.load(std::memory_order_relaxed);
  std::array<std::uint8_t, kStatisticsBytes> out{};
  wire::put64(&out[0], FramesIndicated.load(std::memory_order_relaxed) + missed);
  wire::put64(&out[8], FramesDropped.load(std::memory_order_relaxed) + missed);
  wire::put64(&out[16], missed);
  return out;
}

void BindingContext::OpenAdapterComplete(NDIS_STATUS status) {
  std::scoped_lock lock(Lock);
  BindStatus = status;
  open_done_ = true;
  changed_.notify_all();
}

void BindingContext::CloseAdapterComplete(NDIS_STATUS) {
  std::scoped_lock lock(Lock);
  close_done_ = true;
  changed_.notify_all();
}

void BindingContext::RequestComplete(NDIS_STATUS status, std::uint32_t bytes) {
  std::scoped_lock lock(Lock);
  request_status_ = status;
  request_bytes_ = bytes;
  request_done_ = true;
  changed_.notify_all();
}

void BindingContext::SendComplete(std::uint64_t token, NDIS_STATUS status) {
  PendingSend send;
  {
    std::scoped_lock lock(Lock);
    auto found = sends_.find(token);
    if (found == sends_.end()) return;
    send = std::move(found->second);
    sends_.erase(found);
    PendedSendCount.fetch_sub(1);
    changed_.notify_all();
  }
  if (status == NDIS_STATUS_SUCCESS) {
    // A write returns its own length: the frame stands in as the returned bytes.
    send.done(STATUS_SUCCESS, send.frame);
  } else {
    complete(send.done, STATUS_UNSUCCESSFUL);
  }
}

void BindingContext::count_drop() { FramesDropped.fetch_add(1, std::memory_order_relaxed); }

void BindingContext::queue_frame(QueuedFrame frame, bool serve) {
  std::vector<ReadDelivery> deliveries;
  bool dropped = false;
  {
    std::scoped_lock lock(Lock);
    const DriverOptions& bounds = shared_->options;
    if (RecvPktCount >= bounds.max_queued_frames ||
        RecvPktBytes + frame.total_length() > bounds.max_queued_bytes) {
      dropped = true;
    } else {
      RecvPktBytes += frame.total_length();
      RecvPktQueue.push_back(std::move(frame));
      ++RecvPktCount;
      if (serve) service_reads_locked(deliveries);
    }
  }
  if (dropped) {
    frame = {};  // given back or freed
    count_drop();
    if (!shared_->drop_reported.exchange(true)) shared_->debug(kDropMessage);
  }
  for (ReadDelivery& delivery : deliveries) fill_and_complete(delivery);
}

void BindingContext::ReceivePacket(std::unique_ptr<ReceivedPacket> packet) {
  FramesIndicated.fetch_add(1, std::memory_order_relaxed);
  if (packet->first_buffer_length() < kEthernetHeaderBytes) {
    count_drop();
    return;
  }
  QueuedFrame frame;
  if (packet->resources()) {
    // The adapter needs its packet back before this call returns: keep a copy instead.
    try {
      frame.copy.resize(packet->total_length());
    } catch (const std::bad_alloc&) {
      count_drop();
      return;
    }
    frame.copy.resize(packet->copy_to(frame.copy));
    packet.reset();
  } else {
    frame.packet = std::move(packet);
  }
  // A waiting read takes the whole batch at ReceiveComplete, not its first frame alone: one
  // reply, and one wake of the reader, per batch.
  queue_frame(std::move(frame), /*serve=*/false);
}

void BindingContext::ReceiveComplete() {
  std::vector<ReadDelivery> deliveries;
  {
    std::scoped_lock lock(Lock);
    service_reads_locked(deliveries);
  }
  for (ReadDelivery& delivery : deliveries) fill_and_complete(delivery);
}

NDIS_STATUS BindingContext::Receive(std::span<const std::uint8_t> header,
                                    std::span<const std::uint8_t> look_ahead,
                                    std::uint32_t packet_size) {
  FramesIndicated.fetch_add(1, std::memory_order_relaxed);
  if (header.size() != kEthernetHeaderBytes) {
    count_drop();
    return NDIS_STATUS_FAILURE;
  }
  const bool whole = look_ahead.size() >= packet_size;

  PendingTransfer transfer;
  {
    std::scoped_lock lock(Lock);
    if (!PendedReads.empty() && RecvPktQueue.empty()) transfer.read = claim_read_locked();
  }

  // The buffer: a read's single record (length field, header, data, cut to the read's length)
  // or a private copy of the frame.
  std::size_t data_at = 0;
  std::size_t data_bytes = packet_size;
  try {
    if (transfer.read) {
      const std::size_t room = transfer.read->length - kRecordHeaderBytes;
      const std::size_t header_bytes = std::min(kEthernetHeaderBytes, room);
      data_bytes = std::min<std::size_t>(packet_size, room - header_bytes);
      data_at = kRecordHeaderBytes + header_bytes;
      transfer.buffer.resize(data_at + data_bytes);
      std::copy_n(header.begin(), header_bytes, transfer.buffer.begin() + kRecordHeaderBytes);
    } else {
      data_at = kEthernetHeaderBytes;
      transfer.buffer.resize(data_at + data_bytes);
      std::copy(header.begin(), header.end(), transfer.buffer.begin());
    }
  } catch (const std::bad_alloc&) {
    // The read, if one was claimed, goes back to waiting for the next frame.
    if (transfer.read) {
      std::scoped_lock lock(Lock);
      transfer.read->cancelable.store(true);
      PendedReads.push_front(std::move(transfer.read));
      ++PendedReadCount;
    }
    count_drop();
    return NDIS_STATUS_FAILURE;
  }

  if (whole || data_bytes == 0) {
    std::copy_n(look_ahead.begin(), std::min(data_bytes, look_ahead.size()),
                transfer.buffer.begin() + static_cast<std::ptrdiff_t>(data_at));
    if (transfer.read) {
      finish_direct_read(std::move(transfer), NDIS_STATUS_SUCCESS,
                         static_cast<std::uint32_t>(data_bytes));
    } else {
      finish_copy(std::move(transfer), NDIS_STATUS_SUCCESS, static_cast<std::uint32_t>(data_bytes));
    }
    return NDIS_STATUS_SUCCESS;
  }

  // The rest of the frame comes by transfer. The entry is in place before the call, since a
  // pended transfer may complete on another thread before TransferData returns.
  std::uint64_t token = 0;
  std::span<std::uint8_t> out;
  {
    std::scoped_lock lock(Lock);
    token = next_token_++;
    PendingTransfer& entry = transfers_[token];
    entry = std::move(transfer);
    out = std::span(entry.buffer).subspan(data_at, data_bytes);
  }
  std::uint32_t bytes = 0;
  const NDIS_STATUS status = adapter_->TransferData(0, out, bytes, token);
  if (status == NDIS_STATUS_PENDING) return NDIS_STATUS_SUCCESS;
  TransferDataComplete(token, status, bytes);
  return status == NDIS_STATUS_SUCCESS ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

void BindingContext::TransferDataComplete(std::uint64_t token, NDIS_STATUS status,
                                          std::uint32_t bytes) {
  PendingTransfer transfer;
  {
    std::scoped_lock lock(Lock);
    auto found = transfers_.find(token);
    if (found == transfers_.end()) return;
    transfer = std::move(found->second);
    transfers_.erase(found);
  }
  if (transfer.read) {
    finish_direct_read(std::move(transfer), status, bytes);
  } else {
    finish_copy(std::move(transfer), status, bytes);
  }
}

void BindingContext::finish_direct_read(PendingTransfer transfer, NDIS_STATUS status,
                                        std::uint32_t bytes) {
  if (status != NDIS_STATUS_SUCCESS) {
    count_drop();
    complete(transfer.read->done, STATUS_UNSUCCESSFUL);
    return;
  }
  const std::size_t header_bytes =
      std::min(kEthernetHeaderBytes, std::size_t{transfer.read->length} - kRecordHeaderBytes);
  const std::size_t record_bytes =
      std::min(header_bytes + bytes, transfer.buffer.size() - kRecordHeaderBytes);
  transfer.buffer.resize(kRecordHeaderBytes + record_bytes);
  wire::put32(transfer.buffer.data(), static_cast<std::uint32_t>(record_bytes));
  transfer.read->done(STATUS_SUCCESS, transfer.buffer);
}

void BindingContext::finish_copy(PendingTransfer transfer, NDIS_STATUS status,
                                 std::uint32_t bytes) {
  if (status != NDIS_STATUS_SUCCESS) {
    count_drop();
    return;
  }
  QueuedFrame frame;
  frame.copy = std::move(transfer.buffer);
  frame.copy.resize(std::min(frame.copy.size(), kEthernetHeaderBytes + bytes));
  queue_frame(std::move(frame));
}

struct Driver::Impl {
  Impl(AdapterLayer& layer, DebugOutput debug, DriverOptions options)
      : ndis(layer), shared(std::make_shared<DriverShared>()) {
    shared->debug = std::move(debug);
    shared->options = options;
  }

  NTSTATUS bind(FileObject& file, std::string name);
  NTSTATUS attach(FileObject& file, const std::string& name);
  // Unbind: takes the binding down unless it is idle or already going; NDIS status.
  NDIS_STATUS unbind(const std::shared_ptr<BindingContext>& binding);
  // Shuts the binding down and removes it from the list.
  void shut_down(const std::shared_ptr<BindingContext>& binding);
  NTSTATUS wait_for_bindings();
  void device_control(FileObject& file, std::uint32_t code, std::span<const std::uint8_t> input,
                      std::uint32_t output_length, Completion& done);

  AdapterLayer& ndis;
  std::shared_ptr<DriverShared> shared;

  // Guards bindings.
  std::mutex list_mutex;
  std::vector<std::shared_ptr<BindingContext>> bindings;

  // Guards binds_complete; binds_signal wakes its waiters.
  std::mutex binds_mutex;
  bool binds_complete = false;
  std::condition_variable binds_signal;
};

NTSTATUS Driver::Impl::bind(FileObject& file, std::string name) {
  if (file.binding()) return STATUS_DEVICE_BUSY;
  auto binding = std::make_shared<BindingContext>(shared, std::move(name));
  {
    std::scoped_lock lock(list_mutex);
    for (const auto& other : bindings) {
      if (other->device_name() == binding->device_name()) {
        return map_ndis_status(NDIS_STATUS_FAILURE);
      }
    }
    bindings.push_back(binding);
  }
  const NDIS_STATUS status = binding->bind(ndis);
  if (status != NDIS_STATUS_SUCCESS) {
    shut_down(binding);
    return map_ndis_status(status);
  }
  const NTSTATUS attached = binding->attach(file);
  if (attached == STATUS_SUCCESS) file.set_binding(binding);
  return attached;
}

NTSTATUS Driver::Impl::attach(FileObject& file, const std::string& name) {
  if (file.binding()) return STATUS_DEVICE_BUSY;
  std::shared_ptr<BindingContext> binding;
  {
    std::scoped_lock lock(list_mutex);
    auto found = std::find_if(bindings.begin(), bindings.end(),
                              [&](const auto& b) { return b->device_name() == name; });
    if (found == bindings.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    binding = *found;
  }
  const NTSTATUS status = binding->attach(file);
  if (status == STATUS_SUCCESS) file.set_binding(binding);
  return status;
}

NDIS_STATUS Driver::Impl::unbind(const std::shared_ptr<BindingContext>& binding) {
  if (!binding->mark_unbind()) return NDIS_STATUS_FAILURE;
  shut_down(binding);
  return NDIS_STATUS_SUCCESS;
}

void Driver::Impl::shut_down(const std::shared_ptr<BindingContext>& binding) {
  binding->shutdown();
  std::scoped_lock lock(list_mutex);
  std::erase(bindings, binding);
}

NTSTATUS Driver::Impl::wait_for_bindings() {
  std::unique_lock lock(binds_mutex);
  return binds_signal.wait_for(lock, shared->options.wait_for_bindings,
                               [this] { return binds_complete; })
             ? STATUS_SUCCESS
             : STATUS_TIMEOUT;
}

namespace {

// An adapter name as the control codes carry it: single-byte characters up to a zero byte.
std::string adapter_name(std::span<const std::uint8_t> input) {
  const auto end = std::find(input.begin(), input.end(), std::uint8_t{0});
  return std::string(input.begin(), end);
}

}  // namespace

void Driver::Impl::device_control(FileObject& file, std::uint32_t code,
                                  std::span<const std::uint8_t> input, std::uint32_t output_length,
                                  Completion& done) {
  switch (code) {
    case IOCTL_NDIS5PKT_BIND:
      complete(done, bind(file, adapter_name(input)));
      return;
    case IOCTL_NDIS5PKT_UNBIND: {
      auto binding = file.binding();
      complete(done, binding ? map_ndis_status(unbind(binding)) : STATUS_DEVICE_NOT_CONNECTED);
      return;
    }
    case IOCTL_NDIS5PKT_GET_STATISTICS: {
      auto binding = file.binding();
      if (!binding) return complete(done, STATUS_DEVICE_NOT_CONNECTED);
      if (output_length < kShortStatisticsBytes) return complete(done, STATUS_BUFFER_TOO_SMALL);
      const auto out = binding->statistics();
      // A client with room for the first two counters only gets just those, whole.
      done(STATUS_SUCCESS,
           std::span(out).first(output_length >= kStatisticsBytes ? kStatisticsBytes
                                                                  : kShortStatisticsBytes));
      return;
    }
    case IOCTL_NDIS5PKT_ATTACH:
      complete(done, attach(file, adapter_name(input)));
      return;
    case IOCTL_NDIS5PKT_QUERY_OID: {
      auto binding = file.binding();
      if (!binding) return complete(done, STATUS_DEVICE_NOT_CONNECTED);
      // Output: the identifier, then the value.
      if (output_length < 8 || input.size() < 4) return complete(done, STATUS_BUFFER_TOO_SMALL);
      const std::uint32_t oid = wire::get32(input.data());
      std::vector<std::uint8_t> out(output_length);
      wire::put32(out.data(), oid);
      std::uint32_t bytes = 0;
      const NTSTATUS status = map_ndis_status(
          binding->request(RequestType::kQuery, oid, std::span(out).subspan(4), bytes));
      if (is_error(status)) return complete(done, status);
      out.resize(4 + bytes);
      done(status, out);
      return;
    }
    case IOCTL_NDIS5PKT_SET_OID: {
      auto binding = file.binding();
      if (!binding) return complete(done, STATUS_DEVICE_NOT_CONNECTED);
      if (input.size() < 8) return complete(done, STATUS_BUFFER_TOO_SMALL);
      const std::uint32_t oid = wire::get32(input.data());
      std::vector<std::uint8_t> value(input.begin() + 4, input.end());
      std::uint32_t bytes = 0;
      complete(done, map_ndis_status(binding->request(RequestType::kSet, oid, value, bytes)));
      return;
    }
    case IOCTL_NDIS5PKT_SET_PROGRAM: {
      auto binding = file.binding();
      if (!binding) return complete(done, STATUS_DEVICE_NOT_CONNECTED);
      if (!decode_program(input)) return complete(done, STATUS_INVALID_BUFFER_SIZE);
      std::vector<std::uint8_t> program(input.begin(), input.end());
      std::uint32_t bytes = 0;
      complete(done, map_ndis_status(binding->request(RequestType::kSet, OID_HW_RECEIVE_PROGRAM,
                                                      program, bytes)));
      return;
    }
    case IOCTL_NDIS5PKT_WAIT_FOR_BINDINGS:
      complete(done, wait_for_bindings());
      return;
    default:
      complete(done, STATUS_NOT_SUPPORTED);
      return;
  }
}

Driver::Driver(AdapterLayer& ndis, DebugOutput debug, DriverOptions options)
    : impl_(std::make_unique<Impl>(ndis, std::move(debug), options)) {}

Driver::~Driver() {
  std::vector<std::shared_ptr<BindingContext>> bindings;
  {
    std::scoped_lock lock(impl_->list_mutex);
    bindings = impl_->bindings;
  }
  for (const auto& binding : bindings) {
    // An unbind already under way finishes on its own thread.
    static_cast<void>(impl_->unbind(binding));
  }
}

std::shared_ptr<FileObject> Driver::Create() { return std::make_shared<FileObject>(); }

void Driver::DeviceControl(FileObject& file, std::uint32_t code,
                           std::span<const std::uint8_t> input, std::uint32_t output_length,
                           Completion done) {
  if (code == IOCTL_NDIS5PKT_READ) {
    Read(file, output_length, std::move(done));
    return;
  }
  impl_->device_control(file, code, input, output_length, done);
}

void Driver::Read(FileObject& file, std::uint32_t length, Completion done) {
  auto binding = file.binding();
  if (!binding) return complete(done, STATUS_INVALID_HANDLE);
  binding->read(file, length, std::move(done));
}

void Driver::Write(FileObject& file, std::vector<std::uint8_t> frame, Completion done) {
  auto binding = file.binding();
  if (!binding) return complete(done, STATUS_INVALID_HANDLE);
  if (frame.empty()) return complete(done, STATUS_INVALID_PARAMETER);
  if (frame.size() < kEthernetHeaderBytes) return complete(done, STATUS_BUFFER_TOO_SMALL);
  binding->write(std::move(frame), std::move(done));
}

void Driver::CancelIo(FileObject& file) {
  if (auto binding = file.binding()) binding->cancel_reads(&file);
}

void Driver::Cleanup(FileObject& file) {
  auto binding = file.binding();
  if (!binding) return;
  binding->detach(file);
  // The filter goes back to 0 so that the adapter stops passing frames; a failure changes
  // nothing about the teardown.
  std::array<std::uint8_t, 4> no_filter{};
  std::uint32_t bytes = 0;
  static_cast<void>(
      binding->request(RequestType::kSet, OID_GEN_CURRENT_PACKET_FILTER, no_filter, bytes));
  binding->cancel_reads(nullptr);
  static_cast<void>(impl_->unbind(binding));
}

void Driver::Close(FileObject& file) { file.set_binding(nullptr); }

void Driver::BindsComplete() {
  {
    std::scoped_lock lock(impl_->binds_mutex);
    impl_->binds_complete = true;
  }
  impl_->binds_signal.notify_all();
}

}  // namespace hw::driver
