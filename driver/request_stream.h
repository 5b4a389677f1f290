#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "driver/protocol.h"

namespace hw::driver {

// One whole request taken off the device connection: its header and input bytes.
struct Request {
  RequestHeader header;
  std::vector<std::uint8_t> input;
};

// Cuts the byte stream of one connection into requests. Bytes arrive in pieces of any size;
// a header that breaks the limits spoils the stream for good (what follows cannot be framed).
// One thread.
class RequestStream {
 public:
  // Takes the bytes that arrived.
  void append(std::span<const std::uint8_t> bytes);
  // The next whole request, or none while it is incomplete or the stream is spoilt.
  std::optional<Request> next();
  bool spoilt() const { return spoilt_; }
  // Bytes held that are not yet a whole request.
  std::size_t pending_bytes() const { return buffer_.size() - consumed_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t consumed_ = 0;
  bool spoilt_ = false;
};

}  // namespace hw::driver
