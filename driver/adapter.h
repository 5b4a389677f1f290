#pragma once

// The network adapter as the packet driver's protocol side sees it: opening and closing it,
// object requests, sends, and the two ways a received frame is indicated (a whole packet, or a
// header with a look-ahead and a transfer for the rest). The driver is written against these
// interfaces; the real adapter is an AF_PACKET socket, the scripted one serves tests.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace hw::driver {

using NDIS_STATUS = std::uint32_t;
inline constexpr NDIS_STATUS NDIS_STATUS_SUCCESS = 0;
inline constexpr NDIS_STATUS NDIS_STATUS_PENDING = 0x00000103;
inline constexpr NDIS_STATUS NDIS_STATUS_BUFFER_OVERFLOW = 0x80000005;
inline constexpr NDIS_STATUS NDIS_STATUS_FAILURE = 0xC0000001;
inline constexpr NDIS_STATUS NDIS_STATUS_RESOURCES = 0xC000009A;
inline constexpr NDIS_STATUS NDIS_STATUS_NOT_SUPPORTED = 0xC00000BB;
inline constexpr NDIS_STATUS NDIS_STATUS_ADAPTER_NOT_FOUND = 0xC0010006;
inline constexpr NDIS_STATUS NDIS_STATUS_ADAPTER_NOT_READY = 0xC0010011;
inline constexpr NDIS_STATUS NDIS_STATUS_INVALID_LENGTH = 0xC0010014;
inline constexpr NDIS_STATUS NDIS_STATUS_INVALID_DATA = 0xC0010015;
inline constexpr NDIS_STATUS NDIS_STATUS_BUFFER_TOO_SHORT = 0xC0010016;

// The objects the bind queries. OID_GEN_CURRENT_PACKET_FILTER is in protocol.h.
inline constexpr std::uint32_t OID_GEN_MAXIMUM_FRAME_SIZE = 0x00010106;
inline constexpr std::uint32_t OID_GEN_MAXIMUM_TOTAL_SIZE = 0x00010111;
inline constexpr std::uint32_t OID_GEN_MEDIA_CONNECT_STATUS = 0x00010114;
inline constexpr std::uint32_t OID_802_3_CURRENT_ADDRESS = 0x01010102;
// Frames the adapter received but could not indicate for want of buffer space, since it was
// opened: 8 bytes when the buffer holds them, else the low 4. The statistics ask for it.
inline constexpr std::uint32_t OID_GEN_RCV_NO_BUFFER = 0x00020105;
// Set only: the receive program of IOCTL_NDIS5PKT_SET_PROGRAM, in its wire form (protocol.h).
// A vendor's own object (the top byte 0xFF). NDIS_STATUS_INVALID_LENGTH for bytes that are no
// program, NDIS_STATUS_INVALID_DATA for one the adapter's checker refuses.
inline constexpr std::uint32_t OID_HW_RECEIVE_PROGRAM = 0xFF000001;

enum class RequestType { kQuery, kSet };

// A frame the adapter lends the protocol (a packet indication). Destroying it gives it back to
// the adapter (NdisReturnPackets); the protocol keeps it, queued, until its bytes have been
// copied into a read. Any thread.
class ReceivedPacket {
 public:
  virtual ~ReceivedPacket() = default;
  // The first buffer of the packet's chain: a frame whose first buffer is shorter than an
  // Ethernet header is not taken.
  virtual std::size_t first_buffer_length() const = 0;
  virtual std::size_t total_length() const = 0;
  // Copies the frame from its first byte, at most out.size() bytes; returns how many.
  virtual std::size_t copy_to(std::span<std::uint8_t> out) const = 0;
  // The adapter is short of packets (NDIS_STATUS_RESOURCES): the protocol must copy the frame
  // and let this packet go before the indication returns.
  virtual bool resources() const = 0;
};

