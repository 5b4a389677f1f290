/*
 * Parses the station list's query parameters and serves pages of a fixed copy of the host table.
 * StationList::select first asks order for the requested sort, which sorts row positions once per
 * sort and keeps them in orders_. When q is set, select then builds one lower-case haystack per
 * station and filters that order by substring. Paging comes last, reading the order backwards for
 * a descending sort. The orders, haystacks and parsed last-seen seconds are filled lazily under
 * mutex_ and never change afterwards, so later requests on the same list pay only for their rows
 * and the scan.
 */
#include "web/station_list.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <optional>
#include <tuple>

#include "platform/time_text.h"

namespace hw::web {
namespace {

// Maps the "sort" parameter's names to sorts. kTable has no name, so sort_text gives empty text
// for it and parse_station_query cannot select it by name.
struct SortName {
  std::string_view text;
  StationSort sort;
};
constexpr SortName kSortNames[] = {
    {"mac", StationSort::kMac},       {"ip", StationSort::kIp},     {"name", StationSort::kName},
    {"vendor", StationSort::kVendor}, {"seen", StationSort::kSeen},
};

// Lowers ASCII letters only; any other byte, including UTF-8, passes unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A positive number, or nullopt for anything else (blanks, signs, overflow included).
std::optional<std::size_t> positive(std::string_view text) {
  // from_chars rejects leading blanks, a '+' and, for this unsigned type, a '-', so "+3", " 3" and
  // "-3" all give nullopt, as "0" does through the zero check.
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

// The twelve hex digits of a MAC in any of its written forms, or the text itself.
std::string mac_digits(std::string_view mac) {
  std::string digits;
  for (char c : mac) {
    // "AA:BB:CC:DD:EE:FF", "aa-bb-cc-dd-ee-ff" and "aabb.ccdd.eeff" all give the same twelve
    // characters once lowered, so the MAC order ignores the written form.
    if (c != '-' && c != ':' && c != '.') digits += c;
  }
  return digits;
}

// Every form a visitor may type a MAC in, so that a search matches whichever was pasted.
std::string mac_forms(std::string_view mac) {
  const std::string digits = lower(mac_digits(mac));
  std::string forms = lower(mac);
  // A text that is not twelve characters once separators go is searched only as written.
  if (digits.size() != 12) return forms;
  // The forms are joined by NUL so a search cannot match across two of them: "AA-BB-CC-DD-EE-FF"
  // gives "aa-bb-cc-dd-ee-ff", "aabbccddeeff", "aa:bb:cc:dd:ee:ff" and "aa-bb-cc-dd-ee-ff".
  forms += '\0';
  forms += digits;
  for (const char separator : {':', '-'}) {
    forms += '\0';
    for (std::size_t i = 0; i < 12; i += 2) {
      if (i != 0) forms += separator;
      forms.append(digits, i, 2);
    }
  }
  return forms;
}

// Sorts before every readable time.
constexpr std::int64_t kUnreadable = std::numeric_limits<std::int64_t>::min();
// Not parsed yet: a JSON page reads the times of its rows only.
constexpr std::int64_t kNotRead = kUnreadable + 1;

}  // namespace

StationQuery parse_station_query(const std::vector<std::pair<std::string, std::string>>& params) {
  StationQuery query;
  bool seen[4] = {};
  for (const auto& [name, value] : params) {
    // std::exchange sets the flag and returns its old value, so only the first parameter of each
    // name is read and later ones are ignored.
    if (name == "q" && !std::exchange(seen[0], true)) {
      query.q = value;
    } else if (name == "sort" && !std::exchange(seen[1], true)) {
      std::string_view key = value;
      // A leading '-' asks for the reverse order, so "-ip" gives kIp descending. An unknown key,
      // or a bare "-", leaves both sort and descending at their defaults.
      const bool descending = key.starts_with('-');
      if (descending) key.remove_prefix(1);
      for (const SortName& s : kSortNames) {
        if (s.text == key) {
          query.sort = s.sort;
          query.descending = descending;
        }
      }
    } else if (name == "page" && !std::exchange(seen[2], true)) {
      query.page = positive(value).value_or(1);
    } else if (name == "per" && !std::exchange(seen[3], true)) {
      // An unreadable or zero per gives 200, and anything above 1000 is cut to 1000.
      query.per = std::min(positive(value).value_or(StationQuery::kDefaultPerPage),
                           StationQuery::kMaxPerPage);
    }
  }
  return query;
}

std::string sort_text(StationSort sort, bool descending) {
  for (const SortName& s : kSortNames) {
    if (s.sort != sort) continue;
    std::string text = descending ? "-" : "";
    text += s.text;
    return text;
  }
  // kTable, or any value without a name, gives empty text, which callers read as table order and
  // leave out of links.
  return {};
}

std::pair<std::string, bool> bare_address(std::string_view ip) {
  std::string bare;
  bool changed = false;
  for (std::size_t i = 0; i < ip.size(); ++i) {
    if (ip[i] == '(' && i + 2 < ip.size() && (ip[i + 1] == 'D' || ip[i + 1] == 'd') &&
        ip[i + 2] == ')') {
      changed = true;
      i += 2;
    } else if (ip[i] != ' ') {
      bare += ip[i];
    }
  }
  return {bare, changed};
}

StationList::StationList(std::vector<Station> stations, std::uint64_t version)
    : stations_(std::move(stations)), version_(version) {}

const std::vector<std::uint32_t>& StationList::order(StationSort sort) const {
  std::scoped_lock lock(mutex_);
  auto& order = orders_[static_cast<std::size_t>(sort)];
  // A built order holds one entry per station, so its size tells whether it is done. For an empty
  // list the empty vector already qualifies, and no key is read.
  if (order.size() == stations_.size()) return order;
  std::vector<std::uint32_t> positions(stations_.size());
  for (std::uint32_t i = 0; i < positions.size(); ++i) positions[i] = i;
  // Each key is worked out once per station, not once per comparison.
  auto sort_by = [&](auto key_of) {
    using Key = decltype(key_of(stations_.front()));
    // Key comes from an unevaluated call, so front() is never actually called. stable_sort keeps
    // stations with equal keys in table order, which a descending page then reverses.
    std::vector<Key> keys;
    keys.reserve(stations_.size());
    for (const Station& s : stations_) keys.push_back(key_of(s));
    std::stable_sort(positions.begin(), positions.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return keys[a] < keys[b]; });
  };
  switch (sort) {
    case StationSort::kTable:
      break;
    case StationSort::kMac:
      sort_by([](const Station& s) { return lower(mac_digits(s.mac)); });
      break;
    case StationSort::kIp:
      // Addresses as numbers; a text that is no address follows them, in text order.
      sort_by([](const Station& s) {
        const std::string bare = bare_address(s.ip).first;
        in_addr address{};
        if (inet_pton(AF_INET, bare.c_str(), &address) == 1) {
          return std::tuple(0, ntohl(address.s_addr), std::string());
        }
        return std::tuple(1, 0u, bare);
      });
      break;
    case StationSort::kName:
      sort_by([](const Station& s) { return lower(s.host_name); });
      break;
    case StationSort::kVendor:
      sort_by([](const Station& s) { return lower(s.vendor); });
      break;
    case StationSort::kSeen:
      // An unreadable time counts as the earliest.
      for (std::size_t i = 0; i < stations_.size(); ++i) seen_seconds(i);
      // seen_seconds was called for every position just above, with order's lock held, so the
      // comparison reads only filled values. kUnreadable is the smallest int64 and sorts first.
      std::stable_sort(positions.begin(), positions.end(),
                       [&](std::uint32_t a, std::uint32_t b) { return seen_[a] < seen_[b]; });
      break;
  }
  order = std::move(positions);
  return order;
}

std::int64_t StationList::seen_seconds(std::size_t position) const {
  // Sized on first use, with every slot kNotRead until its text is parsed. Both sentinels sit at
  // the bottom of the int64 range.
  if (seen_.size() != stations_.size()) seen_.assign(stations_.size(), kNotRead);
  std::int64_t& seconds = seen_[position];
  if (seconds == kNotRead) {
    const auto when = platform::parse_time_text(stations_[position].last_seen);
    // floor rounds down to whole seconds, so times before the epoch also round toward the earlier
    // second.
    seconds = when ? std::chrono::floor<std::chrono::seconds>(*when).time_since_epoch().count()
                   : kUnreadable;
  }
  return seconds;
}

std::optional<std::chrono::system_clock::time_point> StationList::seen_time(
    const Station& station) const {
  // The position is found by pointer arithmetic, so station must be an element of stations_, as
  // select's rows are.
  const auto position = static_cast<std::size_t>(&station - stations_.data());
  std::scoped_lock lock(mutex_);
  const std::int64_t seconds = seen_seconds(position);
  if (seconds == kUnreadable) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

bool StationList::matches(std::size_t position, std::string_view lower_q) const {
  // A substring match against the station's NUL-separated haystack, which select fills before
  // calling this.
  return haystacks_[position].find(lower_q) != std::string::npos;
}

StationList::Selection StationList::select(const StationQuery& query) const {
  const std::vector<std::uint32_t>& sorted = order(query.sort);
  const std::string lower_q = lower(query.q);
  std::vector<std::uint32_t> found;
  const std::vector<std::uint32_t>* rows = &sorted;
  if (!lower_q.empty()) {
    {
      std::scoped_lock lock(mutex_);
      // Built once for the whole list on the first search. IPv6 texts are added as stored and the
      // other fields lowered; vendor_class is not searched.
      if (haystacks_.size() != stations_.size()) {
        haystacks_.reserve(stations_.size());
        for (const Station& s : stations_) {
          std::string text = mac_forms(s.mac);
          for (const std::string* field : {&s.ip, &s.host_name, &s.vendor, &s.dhcp_name}) {
            text += '\0';
            text += lower(*field);
          }
          for (const Station::Ipv6Address& address : s.ipv6) {
            text += '\0';
            text += address.address;
          }
          haystacks_.push_back(std::move(text));
        }
      }
    }
    // Filtering the sorted order keeps the matches in the requested order.
    for (const std::uint32_t position : sorted) {
      if (matches(position, lower_q)) found.push_back(position);
    }
    rows = &found;
  }

  Selection selection;
  selection.matched = rows->size();
  // per is clamped again, so a query not made by parse_station_query cannot divide by zero or
  // exceed the maximum.
  const std::size_t per = std::clamp<std::size_t>(query.per, 1, StationQuery::kMaxPerPage);
  // Ceiling division, at least one page: 450 rows at 200 per page give 3 pages, and none give 1.
  selection.pages = std::max<std::size_t>(1, (rows->size() + per - 1) / per);
  // A page beyond the last falls back to the first, and Selection.page reports which one was
  // shown.
  selection.page = query.page >= 1 && query.page <= selection.pages ? query.page : 1;
  const std::size_t first = (selection.page - 1) * per;
  // On page 3 of 450 rows, first is 400 and count is 50. min(first, size) keeps the subtraction
  // from wrapping.
  const std::size_t count = std::min(per, rows->size() - std::min(first, rows->size()));
  selection.rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Descending reads the ascending order from its end. Row i of page 3 above is position 449 -
    // (400 + i), so that page shows ascending entries 49 down to 0.
    const std::size_t at = query.descending ? rows->size() - 1 - (first + i) : first + i;
    selection.rows.push_back(&stations_[(*rows)[at]]);
  }
  return selection;
}

}  // namespace hw::web
