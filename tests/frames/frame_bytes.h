#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace hw::frames {

// Bytes from hex text with blanks, padded with zeros to pad_to.
inline std::vector<std::uint8_t> bytes_of(const std::string& hex, std::size_t pad_to = 0) {
  std::vector<std::uint8_t> bytes;
  std::istringstream in(hex);
  for (std::string byte; in >> byte;) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(byte, nullptr, 16)));
  }
  if (bytes.size() < pad_to) bytes.resize(pad_to, 0);
  return bytes;
}

// The first n bytes.
inline std::vector<std::uint8_t> first(std::size_t n, std::vector<std::uint8_t> bytes) {
  bytes.resize(n);
  return bytes;
}

}  // namespace hw::frames
