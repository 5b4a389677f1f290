#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace hw::web {

// The Wake-on-LAN magic packet: six 0xFF bytes, then the Ethernet address sixteen times.
using MagicPacket = std::array<std::uint8_t, 102>;

// The Ethernet address text without its separators: every blank, ":", "-" and ".".
std::string without_mac_separators(std::string_view mac_text);

// The magic packet for an address text without separators: twelve hex digits in either case
// (more are ignored; an eleventh without a twelfth is read alone). Throws std::invalid_argument
// naming the pair that is missing or not hexadecimal.
MagicPacket magic_packet(std::string_view mac_digits);

// Broadcasts the magic packet for the address once, to 255.255.255.255 port 7, on a socket of
// its own; true when the send was accepted. Logs one line: "Sent WOL to " + the address
// without separators when it was sent, "wakeup:" + the reason for an address that cannot be
// read (nothing is sent then), or "wakeup:" + the socket step and the system's reason for the
// step that failed. Never throws; any thread.
bool SendWakeOnLan(std::string_view mac_text, const std::function<void(std::string_view)>& log);

}  // namespace hw::web
