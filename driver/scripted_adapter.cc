/*
 * Implements an adapter whose behaviour is set by calls instead of hardware: ScriptedAdapterLayer
 * maps device names to shared ScriptedAdapter objects, and opening one hands the binding an
 * OpenAdapter that forwards each call to that object. The object keeps, under one mutex, the OID
 * values, the scripted outcomes, the queued requests, sends and transfers, and an event log that
 * its accessors return. The complete_ methods finish what was left pending and call the binding
 * outside the lock. Indications reach the binding only while the adapter is open, and each packet
 * counts itself in a shared outstanding counter until destroyed.
 */
#include "driver/scripted_adapter.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "driver/protocol.h"

namespace hw::driver {

namespace {

// Four little-endian bytes: 1514 becomes EA 05 00 00.
std::vector<std::uint8_t> le32(std::uint32_t value) {
  std::vector<std::uint8_t> bytes(4);
  wire::put32(bytes.data(), value);
  return bytes;
}

// Formats an event log entry such as "set 0x0001010e"; the buffer holds the verb, a space and ten
// hex characters.
std::string event(const char* what, std::uint32_t oid) {
  char text[32];
  std::snprintf(text, sizeof text, "%s 0x%08x", what, oid);
  return text;
}

}  // namespace

// The open adapter handed to the protocol: forwards to the shared script.
class ScriptedAdapter::OpenAdapter : public Adapter {
 public:
  explicit OpenAdapter(std::shared_ptr<ScriptedAdapter> script) : script_(std::move(script)) {}
  // Unhooks the binding, so later indications return false and completions call no one.
  ~OpenAdapter() override { script_->detach(); }

  NDIS_STATUS Request(RequestType type, std::uint32_t oid, std::span<std::uint8_t> buffer,
                      std::uint32_t& bytes) override {
    return script_->request(type, oid, buffer, bytes);
  }
  void Send(std::span<const std::uint8_t> frame, std::uint64_t token) override {
    script_->send(frame, token);
  }
  NDIS_STATUS TransferData(std::uint32_t offset, std::span<std::uint8_t> out, std::uint32_t& bytes,
                           std::uint64_t token) override {
    return script_->transfer(offset, out, bytes, token);
  }
  NDIS_STATUS Close() override { return script_->close(); }

 private:
  std::shared_ptr<ScriptedAdapter> script_;
};

// An indicated frame; destroying it gives it back (the outstanding count drops).
class ScriptedAdapter::Packet : public ReceivedPacket {
 public:
  // The frame is copied, so the packet outlives the caller's span; first_buffer_bytes is clamped
  // to the frame, so SIZE_MAX means one buffer holding the whole frame.
  Packet(std::span<const std::uint8_t> frame, bool resources, std::size_t first_buffer_bytes,
         std::shared_ptr<std::atomic<int>> outstanding)
      : frame_(frame.begin(), frame.end()),
        resources_(resources),
        first_buffer_bytes_(std::min(first_buffer_bytes, frame.size())),
        outstanding_(std::move(outstanding)) {
    outstanding_->fetch_add(1);
  }
  ~Packet() override { outstanding_->fetch_sub(1); }

  std::size_t first_buffer_length() const override { return first_buffer_bytes_; }
  std::size_t total_length() const override { return frame_.size(); }
  std::size_t copy_to(std::span<std::uint8_t> out) const override {
    const std::size_t n = std::min(out.size(), frame_.size());
    std::copy_n(frame_.begin(), n, out.begin());
    return n;
  }
  bool resources() const override { return resources_; }

