#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hw::hosts {

// The vendor table: one line of the vendor-prefix list per entry, in list order, each cut to
// 64 bytes. Entries past the last line read stay empty, and the first empty entry ends every
// lookup.
using VendorPrefixes = std::vector<std::string>;

// Written to the activity log when the list inflates to nothing.
inline constexpr std::string_view kVendorListUnreadable = "could not read mac addresses ressource";

// Where a load writes its activity-log line.
using VendorLogLine = std::function<void(std::string_view line)>;

// Inflates the whole zlib stream in source and appends it to target; an empty source writes
// nothing. Bytes after the end of the stream are ignored. Throws std::runtime_error with zlib's
// message when the stream is corrupt or ends early; target may then hold a part.
void DecompressStream(std::span<const std::uint8_t> source, std::string& target);

// The vendor-prefix list (the embedded resource TEXT/MACPREFIXES: lines "XXXXXX Vendor Name"
// after five comment lines) and an index from prefix to the first entry with it, so a lookup
// costs the same at the end of the list as at its start. Its results are those of a scan from
// entry 0 that stops at the first empty entry.
//
// The service thread loads it once, before capture starts; afterwards only the main thread
// reads it, and the start of capture orders the load before those reads. No lock: a load while
// another thread looks up is a data race.
class VendorList {
 public:
  // Loads the embedded list into a table of VENDOR_TABLE_SIZE entries, the list's number of
  // lines (counted as the list is split, so every line gets an entry). When the list inflates
  // to nothing (or none is linked in), writes kVendorListUnreadable to log and leaves the table
  // without entries. Throws std::runtime_error from DecompressStream when the list is corrupt;
  // the table is then empty.
  void LoadVendorPrefixes(const VendorLogLine& log);

  // The same from given compressed bytes into a table of table_size entries: lines beyond it
  // are not read. On empty content or a throw, all table_size entries stay empty.
  void LoadVendorPrefixes(std::span<const std::uint8_t> compressed, std::size_t table_size,
                          const VendorLogLine& log);

  // The vendor text of the first entry whose first six characters equal mac's first six (case
  // counts): the entry from its eighth character on, so at most 57 bytes. " " (one blank) when
  // none matches, when mac is shorter than six characters, or before a load.
  std::string LookupVendor(std::string_view mac) const;

  const VendorPrefixes& entries() const { return entries_; }

 private:
  void fill(std::string_view text, std::size_t table_size, const VendorLogLine& log);

  VendorPrefixes entries_;
  // First six characters, packed -> position of the first entry with them, among the entries
  // before the first empty one.
  std::unordered_map<std::uint64_t, std::size_t> first_with_prefix_;
};

}  // namespace hw::hosts
