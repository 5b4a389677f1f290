#pragma once

// The packet driver's device as its clients see it: the one header that the driver and the
// service share.
//
// The device is a Unix-domain stream socket (kDevicePath); one connection is one open handle:
// connecting creates it, disconnecting cleans it up and closes it. Each request is a 24-byte
// header and its input bytes; each reply a 16-byte header and its output bytes. All numbers are
// little-endian.
//
//   request: u32 kind, u32 code, u32 input_length, u32 output_length, u64 id, input bytes
//   reply:   u32 status, u32 length, u64 id, length output bytes
//
// kind is a RequestKind; code is the control code of kDeviceControl (0 otherwise);
// output_length is the caller's output buffer (a read's buffer, a control's output); id is the
// client's own and comes back in the reply. A reply's output is what the request returns: a
// read's records, a query's answer, the statistics, and for a write the frame as sent (its
// length is the bytes written). A request that does not pend is answered before
// the next one is read; a pending read is answered when it completes, so replies are matched
// by id. A request whose header breaks the limits below ends the connection.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace hw::driver {

inline constexpr const char* kDevicePath = "/run/ndis5pkt";

enum class RequestKind : std::uint32_t {
  kRead = 1,
  kWrite = 2,
  kDeviceControl = 3,
  // Cancels the handle's pending reads (each is answered STATUS_CANCELLED); answered itself
  // with STATUS_SUCCESS after them.
  kCancel = 4,
};

// Control codes (device type 0x8000).
inline constexpr std::uint32_t IOCTL_NDIS5PKT_BIND = 0x80002000;
inline constexpr std::uint32_t IOCTL_NDIS5PKT_UNBIND = 0x80002004;
// Answers 64-bit little-endian counters: frames received, frames dropped (both including the
// frames the kernel's ring had no room for), then those ring drops alone. An output buffer of
// 16 to 23 bytes gets the first two; a smaller one, STATUS_BUFFER_TOO_SMALL.
inline constexpr std::uint32_t IOCTL_NDIS5PKT_GET_STATISTICS = 0x80002008;
inline constexpr std::uint32_t IOCTL_NDIS5PKT_ATTACH = 0x8000200C;
inline constexpr std::uint32_t IOCTL_NDIS5PKT_QUERY_OID = 0x80002010;
inline constexpr std::uint32_t IOCTL_NDIS5PKT_SET_OID = 0x80002014;
inline constexpr std::uint32_t IOCTL_NDIS5PKT_WAIT_FOR_BINDINGS = 0x80002018;
inline constexpr std::uint32_t IOCTL_NDIS5PKT_READ = 0x80002052;
// Sets the binding's receive program: a classic BPF program (the input, kBpfInstructionBytes per
// instruction, 1 to kMaxProgramInstructions of them) run on each frame the packet filter
// takes, in the kernel where the adapter can: a frame it returns 0 for is never indicated, nor
// counted as received. The program is checked before it is taken (the kernel's own checker for
// the real adapters): an input of no whole instructions or too many gets
// STATUS_INVALID_BUFFER_SIZE, a program the checker refuses STATUS_INVALID_PARAMETER, and the
// binding keeps the program it had. A binding has none until this request is made; the adapters
// without one answer STATUS_NOT_SUPPORTED.
inline constexpr std::uint32_t IOCTL_NDIS5PKT_SET_PROGRAM = 0x8000201C;

// Request status values.
using NTSTATUS = std::uint32_t;
inline constexpr NTSTATUS STATUS_SUCCESS = 0;
inline constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
inline constexpr NTSTATUS STATUS_PENDING = 0x00000103;
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = 0x80000005;
inline constexpr NTSTATUS STATUS_DEVICE_BUSY = 0x80000011;
inline constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = 0x8000001A;
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = 0xC0000001;
inline constexpr NTSTATUS STATUS_INVALID_HANDLE = 0xC0000008;
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = 0xC000000D;
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = 0xC0000023;
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = 0xC000009A;
inline constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = 0xC000009D;
inline constexpr NTSTATUS STATUS_DEVICE_NOT_READY = 0xC00000A3;
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = 0xC00000BB;
inline constexpr NTSTATUS STATUS_CANCELLED = 0xC0000120;
inline constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = 0xC0000206;

// The packet filter (OID_GEN_CURRENT_PACKET_FILTER) and its bits.
inline constexpr std::uint32_t OID_GEN_CURRENT_PACKET_FILTER = 0x0001010E;
inline constexpr std::uint32_t NDIS_PACKET_TYPE_DIRECTED = 0x01;
inline constexpr std::uint32_t NDIS_PACKET_TYPE_MULTICAST = 0x02;
inline constexpr std::uint32_t NDIS_PACKET_TYPE_ALL_MULTICAST = 0x04;
inline constexpr std::uint32_t NDIS_PACKET_TYPE_BROADCAST = 0x08;
inline constexpr std::uint32_t NDIS_PACKET_TYPE_PROMISCUOUS = 0x20;
inline constexpr std::uint32_t NDIS_PACKET_TYPE_ALL_LOCAL = 0x80;

