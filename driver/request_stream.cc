/*
 * Cuts one connection's bytes into requests: append keeps the unread bytes in buffer_ with
 * consumed_ marking what was taken, and next decodes the header at consumed_, waits until all its
 * input has arrived, then hands the request out and moves consumed_ past it.
 */
#include "driver/request_stream.h"

namespace hw::driver {

void RequestStream::append(std::span<const std::uint8_t> bytes) {
  if (spoilt_) return;
  // What was taken goes before the buffer grows, so a long-lived connection does not keep it.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
  consumed_ = 0;
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

std::optional<Request> RequestStream::next() {
  if (spoilt_ || pending_bytes() < kRequestHeaderBytes) return std::nullopt;
  const auto header = decode_request(
      std::span<const std::uint8_t, kRequestHeaderBytes>(&buffer_[consumed_], kRequestHeaderBytes));
  if (!header) {
    spoilt_ = true;
    buffer_.clear();
    consumed_ = 0;
    return std::nullopt;
  }
  // A header announcing 10 input bytes needs 34 pending bytes; with fewer, nothing is taken and
  // the same header is decoded again on the next call.
  if (pending_bytes() < kRequestHeaderBytes + header->input_length) return std::nullopt;
  const auto input = buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_ + kRequestHeaderBytes);
  Request request{*header, {input, input + header->input_length}};
  consumed_ += kRequestHeaderBytes + header->input_length;
  if (consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  }
  return request;
}

}  // namespace hw::driver
