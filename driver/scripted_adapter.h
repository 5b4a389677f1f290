#pragma once

// An in-memory adapter layer that tests and benchmarks script: adapters by device name with
// their object values, opens, requests, transfers and closes that succeed, fail with a given
// status or pend until the test completes them, frames indicated either way, and a record of
// what the protocol did (frames sent, packet filter set, the order of calls).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "driver/adapter.h"

namespace hw::driver {

// How a scripted operation answers: at once with its status, or pending until the test
// completes it.
struct Scripted {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  bool pend = false;
};

// One adapter. The test keeps a reference (the layer owns it); every method may be called from
// any thread. Calls into the protocol are made without holding the adapter's lock.
class ScriptedAdapter : public std::enable_shared_from_this<ScriptedAdapter> {
 public:
  // Answers the bind's four queries: address 02:00:00:00:00:01, total size 1514, frame size
  // 1500, media connected.
  ScriptedAdapter();

  // ---- script ----
  void set_value(std::uint32_t oid, std::vector<std::uint8_t> value);
  void set_open(Scripted open);
  void set_close(Scripted close);
  // Requests for oid answer status without touching the value.
  void fail_request(std::uint32_t oid, NDIS_STATUS status);
  void clear_request_failures();
  // Every request pends (or not) until complete_request().
  void set_pend_requests(bool pend);
  void set_transfer(Scripted transfer);
  // Sends are held until complete_sends() instead of completing within Send.
  void set_hold_sends(bool hold);

  // ---- drive ----
  // Completes a pended open, close or the pended request (answered from the values then).
  void complete_open(NDIS_STATUS status);
  void complete_close();
  void complete_request();
  // Completes every held send with status.
  void complete_sends(NDIS_STATUS status);
  // Completes every pended transfer with status (success copies the bytes first).
  void complete_transfers(NDIS_STATUS status);
  // A packet indication of the whole frame; first_buffer_bytes is the length of the first
  // buffer of its chain (all of it by default). False when the adapter is not open.
  bool indicate_packet(std::span<const std::uint8_t> frame, bool resources = false,
                       std::size_t first_buffer_bytes = SIZE_MAX);
  // Packet indications of the whole frames, then one ReceiveComplete, as a ring block comes.
  bool indicate_packets(const std::vector<std::vector<std::uint8_t>>& frames);
  // A header + look-ahead indication: the first header_bytes of frame are the header, the next
  // look_ahead_bytes the look-ahead. Returns the protocol's answer, or NDIS_STATUS_FAILURE when
  // the adapter is not open.
  NDIS_STATUS indicate_receive(std::span<const std::uint8_t> frame, std::size_t look_ahead_bytes,
                               std::size_t header_bytes = 14);

  // ---- observe ----
  bool is_open() const;
  int close_count() const;
  std::vector<std::vector<std::uint8_t>> sent() const;
  std::size_t held_sends() const;
  std::size_t pending_requests() const;
  std::size_t pending_transfers() const;
  // The packet filter last set, 0 before any set.
  std::uint32_t packet_filter() const;
  // Every packet filter set, in order.
  std::vector<std::uint32_t> filter_history() const;
  // Indicated packets the protocol has not given back yet.
  int packets_outstanding() const;
  // The protocol's calls and the completions, in order: "open", "query 0x01010102",
  // "set 0x0001010e", "request complete", "close", ...
  std::vector<std::string> events() const;
  // Close was called while a request was still pending.
  bool closed_during_request() const;

  // For the layer: opens this adapter for binding.
  NDIS_STATUS open(ProtocolBinding& binding, std::unique_ptr<Adapter>& opened);

 private:
  class OpenAdapter;
  class Packet;
  struct PendingRequest {
    RequestType type;
    std::uint32_t oid;
    std::span<std::uint8_t> buffer;
  };
  struct PendingTransfer {
    std::vector<std::uint8_t> data;
    std::span<std::uint8_t> out;
    std::uint64_t token;
  };

  NDIS_STATUS request(RequestType type, std::uint32_t oid, std::span<std::uint8_t> buffer,
                      std::uint32_t& bytes);
  void send(std::span<const std::uint8_t> frame, std::uint64_t token);
  NDIS_STATUS transfer(std::uint32_t offset, std::span<std::uint8_t> out, std::uint32_t& bytes,
                       std::uint64_t token);
  NDIS_STATUS close();
  void detach();
  // Answers a request from the values; mutex_ held.
  NDIS_STATUS answer_locked(RequestType type, std::uint32_t oid, std::span<std::uint8_t> buffer,
                            std::uint32_t& bytes);

  // Shared with the packets, which may outlive the adapter.
  std::shared_ptr<std::atomic<int>> outstanding_ = std::make_shared<std::atomic<int>>(0);

  // Guards everything below.
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> values_;
  std::map<std::uint32_t, NDIS_STATUS> failures_;
  Scripted open_script_;
  Scripted close_script_;
  Scripted transfer_script_;
  bool pend_requests_ = false;
  bool hold_sends_ = false;
  ProtocolBinding* binding_ = nullptr;
  bool open_ = false;
  int close_count_ = 0;
  bool closed_during_request_ = false;
  std::vector<std::vector<std::uint8_t>> sent_;
  std::vector<std::uint64_t> held_;
  std::vector<PendingRequest> pending_requests_;
  std::vector<PendingTransfer> pending_transfers_;
  std::vector<std::uint32_t> filters_;
  std::vector<std::string> events_;
  // The frame of the indication in progress, for TransferData within Receive.
  std::span<const std::uint8_t> indicating_;
  std::size_t indicating_header_ = 0;
};

// The layer: adapters by exact device name. Opening an unknown name answers
// NDIS_STATUS_ADAPTER_NOT_FOUND.
class ScriptedAdapterLayer : public AdapterLayer {
 public:
  ScriptedAdapter& add(const std::string& device_name);
  NDIS_STATUS OpenAdapter(const std::string& device_name, ProtocolBinding& binding,
                          std::unique_ptr<Adapter>& opened) override;

 private:
  // Guards adapters_.
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ScriptedAdapter>> adapters_;
};

}  // namespace hw::driver
