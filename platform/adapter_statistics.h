#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hw::platform {

// The adapter statistics a network monitor asks a driver for, by their standard object
// identifiers.
inline constexpr std::uint32_t OID_GEN_LINK_SPEED = 0x00010107;
inline constexpr std::uint32_t OID_GEN_MEDIA_CONNECT_STATUS = 0x00010114;
// The two answers of OID_GEN_MEDIA_CONNECT_STATUS.
inline constexpr std::uint64_t kMediaStateConnected = 0;
inline constexpr std::uint64_t kMediaStateDisconnected = 1;
inline constexpr std::uint32_t OID_GEN_XMIT_OK = 0x00020101;
inline constexpr std::uint32_t OID_GEN_RCV_OK = 0x00020102;
inline constexpr std::uint32_t OID_GEN_XMIT_ERROR = 0x00020103;
inline constexpr std::uint32_t OID_GEN_RCV_ERROR = 0x00020104;
inline constexpr std::uint32_t OID_GEN_RCV_NO_BUFFER = 0x00020105;
inline constexpr std::uint32_t OID_GEN_DIRECTED_FRAMES_XMIT = 0x00020202;
inline constexpr std::uint32_t OID_GEN_MULTICAST_FRAMES_XMIT = 0x00020204;
inline constexpr std::uint32_t OID_GEN_BROADCAST_FRAMES_XMIT = 0x00020206;
inline constexpr std::uint32_t OID_GEN_DIRECTED_FRAMES_RCV = 0x00020208;
inline constexpr std::uint32_t OID_GEN_MULTICAST_FRAMES_RCV = 0x0002020A;
inline constexpr std::uint32_t OID_GEN_BROADCAST_FRAMES_RCV = 0x0002020C;
inline constexpr std::uint32_t OID_GEN_RCV_CRC_ERROR = 0x0002020D;
inline constexpr std::uint32_t OID_GEN_TRANSMIT_QUEUE_LENGTH = 0x0002020E;
inline constexpr std::uint32_t OID_802_3_RCV_ERROR_ALIGNMENT = 0x01020101;
inline constexpr std::uint32_t OID_802_3_XMIT_ONE_COLLISION = 0x01020102;
inline constexpr std::uint32_t OID_802_3_XMIT_MORE_COLLISIONS = 0x01020103;
inline constexpr std::uint32_t OID_802_3_XMIT_DEFERRED = 0x01020201;
inline constexpr std::uint32_t OID_802_3_XMIT_MAX_COLLISIONS = 0x01020202;
inline constexpr std::uint32_t OID_802_3_RCV_OVERRUN = 0x01020203;
inline constexpr std::uint32_t OID_802_3_XMIT_UNDERRUN = 0x01020204;
inline constexpr std::uint32_t OID_802_3_XMIT_HEARTBEAT_FAILURE = 0x01020205;
inline constexpr std::uint32_t OID_802_3_XMIT_TIMES_CRS_LOST = 0x01020206;
inline constexpr std::uint32_t OID_802_3_XMIT_LATE_COLLISIONS = 0x01020207;

// The kernel's counter file (under statistics/ of the interface) that means what the OID
// means, or "" when Linux keeps no such counter. OID_GEN_LINK_SPEED is read from the
// interface's speed file instead, OID_GEN_MEDIA_CONNECT_STATUS from its carrier file.
std::string_view kernel_counter_of(std::uint32_t oid);

// Answers statistics queries about one network interface. Any thread.
class AdapterStatistics {
 public:
  virtual ~AdapterStatistics() = default;
  // The OID's value for the interface: a counter, for OID_GEN_LINK_SPEED the link speed in
  // units of 100 bit/s, for OID_GEN_MEDIA_CONNECT_STATUS kMediaStateConnected or
  // kMediaStateDisconnected (an interface switched off has no carrier). None when the name is
  // empty, the interface does not exist, Linux keeps no such counter, or the kernel does not know
  // it now (a link that is down has no speed).
  virtual std::optional<std::uint64_t> QueryAdapterOid(std::uint32_t oid,
                                                       std::string_view device_name) const = 0;
};

// The kernel's counters under /sys/class/net/NAME (statistics/*, speed in Mbit/s). Tests give
// a directory of their own that has the same shape.
std::unique_ptr<AdapterStatistics> make_adapter_statistics(
    std::filesystem::path root = "/sys/class/net");

}  // namespace hw::platform
