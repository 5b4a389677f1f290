#include "hosts/vendor_list.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "platform/resources.h"

namespace hw::hosts {
namespace {

constexpr std::size_t kLineBytes = 64;
constexpr std::size_t kPrefixChars = 6;
// "XXXXXX Vendor Name": the name starts after the prefix and one blank.
constexpr std::size_t kNameStart = 7;

// Ends inflate's use of a stream however the inflating ends.
class Inflater {
 public:
  Inflater() {
    if (const int status = inflateInit(&stream_); status != Z_OK) {
      throw std::runtime_error(stream_.msg != nullptr ? stream_.msg : zError(status));
    }
  }
  ~Inflater() { inflateEnd(&stream_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  z_stream& stream() { return stream_; }

 private:
  z_stream stream_{};
};

// Calls take(line) for each line of text, at most limit times. A line runs up to the next CR,
// LF or zero byte; one CR and then one LF after it belong to its end. A zero byte ends the text.
template <typename Take>
void split_lines(std::string_view text, std::size_t limit, Take take) {
  std::size_t at = 0;
  for (std::size_t taken = 0; taken < limit && at < text.size() && text[at] != '\0'; ++taken) {
    const std::size_t end =
        std::min(text.find_first_of(std::string_view("\r\n\0", 3), at), text.size());
    take(text.substr(at, end - at));
    at = end;
    if (at < text.size() && text[at] == '\r') ++at;
    if (at < text.size() && text[at] == '\n') ++at;
  }
}

std::uint64_t prefix_key(std::string_view text) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < kPrefixChars; ++i) {
    key = key << 8 | static_cast<unsigned char>(text[i]);
  }
  return key;
}

}  // namespace

void DecompressStream(std::span<const std::uint8_t> source, std::string& target) {
  if (source.empty()) return;
  Inflater inflater;
  z_stream& stream = inflater.stream();
  // zlib takes its input in pieces of at most 4 GiB (its counters are 32 bits).
  constexpr std::size_t kMaxIn = std::numeric_limits<uInt>::max();
  std::size_t fed = 0;
  char chunk[64 * 1024];
  for (;;) {
    if (stream.avail_in == 0 && fed < source.size()) {
      const std::size_t piece = std::min(source.size() - fed, kMaxIn);
      // zlib's interface is not const-correct; it only reads the input.
      stream.next_in = const_cast<Bytef*>(source.data() + fed);
      stream.avail_in = static_cast<uInt>(piece);
      fed += piece;
    }
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    const int status = inflate(&stream, Z_NO_FLUSH);
    target.append(chunk, sizeof chunk - stream.avail_out);
    if (status == Z_STREAM_END) return;
    if (status == Z_BUF_ERROR && stream.avail_in == 0 && fed == source.size()) {
      // All input used before the stream's end: a cut-off stream, for which zlib sets no text.
      throw std::runtime_error(zError(Z_BUF_ERROR));
    }
    if (status != Z_OK && status != Z_BUF_ERROR) {
      throw std::runtime_error(stream.msg != nullptr ? stream.msg : zError(status));
    }
  }
}

void VendorList::LoadVendorPrefixes(const VendorLogLine& log) {
  entries_.clear();
  first_with_prefix_.clear();
  std::string text;
  if (const auto blob = platform::find_resource("TEXT", "MACPREFIXES")) {
    DecompressStream(*blob, text);
  }
  std::size_t line_count = 0;
  split_lines(text, std::numeric_limits<std::size_t>::max(),
              [&](std::string_view) { ++line_count; });
  fill(text, line_count, log);
}

void VendorList::LoadVendorPrefixes(std::span<const std::uint8_t> compressed,
                                    std::size_t table_size, const VendorLogLine& log) {
  entries_.assign(table_size, std::string());
  first_with_prefix_.clear();
  std::string text;
  DecompressStream(compressed, text);
  fill(text, table_size, log);
}

void VendorList::fill(std::string_view text, std::size_t table_size, const VendorLogLine& log) {
  entries_.assign(table_size, std::string());
  first_with_prefix_.clear();
  if (text.empty()) {
    log(kVendorListUnreadable);
    return;
  }
  std::size_t next = 0;
  split_lines(text, table_size, [&](std::string_view line) {
    entries_[next++] = std::string(line.substr(0, kLineBytes));
  });
  // A scan stops at the first empty entry, so the index holds only the entries before it; the
  // first entry with a prefix is the one a scan would find.
  for (std::size_t i = 0; i < entries_.size() && !entries_[i].empty(); ++i) {
    if (entries_[i].size() >= kPrefixChars) {
      first_with_prefix_.emplace(prefix_key(entries_[i]), i);
    }
  }
}

std::string VendorList::LookupVendor(std::string_view mac) const {
  if (mac.size() < kPrefixChars) return " ";
  const auto found = first_with_prefix_.find(prefix_key(mac));
  if (found == first_with_prefix_.end()) return " ";
  const std::string& entry = entries_[found->second];
  return entry.size() > kNameStart ? entry.substr(kNameStart) : std::string();
}

}  // namespace hw::hosts
