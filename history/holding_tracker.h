#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace hw::history {

// An address as its bytes: 4 for IPv4, 16 for IPv6. Kept small because a million of them live
// in memory, one per open holding.
struct Address {
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t size = 0;

  bool is_v6() const { return size == 16; }
  bool operator==(const Address&) const = default;
};

// Parses dotted IPv4 or any IPv6 text; nullopt for anything else.
std::optional<Address> parse_address(std::string_view text);
// Dotted IPv4, or IPv6 in RFC 5952 form (lower case, the longest run of zeros as "::").
std::string address_text(const Address& address);
// Twelve hex digits, with or without ':', '-' or '.' between them; nullopt for anything else.
std::optional<std::uint64_t> parse_mac(std::string_view text);
// The host table's form, "00A0C9-14C829".
std::string mac_text(std::uint64_t mac);

// The holdings still open, in memory, and the changes to write for them. A holding is one
// station holding one address on one VLAN without a gap longer than `gap`. Owned and used by
// the store's writer thread alone.
class HoldingTracker {
 public:
  // A station holds at most this many IPv6 addresses at once; the oldest seen ends for more.
  static constexpr std::size_t kMaxV6PerStation = 8;

  struct Row {
    std::uint64_t mac = 0;
    Address ip;
    std::uint16_t vlan = 0;
    std::int64_t first_seen = 0;
    std::int64_t last_seen = 0;
    // The last_seen the file holds for an open row; the row has moved when they differ.
    std::int64_t written_last_seen = 0;
  };
  // A row to insert: open ones take the open row's last_seen when written.
  struct NewRow {
    std::uint64_t mac = 0;
    Address ip;
    std::uint16_t vlan = 0;
    std::int64_t first_seen = 0;
    std::int64_t last_seen = 0;
    bool open = true;
  };

  HoldingTracker(std::int64_t next_id, std::chrono::seconds gap);

  // A row the file holds as open, loaded at start.
  void restore(std::int64_t id, const Row& row);
  void see(std::uint64_t mac, const Address& ip, std::uint16_t vlan, std::int64_t at);
  // Ends the rows unseen for longer than the gap at `now`.
  void close_gaps(std::int64_t now);

  // Changes not yet written: rows to insert and rows ended (id and final last_seen).
  const std::map<std::int64_t, NewRow>& inserts() const { return inserts_; }
  const std::map<std::int64_t, std::int64_t>& closes() const { return closes_; }
  std::size_t pending() const { return inserts_.size() + closes_.size(); }
  // The open row with this id, or nullptr.
  const Row* open_row(std::int64_t id) const;
  // Open rows whose last_seen moved since it was written, by id (adjacent rows share pages).
  std::vector<std::pair<std::int64_t, std::int64_t>> moved() const;
  // After a commit: the pending changes and these last_seen values are in the file.
  void written(const std::vector<std::pair<std::int64_t, std::int64_t>>& refreshed);

  std::size_t open_count() const { return rows_.size(); }

 private:
  struct AddressKey {
    Address ip;
    std::uint16_t vlan = 0;
    bool operator==(const AddressKey&) const = default;
  };
  struct AddressKeyHash {
    std::size_t operator()(const AddressKey& key) const;
  };
  // The open rows of one station: its IPv4 row (0 when none) and its IPv6 rows.
  struct StationRows {
    std::int64_t v4 = 0;
    std::vector<std::int64_t> v6;
  };

  void open(std::uint64_t mac, const Address& ip, std::uint16_t vlan, std::int64_t at);
  void close(std::int64_t id);

  std::int64_t next_id_;
  std::int64_t gap_seconds_;
  std::unordered_map<std::int64_t, Row> rows_;
  std::unordered_map<AddressKey, std::int64_t, AddressKeyHash> holders_;
  std::unordered_map<std::uint64_t, StationRows> stations_;
  std::map<std::int64_t, NewRow> inserts_;
  std::map<std::int64_t, std::int64_t> closes_;
};

}  // namespace hw::history
