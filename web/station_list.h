#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hw::web {

// One station as the host table holds it; ip may carry the "(D)" mark.
struct Station {
  std::string mac;
  std::string ip;
  std::string vendor;
  std::string host_name;
  std::string last_seen;  // in the locale's form
  // A locally administered address the configuration does not except: the device most likely
  // made it up, and may show up under another one tomorrow.
  bool randomized = false;
  // What the station said of itself beyond ARP; empty and 0 unless it said so.
  std::string dhcp_name{};
  std::string vendor_class{};
  struct Ipv6Address {
    std::string address{};    // RFC 5952 text
    std::string last_seen{};  // in the locale's form
  };
  std::vector<Ipv6Address> ipv6{};  // the most recently seen first
  std::uint16_t vlan = 0;
  bool router = false;
};

enum class StationSort { kTable, kMac, kIp, kName, kVendor, kSeen };

// What a visitor asks of the station list: "q", "sort", "page" and "per".
struct StationQuery {
  static constexpr std::size_t kDefaultPerPage = 200;
  static constexpr std::size_t kMaxPerPage = 1000;

  std::string q;  // a substring of any field, in any letter case; empty matches all
  StationSort sort = StationSort::kTable;
  bool descending = false;
  std::size_t page = 1;  // 1-based
  std::size_t per = kDefaultPerPage;
};

// The query from a request's parameters (the first of each name counts). A value that cannot be
// read leaves that part as the default, so a bad parameter gives the first page.
StationQuery parse_station_query(const std::vector<std::pair<std::string, std::string>>& params);

// The text of sort and descending as "sort" takes it ("ip", "-seen"); empty for table order.
std::string sort_text(StationSort sort, bool descending);

// The address without the "(D)" mark and blanks; whether the mark was there.
std::pair<std::string, bool> bare_address(std::string_view ip);

// A copy of the host table taken at one moment, with each order it was asked for kept beside
// it: a page costs its rows (and a scan when searching), not a sort. Immutable but for those
// orders, built once each under an internal lock: any thread, several at once.
class StationList {
 public:
  // version is the table's change count when the copy was taken.
  StationList(std::vector<Station> stations, std::uint64_t version);

  std::size_t size() const { return stations_.size(); }
  std::uint64_t version() const { return version_; }

  struct Selection {
    std::size_t matched = 0;
    std::size_t page = 1;   // the page shown: the one asked for, or 1 when beyond the last
    std::size_t pages = 1;  // at least 1, even with nothing matched
    std::vector<const Station*> rows;
  };
  Selection select(const StationQuery& query) const;

  // The last-seen time of a station of this list (one of select's rows); nullopt when its text
  // cannot be read.
  std::optional<std::chrono::system_clock::time_point> seen_time(const Station& station) const;

 private:
  const std::vector<std::uint32_t>& order(StationSort sort) const;
  // A station's last-seen time in seconds since the epoch, read once; call with mutex_ held.
  std::int64_t seen_seconds(std::size_t position) const;
  bool matches(std::size_t position, std::string_view lower_q) const;

  const std::vector<Station> stations_;
  const std::uint64_t version_;
  // Guards orders_, haystacks_ and seen_, filled the first time they are needed.
  mutable std::mutex mutex_;
  mutable std::array<std::vector<std::uint32_t>, 6> orders_;
  // Per station, its searchable texts in lower case, separated by NULs.
  mutable std::vector<std::string> haystacks_;
  // Reading a time text costs a time zone conversion: done once per station, not per request.
  mutable std::vector<std::int64_t> seen_;
};

}  // namespace hw::web