 private:
  std::vector<std::uint8_t> frame_;
  bool resources_;
  std::size_t first_buffer_bytes_;
  // Shared with the adapter, so a packet destroyed after its adapter still has a counter to
  // decrement.
  std::shared_ptr<std::atomic<int>> outstanding_;
};

// Queries for these OIDs succeed before any set_value.
ScriptedAdapter::ScriptedAdapter() {
  values_[OID_802_3_CURRENT_ADDRESS] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  values_[OID_GEN_MAXIMUM_TOTAL_SIZE] = le32(1514);
  values_[OID_GEN_MAXIMUM_FRAME_SIZE] = le32(1500);
  values_[OID_GEN_MEDIA_CONNECT_STATUS] = le32(0);  // connected
}

void ScriptedAdapter::set_value(std::uint32_t oid, std::vector<std::uint8_t> value) {
  std::scoped_lock lock(mutex_);
  values_[oid] = std::move(value);
}

void ScriptedAdapter::set_open(Scripted open) {
  std::scoped_lock lock(mutex_);
  open_script_ = open;
}

void ScriptedAdapter::set_close(Scripted close) {
  std::scoped_lock lock(mutex_);
  close_script_ = close;
}

void ScriptedAdapter::fail_request(std::uint32_t oid, NDIS_STATUS status) {
  std::scoped_lock lock(mutex_);
  failures_[oid] = status;
}

void ScriptedAdapter::clear_request_failures() {
  std::scoped_lock lock(mutex_);
  failures_.clear();
}

void ScriptedAdapter::set_pend_requests(bool pend) {
  std::scoped_lock lock(mutex_);
  pend_requests_ = pend;
}

void ScriptedAdapter::set_transfer(Scripted transfer) {
  std::scoped_lock lock(mutex_);
  transfer_script_ = transfer;
}

void ScriptedAdapter::set_hold_sends(bool hold) {
  std::scoped_lock lock(mutex_);
  hold_sends_ = hold;
}

// A pending open hands over the binding and the open adapter but leaves open_ false until
// complete_open; a failing script returns its status with opened and binding_ untouched.
NDIS_STATUS ScriptedAdapter::open(ProtocolBinding& binding, std::unique_ptr<Adapter>& opened) {
  std::scoped_lock lock(mutex_);
  events_.push_back("open");
  if (open_script_.pend) {
    binding_ = &binding;
    // shared_from_this needs the adapter to be owned by a shared_ptr, as ScriptedAdapterLayer::add
    // makes it.
    opened = std::make_unique<OpenAdapter>(shared_from_this());
    return NDIS_STATUS_PENDING;
  }
  if (open_script_.status != NDIS_STATUS_SUCCESS) return open_script_.status;
  binding_ = &binding;
  open_ = true;
  opened = std::make_unique<OpenAdapter>(shared_from_this());
  return NDIS_STATUS_SUCCESS;
}

// The binding is called outside the lock, so a binding that calls back into the script does not
// find mutex_ held; a failed status leaves the adapter closed.
void ScriptedAdapter::complete_open(NDIS_STATUS status) {
  ProtocolBinding* binding = nullptr;
  {
    std::scoped_lock lock(mutex_);
    binding = binding_;
    open_ = status == NDIS_STATUS_SUCCESS;
  }
  if (binding != nullptr) binding->OpenAdapterComplete(status);
}

void ScriptedAdapter::detach() {
  std::scoped_lock lock(mutex_);
  binding_ = nullptr;
  open_ = false;
}

// Expects mutex_ held. A scripted failure for the oid wins over both kinds. A query reports the
// value's size even when the buffer is short: a 6-byte address into 4 bytes gives BUFFER_TOO_SHORT
// with bytes 6. A set stores the whole buffer and, for the packet filter, records its first four
// bytes.
NDIS_STATUS ScriptedAdapter::answer_locked(RequestType type, std::uint32_t oid,
                                           std::span<std::uint8_t> buffer, std::uint32_t& bytes) {
  bytes = 0;
  if (auto failure = failures_.find(oid); failure != failures_.end()) return failure->second;
  switch (type) {
    case RequestType::kQuery: {
      auto value = values_.find(oid);
      if (value == values_.end()) return NDIS_STATUS_NOT_SUPPORTED;
      bytes = static_cast<std::uint32_t>(value->second.size());
      if (buffer.size() < value->second.size()) return NDIS_STATUS_BUFFER_TOO_SHORT;
      std::copy(value->second.begin(), value->second.end(), buffer.begin());
      return NDIS_STATUS_SUCCESS;
    }
    case RequestType::kSet:
      values_[oid].assign(buffer.begin(), buffer.end());
      bytes = static_cast<std::uint32_t>(buffer.size());
      if (oid == OID_GEN_CURRENT_PACKET_FILTER && buffer.size() >= 4) {
        filters_.push_back(wire::get32(buffer.data()));
      }
      return NDIS_STATUS_SUCCESS;
  }
  return NDIS_STATUS_FAILURE;
}

NDIS_STATUS ScriptedAdapter::request(RequestType type, std::uint32_t oid,
                                     std::span<std::uint8_t> buffer, std::uint32_t& bytes) {
  std::scoped_lock lock(mutex_);
  events_.push_back(event(type == RequestType::kQuery ? "query" : "set", oid));
  if (pend_requests_) {
    // Only the buffer span is kept, so the caller's buffer must stay valid until complete_request
    // answers it.
    pending_requests_.push_back({type, oid, buffer});
    return NDIS_STATUS_PENDING;
  }
  return answer_locked(type, oid, buffer, bytes);
}

// Answers only the oldest queued request; with none queued the binding is not called.
void ScriptedAdapter::complete_request() {
  ProtocolBinding* binding = nullptr;
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  std::uint32_t bytes = 0;
  {
    std::scoped_lock lock(mutex_);
    if (pending_requests_.empty()) return;
    PendingRequest r = pending_requests_.front();
    pending_requests_.erase(pending_requests_.begin());
    status = answer_locked(r.type, r.oid, r.buffer, bytes);
    events_.push_back("request complete");
    binding = binding_;
  }
  if (binding != nullptr) binding->RequestComplete(status, bytes);
}

void ScriptedAdapter::send(std::span<const std::uint8_t> frame, std::uint64_t token) {
  ProtocolBinding* binding = nullptr;
  {
    std::scoped_lock lock(mutex_);
    // Every frame is recorded, held or not; a held send keeps just its token.
    sent_.emplace_back(frame.begin(), frame.end());
    if (hold_sends_) {
      held_.push_back(token);
      return;
    }
    binding = binding_;
  }
  if (binding != nullptr) binding->SendComplete(token, NDIS_STATUS_SUCCESS);
}

void ScriptedAdapter::complete_sends(NDIS_STATUS status) {
  std::vector<std::uint64_t> tokens;
  ProtocolBinding* binding = nullptr;
  {
    std::scoped_lock lock(mutex_);
    // Taking the whole list means a send made from a SendComplete callback lands in a fresh list;
    // with no binding the tokens are dropped.
    tokens.swap(held_);
    binding = binding_;
  }
  if (binding == nullptr) return;
  for (std::uint64_t token : tokens) binding->SendComplete(token, status);
}

// Offsets count from the end of the indicated header: header 14 and offset 6 start at frame byte
// 20. A pending transfer copies the rest of the frame now, because indicating_ is reset once
// indicate_receive returns, and keeps out for complete_transfers; an offset past the frame
// succeeds with 0 bytes.
NDIS_STATUS ScriptedAdapter::transfer(std::uint32_t offset, std::span<std::uint8_t> out,
                                      std::uint32_t& bytes, std::uint64_t token) {
  std::scoped_lock lock(mutex_);
  bytes = 0;
  events_.push_back("transfer");
  if (transfer_script_.pend) {
    PendingTransfer t{{}, out, token};
    const std::size_t from = indicating_header_ + offset;
    if (from < indicating_.size()) t.data.assign(indicating_.begin() + from, indicating_.end());
    pending_transfers_.push_back(std::move(t));
    return NDIS_STATUS_PENDING;
  }
  if (transfer_script_.status != NDIS_STATUS_SUCCESS) return transfer_script_.status;
  const std::size_t from = indicating_header_ + offset;
  if (from >= indicating_.size()) return NDIS_STATUS_SUCCESS;
  const std::size_t n = std::min(out.size(), indicating_.size() - from);
  std::copy_n(indicating_.begin() + from, n, out.begin());
  bytes = static_cast<std::uint32_t>(n);
  return NDIS_STATUS_SUCCESS;
}

void ScriptedAdapter::complete_transfers(NDIS_STATUS status) {
  std::vector<PendingTransfer> transfers;
  ProtocolBinding* binding = nullptr;
  {
    std::scoped_lock lock(mutex_);
    transfers.swap(pending_transfers_);
    binding = binding_;
  }
  if (binding == nullptr) return;
  for (PendingTransfer& t : transfers) {
    std::uint32_t bytes = 0;
    // A failed status completes each transfer with 0 bytes and its buffer untouched.
    if (status == NDIS_STATUS_SUCCESS) {
      const std::size_t n = std::min(t.out.size(), t.data.size());
      std::copy_n(t.data.begin(), n, t.out.begin());
      bytes = static_cast<std::uint32_t>(n);
    }
    binding->TransferDataComplete(t.token, status, bytes);
  }
}

// Counts every call and notes whether requests were still queued; a pending close keeps open_
// until complete_close, while any other close drops open_ whatever status it returns.
NDIS_STATUS ScriptedAdapter::close() {
  std::scoped_lock lock(mutex_);
  events_.push_back("close");
  ++close_count_;
  if (!pending_requests_.empty()) closed_during_request_ = true;
  if (close_script_.pend) return NDIS_STATUS_PENDING;
  open_ = false;
  return close_script_.status;
}

void ScriptedAdapter::complete_close() {
  ProtocolBinding* binding = nullptr;
  {
    std::scoped_lock lock(mutex_);
    open_ = false;
    binding = binding_;
  }
  // Reports success whatever the close script's status.
  if (binding != nullptr) binding->CloseAdapterComplete(NDIS_STATUS_SUCCESS);
}

// Returns false and indicates nothing unless open; the packet is followed by its own
// ReceiveComplete.
bool ScriptedAdapter::indicate_packet(std::span<const std::uint8_t> frame, bool resources,
                                      std::size_t first_buffer_bytes) {
  ProtocolBinding* binding = nullptr;
  {
    std::scoped_lock lock(mutex_);
    if (!open_) return false;
    binding = binding_;
  }
  binding->ReceivePacket(
      std::make_unique<Packet>(frame, resources, first_buffer_bytes, outstanding_));
  binding->ReceiveComplete();
  return true;
}

bool ScriptedAdapter::indicate_packets(const std::vector<std::vector<std::uint8_t>>& frames) {
  ProtocolBinding* binding = nullptr;
  {
    std::scoped_lock lock(mutex_);
    if (!open_) return false;
    binding = binding_;
  }
  // Each frame becomes a one-buffer packet without resources, with one ReceiveComplete for the
  // batch.
  for (const auto& frame : frames) {
    binding->ReceivePacket(std::make_unique<Packet>(frame, false, SIZE_MAX, outstanding_));
  }
  binding->ReceiveComplete();
  return true;
}

NDIS_STATUS ScriptedAdapter::indicate_receive(std::span<const std::uint8_t> frame,
                                              std::size_t look_ahead_bytes,
                                              std::size_t header_bytes) {
  ProtocolBinding* binding = nullptr;
  {
    std::scoped_lock lock(mutex_);
    if (!open_) return NDIS_STATUS_FAILURE;
    binding = binding_;
    indicating_ = frame;
    indicating_header_ = header_bytes;
  }
  // A 60-byte frame with header 14 and look-ahead 20 gives 14 header bytes, 20 look-ahead bytes
  // and a size of 46; indicating_ holds the frame only while Receive runs, so TransferData from
  // inside it can read past the look-ahead.
  const auto header = frame.first(std::min(header_bytes, frame.size()));
  const auto rest = frame.subspan(header.size());
  const auto look_ahead = rest.first(std::min(look_ahead_bytes, rest.size()));
  const NDIS_STATUS status =
      binding->Receive(header, look_ahead, static_cast<std::uint32_t>(rest.size()));
  {
    std::scoped_lock lock(mutex_);
    indicating_ = {};
  }
  binding->ReceiveComplete();
  return status;
}

bool ScriptedAdapter::is_open() const {
  std::scoped_lock lock(mutex_);
  return open_;
}

int ScriptedAdapter::close_count() const {
  std::scoped_lock lock(mutex_);
  return close_count_;
}

std::vector<std::vector<std::uint8_t>> ScriptedAdapter::sent() const {
  std::scoped_lock lock(mutex_);
  return sent_;
}

std::size_t ScriptedAdapter::held_sends() const {
  std::scoped_lock lock(mutex_);
  return held_.size();
}

std::size_t ScriptedAdapter::pending_requests() const {
  std::scoped_lock lock(mutex_);
  return pending_requests_.size();
}

std::size_t ScriptedAdapter::pending_transfers() const {
  std::scoped_lock lock(mutex_);
  return pending_transfers_.size();
}

std::uint32_t ScriptedAdapter::packet_filter() const {
  std::scoped_lock lock(mutex_);
  // The last filter set, or 0 when none has been.
  return filters_.empty() ? 0 : filters_.back();
}

std::vector<std::uint32_t> ScriptedAdapter::filter_history() const {
  std::scoped_lock lock(mutex_);
  return filters_;
}

// Read without mutex_: the counter is atomic and shared with live packets.
int ScriptedAdapter::packets_outstanding() const { return outstanding_->load(); }

std::vector<std::string> ScriptedAdapter::events() const {
  std::scoped_lock lock(mutex_);
  return events_;
}

bool ScriptedAdapter::closed_during_request() const {
  std::scoped_lock lock(mutex_);
  return closed_during_request_;
}

// Replaces any adapter of that name; the old one lives on while an open adapter holds it.
ScriptedAdapter& ScriptedAdapterLayer::add(const std::string& device_name) {
  std::scoped_lock lock(mutex_);
  auto& adapter = adapters_[device_name];
  adapter = std::make_shared<ScriptedAdapter>();
  return *adapter;
}

NDIS_STATUS ScriptedAdapterLayer::OpenAdapter(const std::string& device_name,
                                              ProtocolBinding& binding,
                                              std::unique_ptr<Adapter>& opened) {
  std::shared_ptr<ScriptedAdapter> adapter;
  {
    std::scoped_lock lock(mutex_);
    auto found = adapters_.find(device_name);
    // The layer's lock is released before open, so it is never held while the adapter's lock is
    // taken.
    if (found == adapters_.end()) return NDIS_STATUS_ADAPTER_NOT_FOUND;
    adapter = found->second;
  }
  return adapter->open(binding, opened);
}

}  // namespace hw::driver
