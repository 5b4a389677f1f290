#include "frames/dhcp_rule.h"

#include "frames/frame_fields.h"

namespace hw::frames {
namespace {

constexpr std::uint8_t kPad = 0;
constexpr std::uint8_t kEnd = 255;
constexpr std::uint8_t kHostName = 12;
constexpr std::uint8_t kMessageType = 53;
constexpr std::uint8_t kVendorClass = 60;
constexpr std::uint8_t kClientFqdn = 81;

// Where one option's data lies in the frame, and how often the option came.
struct OptionData {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  int count = 0;

  void note(const std::uint8_t* at, std::size_t bytes) {
    data = at;
    size = bytes;
    ++count;
  }
  bool once() const { return count == 1; }
};

bool printable(std::uint8_t c) { return c >= 0x20 && c <= 0x7E; }

// Plain text, less the NUL bytes many clients end it with.
std::optional<ShortText> ascii_text(const std::uint8_t* data, std::size_t size) {
  while (size > 0 && data[size - 1] == 0) --size;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (!is_short_text(raw)) return std::nullopt;
  ShortText text;
  raw.copy(text.chars.data(), size);
  text.size = size;
  return text;
}

// A DNS name in wire form (labels of 1 to 63 bytes, each after its length byte) as dotted
// text. A fully qualified name ends in the zero-length root label, a partial one at the data's
// end; only NUL bytes may follow the root label.
std::optional<ShortText> wire_name(const std::uint8_t* data, std::size_t size) {
  ShortText text;
  std::size_t at = 0;
  while (at < size) {
    const std::size_t label = data[at++];
    if (label == 0) {
      for (; at < size; ++at) {
        if (data[at] != 0) return std::nullopt;
      }
      break;
    }
    // A length byte with either top bit set is a compression pointer or reserved.
    if (label > 63 || label > size - at) return std::nullopt;
    if (text.size != 0) {
      if (text.size == ShortText::kCapacity) return std::nullopt;
      text.chars[text.size++] = '.';
    }
    for (std::size_t i = 0; i < label; ++i, ++at) {
      // A dot inside a label would read as a label boundary.
      if (!printable(data[at]) || data[at] == '.') return std::nullopt;
      if (text.size == ShortText::kCapacity) return std::nullopt;
      text.chars[text.size++] = static_cast<char>(data[at]);
    }
  }
  if (text.size == 0) return std::nullopt;
  return text;
}

// Option 81: flags, two result codes, then the name.
std::optional<ShortText> fqdn_name(const OptionData& option) {
  constexpr std::uint8_t kWireForm = 0x04;
  if (option.size < 3) return std::nullopt;
  const std::uint8_t* name = option.data + 3;
  const std::size_t size = option.size - 3;
  if ((option.data[0] & kWireForm) != 0) return wire_name(name, size);
  return ascii_text(name, size);
}

}  // namespace

bool is_short_text(std::string_view text) {
  if (text.empty() || text.size() > ShortText::kCapacity) return false;
  for (const char c : text) {
    if (!printable(static_cast<std::uint8_t>(c))) return false;
  }
  return true;
}

std::optional<DhcpNotice> match_dhcp(std::span<const std::uint8_t> frame,
                                     const EtherPayload& payload) {
  if (payload.ether_type != 0x0800) return std::nullopt;
  // IPv4 from ip: version and header length at 0, total length at 2, flags and fragment
  // offset at 6, protocol at 9.
  const std::size_t ip = payload.offset;
  if (frame.size() < ip + 20) return std::nullopt;
  if (frame[ip] >> 4 != 4) return std::nullopt;
  const std::size_t header_bytes = (frame[ip] & 0x0Fu) * 4;
  if (header_bytes < 20) return std::nullopt;
  const std::size_t ip_end = ip + be16(frame, ip + 2);
  if (ip_end > frame.size()) return std::nullopt;
  // More fragments, or an offset: a piece of a datagram, whose options may be anywhere.
  if ((be16(frame, ip + 6) & 0x3FFF) != 0) return std::nullopt;
  if (frame[ip + 9] != 17) return std::nullopt;

  // UDP: ports at 0 and 2, length at 4.
  constexpr std::uint16_t kClientPort = 68;
  constexpr std::uint16_t kServerPort = 67;
  const std::size_t udp = ip + header_bytes;
  if (udp + 8 > ip_end) return std::nullopt;
  if (be16(frame, udp) != kClientPort || be16(frame, udp + 2) != kServerPort) return std::nullopt;
  const std::size_t end = udp + be16(frame, udp + 4);
  if (end < udp + 8 || end > ip_end) return std::nullopt;

  // BOOTP: op, hardware type and length at 0 to 2, client hardware address at 28, the magic
  // cookie at 236, options from 240.
  const std::size_t bootp = udp + 8;
  if (end < bootp + 240) return std::nullopt;
  if (frame[bootp] != 1 || frame[bootp + 1] != 1 || frame[bootp + 2] != 6) return std::nullopt;
  const std::uint8_t* chaddr = &frame[bootp + 28];
  if (!is_station_mac(chaddr)) return std::nullopt;
  if (frame[bootp + 236] != 99 || frame[bootp + 237] != 130 || frame[bootp + 238] != 83 ||
      frame[bootp + 239] != 99) {
    return std::nullopt;
  }

  OptionData message_type;
  OptionData host_name;
  OptionData fqdn;
  OptionData vendor_class;
  for (std::size_t at = bootp + 240; at < end;) {
    const std::uint8_t code = frame[at];
    if (code == kPad) {
      ++at;
      continue;
    }
    if (code == kEnd) break;
    if (at + 2 > end) return std::nullopt;
    const std::size_t size = frame[at + 1];
    if (at + 2 + size > end) return std::nullopt;
    const std::uint8_t* data = &frame[at + 2];
    switch (code) {
      case kMessageType:
        message_type.note(data, size);
        break;
      case kHostName:
        host_name.note(data, size);
        break;
      case kClientFqdn:
        fqdn.note(data, size);
        break;
      case kVendorClass:
        vendor_class.note(data, size);
        break;
      default:
        break;
    }
    at += 2 + size;
  }

  // DISCOVER, REQUEST and INFORM come from the client itself; a DECLINE or RELEASE says
  // nothing new of it.
  if (!message_type.once() || message_type.size != 1) return std::nullopt;
  const std::uint8_t type = message_type.data[0];
  if (type != 1 && type != 3 && type != 8) return std::nullopt;

  DhcpNotice notice{.mac = chaddr, .host_name = {}, .vendor_class = {}};
  std::optional<ShortText> name;
  if (host_name.once()) name = ascii_text(host_name.data, host_name.size);
  if (!name && fqdn.once()) name = fqdn_name(fqdn);
  if (name) notice.host_name = *name;
  if (vendor_class.once()) {
    if (auto text = ascii_text(vendor_class.data, vendor_class.size)) notice.vendor_class = *text;
  }
  if (notice.host_name.empty() && notice.vendor_class.empty()) return std::nullopt;
  return notice;
}

}  // namespace hw::frames