// The protocol's entry points for one open adapter: the adapter calls them, on any thread, for
// the operations that pended and for each frame received. Each must return quickly; none may
// be called while the adapter holds a lock the protocol's calls into it could need.
class ProtocolBinding {
 public:
  virtual ~ProtocolBinding() = default;

  virtual void OpenAdapterComplete(NDIS_STATUS status) = 0;
  virtual void CloseAdapterComplete(NDIS_STATUS status) = 0;
  // An object request that pended is done; bytes written (query) or read (set).
  virtual void RequestComplete(NDIS_STATUS status, std::uint32_t bytes) = 0;
  // A send is done; token is the one Send was given. Every send completes here once.
  virtual void SendComplete(std::uint64_t token, NDIS_STATUS status) = 0;
  // A transfer that pended is done; token is the one TransferData was given.
  virtual void TransferDataComplete(std::uint64_t token, NDIS_STATUS status,
                                    std::uint32_t bytes) = 0;

  // A whole received packet; the protocol takes it or lets it go. It may hold back what the
  // packet completes until ReceiveComplete.
  virtual void ReceivePacket(std::unique_ptr<ReceivedPacket> packet) = 0;
  // The older indication: the frame's header and the look-ahead that follows it, packet_size
  // being the frame's length after the header. Within this call the protocol may ask for the
  // rest with Adapter::TransferData. Returns NDIS_STATUS_SUCCESS when it took the frame,
  // NDIS_STATUS_NOT_ACCEPTED-like failure otherwise (the value is not looked at).
  virtual NDIS_STATUS Receive(std::span<const std::uint8_t> header,
                              std::span<const std::uint8_t> look_ahead,
                              std::uint32_t packet_size) = 0;
  // Ends a batch of indications (a ring block, one frame at the least): every adapter calls
  // it after the indications it makes, before it waits for more frames.
  virtual void ReceiveComplete() = 0;
};

// One open adapter. Calls may come from any thread; an operation that answers
// NDIS_STATUS_PENDING completes later through the ProtocolBinding.
class Adapter {
 public:
  virtual ~Adapter() = default;

  // NdisRequest. A query writes the value into buffer, a set reads it from buffer; bytes is
  // set to the bytes written or read, or to the bytes needed when the buffer is too short.
  virtual NDIS_STATUS Request(RequestType type, std::uint32_t oid, std::span<std::uint8_t> buffer,
                              std::uint32_t& bytes) = 0;
  // NdisSendPackets with the frame as the packet's only buffer, sent exactly as given. The
  // frame's bytes stay valid until SendComplete(token, ...), which always follows, perhaps
  // within this call.
  virtual void Send(std::span<const std::uint8_t> frame, std::uint64_t token) = 0;
  // NdisTransferData, only within ProtocolBinding::Receive: copies the frame's data from
  // offset (counted after the header) into out; bytes is set to the bytes copied. When it
  // pends, out stays in use until TransferDataComplete(token, ...).
  virtual NDIS_STATUS TransferData(std::uint32_t offset, std::span<std::uint8_t> out,
                                   std::uint32_t& bytes, std::uint64_t token) = 0;
  // NdisCloseAdapter. No indication follows once it has completed (now, or through
  // CloseAdapterComplete).
  virtual NDIS_STATUS Close() = 0;
};

// NDIS as the protocol sees it: opening an adapter by its device name ("\Device\" + the
// interface name for the real adapters).
class AdapterLayer {
 public:
  virtual ~AdapterLayer() = default;
  // NdisOpenAdapter, medium 802.3 only, no options. On success or NDIS_STATUS_PENDING, opened
  // holds the adapter (a pending open completes through binding.OpenAdapterComplete); on any
  // other result it holds nothing. binding must outlive the adapter.
  virtual NDIS_STATUS OpenAdapter(const std::string& device_name, ProtocolBinding& binding,
                                  std::unique_ptr<Adapter>& opened) = 0;
};

}  // namespace hw::driver