// The largest input and output a request may carry: a frame, an adapter name or an object
// value in; a read buffer out.
inline constexpr std::uint32_t kMaxInputBytes = 64 * 1024;
inline constexpr std::uint32_t kMaxOutputBytes = 1024 * 1024;

// One classic BPF instruction on the wire: u16 code, u8 jt, u8 jf, u32 k, as struct sock_filter.
inline constexpr std::size_t kBpfInstructionBytes = 8;
// The kernel takes at most 4096 instructions; the adapter puts its packet filter's few ahead.
inline constexpr std::size_t kMaxProgramInstructions = 4000;

inline constexpr std::size_t kRequestHeaderBytes = 24;
inline constexpr std::size_t kReplyHeaderBytes = 16;

struct RequestHeader {
  std::uint32_t kind = 0;
  std::uint32_t code = 0;
  std::uint32_t input_length = 0;
  std::uint32_t output_length = 0;
  std::uint64_t id = 0;
};

struct ReplyHeader {
  NTSTATUS status = STATUS_SUCCESS;
  std::uint32_t length = 0;
  std::uint64_t id = 0;
};

namespace wire {

inline void put32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline void put64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
inline std::uint32_t get32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}
inline std::uint64_t get64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

}  // namespace wire

inline std::array<std::uint8_t, kRequestHeaderBytes> encode_request(const RequestHeader& h) {
  std::array<std::uint8_t, kRequestHeaderBytes> bytes{};
  wire::put32(&bytes[0], h.kind);
  wire::put32(&bytes[4], h.code);
  wire::put32(&bytes[8], h.input_length);
  wire::put32(&bytes[12], h.output_length);
  wire::put64(&bytes[16], h.id);
  return bytes;
}

// The header, or none when its lengths break the limits (the connection must end then: what
// follows cannot be framed).
inline std::optional<RequestHeader> decode_request(
    std::span<const std::uint8_t, kRequestHeaderBytes> bytes) {
  RequestHeader h{.kind = wire::get32(&bytes[0]),
                  .code = wire::get32(&bytes[4]),
                  .input_length = wire::get32(&bytes[8]),
                  .output_length = wire::get32(&bytes[12]),
                  .id = wire::get64(&bytes[16])};
  if (h.input_length > kMaxInputBytes || h.output_length > kMaxOutputBytes) return std::nullopt;
  return h;
}

struct BpfInstruction {
  std::uint16_t code = 0;
  std::uint8_t jt = 0;
  std::uint8_t jf = 0;
  std::uint32_t k = 0;

  bool operator==(const BpfInstruction&) const = default;
};

inline std::vector<std::uint8_t> encode_program(std::span<const BpfInstruction> program) {
  std::vector<std::uint8_t> bytes(program.size() * kBpfInstructionBytes);
  for (std::size_t i = 0; i < program.size(); ++i) {
    std::uint8_t* at = &bytes[i * kBpfInstructionBytes];
    at[0] = static_cast<std::uint8_t>(program[i].code);
    at[1] = static_cast<std::uint8_t>(program[i].code >> 8);
    at[2] = program[i].jt;
    at[3] = program[i].jf;
    wire::put32(at + 4, program[i].k);
  }
  return bytes;
}

// The program, or none when the bytes are not 1 to kMaxProgramInstructions whole instructions.
// Whether it is a valid program is the adapter's to check.
inline std::optional<std::vector<BpfInstruction>> decode_program(
    std::span<const std::uint8_t> bytes) {
  if (bytes.empty() || bytes.size() % kBpfInstructionBytes != 0 ||
      bytes.size() / kBpfInstructionBytes > kMaxProgramInstructions) {
    return std::nullopt;
  }
  std::vector<BpfInstruction> program(bytes.size() / kBpfInstructionBytes);
  for (std::size_t i = 0; i < program.size(); ++i) {
    const std::uint8_t* at = &bytes[i * kBpfInstructionBytes];
    program[i] = {.code = static_cast<std::uint16_t>(at[0] | (at[1] << 8)),
                  .jt = at[2],
                  .jf = at[3],
                  .k = wire::get32(at + 4)};
  }
  return program;
}

inline std::array<std::uint8_t, kReplyHeaderBytes> encode_reply(const ReplyHeader& h) {
  std::array<std::uint8_t, kReplyHeaderBytes> bytes{};
  wire::put32(&bytes[0], h.status);
  wire::put32(&bytes[4], h.length);
  wire::put64(&bytes[8], h.id);
  return bytes;
}

// The header, or none when it announces more output than any request may ask for.
inline std::optional<ReplyHeader> decode_reply(
    std::span<const std::uint8_t, kReplyHeaderBytes> bytes) {
  ReplyHeader h{.status = wire::get32(&bytes[0]),
                .length = wire::get32(&bytes[4]),
                .id = wire::get64(&bytes[8])};
  if (h.length > kMaxOutputBytes) return std::nullopt;
  return h;
}

}  // namespace hw::driver
