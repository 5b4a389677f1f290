#include "platform/adapter_statistics.h"

#include <charconv>
#include <fstream>
#include <system_error>
#include <utility>

namespace hw::platform {
namespace {

// Each OID and the kernel counter that counts the same events (the kernel's own descriptions
// in linux/if_link.h name the IEEE 802.3 attribute where there is one).
constexpr std::pair<std::uint32_t, std::string_view> kCounters[] = {
    {OID_GEN_XMIT_OK, "tx_packets"},
    {OID_GEN_RCV_OK, "rx_packets"},
    {OID_GEN_XMIT_ERROR, "tx_errors"},
    {OID_GEN_RCV_ERROR, "rx_errors"},
    // Dropped by the device for want of receive buffers.
    {OID_GEN_RCV_NO_BUFFER, "rx_missed_errors"},
    {OID_GEN_MULTICAST_FRAMES_RCV, "multicast"},
    {OID_GEN_RCV_CRC_ERROR, "rx_crc_errors"},
    {OID_802_3_RCV_ERROR_ALIGNMENT, "rx_frame_errors"},
    // Aborted after excessive collisions.
    {OID_802_3_XMIT_MAX_COLLISIONS, "tx_aborted_errors"},
    // Receive FIFO overflow.
    {OID_802_3_RCV_OVERRUN, "rx_over_errors"},
    // Transmit FIFO underrun.
    {OID_802_3_XMIT_UNDERRUN, "tx_fifo_errors"},
    {OID_802_3_XMIT_HEARTBEAT_FAILURE, "tx_heartbeat_errors"},
    {OID_802_3_XMIT_TIMES_CRS_LOST, "tx_carrier_errors"},
    {OID_802_3_XMIT_LATE_COLLISIONS, "tx_window_errors"},
};

// A name that stays inside the root: no separators, not "." or "..".
bool is_interface_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The file's one decimal number as sysfs writes it; none when unreadable (the kernel answers
// EINVAL for the speed of a link that is down).
template <typename Number>
std::optional<Number> read_number(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text)) return std::nullopt;
  Number value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

class SysfsAdapterStatistics final : public AdapterStatistics {
 public:
  explicit SysfsAdapterStatistics(std::filesystem::path root) : root_(std::move(root)) {}

  std::optional<std::uint64_t> QueryAdapterOid(std::uint32_t oid,
                                               std::string_view device_name) const override {
    if (!is_interface_name(device_name)) return std::nullopt;
    const std::filesystem::path interface = root_ / device_name;
    if (oid == OID_GEN_LINK_SPEED) {
      // Mbit/s; -1 (or 0) while the kernel does not know it.
      const auto mbits = read_number<std::int64_t>(interface / "speed");
      if (!mbits || *mbits <= 0) return std::nullopt;
      return static_cast<std::uint64_t>(*mbits) * 10'000u;
    }
    if (oid == OID_GEN_MEDIA_CONNECT_STATUS) {
      // The kernel answers EINVAL for the carrier of an interface that is switched off.
      std::error_code ec;
      if (!std::filesystem::is_directory(interface, ec)) return std::nullopt;
      return read_number<int>(interface / "carrier") == 1 ? kMediaStateConnected
                                                          : kMediaStateDisconnected;
    }
    const std::string_view counter = kernel_counter_of(oid);
    if (counter.empty()) return std::nullopt;
    return read_number<std::uint64_t>(interface / "statistics" / counter);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace

std::string_view kernel_counter_of(std::uint32_t oid) {
  for (const auto& [known, counter] : kCounters) {
    if (known == oid) return counter;
  }
  return {};
}

std::unique_ptr<AdapterStatistics> make_adapter_statistics(std::filesystem::path root) {
  return std::make_unique<SysfsAdapterStatistics>(std::move(root));
}

}  // namespace hw::platform
