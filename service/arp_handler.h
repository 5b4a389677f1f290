#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "frames/tentry.h"
#include "service/settings.h"

namespace hw::alerts {
class ActivityLog;
class AlertRouter;
}  // namespace hw::alerts
namespace hw::hosts {
class HostTable;
class NameLookups;
struct HostCounters;
}  // namespace hw::hosts
namespace hw::platform {
class Clock;
}  // namespace hw::platform
namespace hw::history {
class HistoryStore;
}  // namespace hw::history

namespace hw::service {

class HistoryLink;

// What the sighting handler works with. Every object must outlive the handler.
struct ArpHandlerContext {
  hosts::HostTable& table;
  hosts::HostCounters& counters;
  std::function<std::string(std::string_view mac)> lookup_vendor;
  hosts::NameLookups& lookups;
  const SettingsStore& settings;
  const platform::Clock& clock;
  const alerts::ActivityLog& log;
  alerts::AlertRouter& alerts;
  // This machine's own IPv4 addresses, which are never in conflict; none when empty. Asked on
  // the main thread, at most once per ArpEventHandler::kOwnAddressesAge, and only while
  // options/conflict is on.
  std::function<std::vector<std::string>()> own_addresses = {};
  // Where sightings, address changes and names are kept; none when null or while it has no
  // store.
  HistoryLink* history = nullptr;
};

// Handles ARP sightings on the main thread: refreshes a known station's entry (a changed
// address gets the "(D)" marker, a missing name is looked up) and appends a new one, which is
// announced through the alert router (the log, syslog, new.cmd and mail, as the settings say;
// the log alone for a station the settings' alert filter quiets) once its name is known. Name
// lookups run on the lookups' workers, so the main thread goes on meanwhile: a new station is
// in the table at once, without a name until its lookup answers (a sighting of it meanwhile
// refreshes that one entry), and is announced from the worker with its name. One lookup per
// station at a time. A lookup the stop cuts short is announced with "unknown ip" and changes
// nothing in the table: the name stays empty (or "unknown ip" for a retry) and is asked again
// at the station's first sighting after the next start. Vendor lookups and all of the table's
// changes run without holding the table's lock across a lookup.
//
// With options/conflict on, every sighting also claims its address in the table's address
// claims (hosts::AddressClaims), under the same lock; a conflict found there is alerted at once,
// after the lock is released, on every channel: "address conflict: " + IP + " moved from " +
// old MAC + " to " + new MAC ("flip-flop" in place of "moved" when the address went back), the
// same text to syslog, a mail tagged " [Address Conflict]" and conflict.cmd. The service's own
// addresses are left out. The alert filter does not quiet conflicts: one involving an ignored
// or randomized station is still worth hearing about. A station that claims more addresses
// within the window than options/conflict_per_station keeps its newest in the watch and is
// alerted the same way, once per window: "address sweep: " + MAC + " claimed " + N +
// " addresses in " + the window + " minutes", a mail tagged " [Address Sweep]", no script.
class ArpEventHandler {
 public:
  // How long the list of this machine's own addresses is trusted.
  static constexpr std::chrono::seconds kOwnAddressesAge{10};

  explicit ArpEventHandler(ArpHandlerContext context);

  // How often the owner calls ReportUnwatchedAddresses.
  static constexpr std::chrono::minutes kUnwatchedReportInterval{1};

  // Takes the sighting (IP, MAC and LastSeen set; Facts.Vlan when read inside a tag) and
  // releases it whatever happens. Never throws: a failure is logged as "LogMessage exception: "
  // + the reason.
  void HandleArpEvent(std::unique_ptr<frames::tentry> sighting);

  // A DHCP request's name and vendor class (MAC and Facts set): stored on the station, or held
  // for a station not yet in the table (kDhcpHoldTime, at most kDhcpHeld stations) until its
  // first ARP or neighbour discovery adds it, so that its first alert carries the name. The
  // request alone adds no station. Never throws.
  void HandleDhcpEvent(std::unique_ptr<frames::tentry> facts);
  // A neighbour discovery sighting (MAC, LastSeen, one address in Facts.IPv6, maybe Router and
  // Vlan): the address goes first in the station's list (at most StationFacts::kMaxIpv6, the
  // least recently seen dropped) and the station is seen. A station the table does not have
  // is new, as from ARP, with an empty IP and its address in the alerts' place of one; its
  // name is looked up once it has an IPv4 address. Never throws.
  void HandleNeighbourEvent(std::unique_ptr<frames::tentry> sighting);
  // The stations whose DHCP facts are held; for tests.
  std::size_t held_dhcp() const { return held_dhcp_.size(); }

  static constexpr std::chrono::minutes kDhcpHoldTime{5};
  static constexpr std::size_t kDhcpHeld = 1024;
  // Between these, on the main thread, every sighting uses the settings of the moment
  // BeginBatch was called: one snapshot for a batch of events, not one each.
  void BeginBatch();
  void EndBatch();

  // Logs the addresses whose claims were refused since the last call because the conflict
  // watch was full (hosts::AddressClaims::kMaxWatched), as "N addresses not watched for
  // conflicts: too many at once"; nothing when none were. Any thread; never throws.
  void ReportUnwatchedAddresses();

 private:
  enum class Lookup { kNone, kRetry, kMissing };

  // Whether this sighting's address is watched for conflicts, and the time it is claimed at.
  struct AddressWatch {
    std::chrono::system_clock::time_point now;
    bool watched;
  };
  // Updates the station when the table has it; false when it is new.
  bool handle_known(const frames::tentry& sighting, const std::shared_ptr<const Settings>& settings,
                    const AddressWatch& watch);
  void handle_new(frames::tentry& sighting, const std::shared_ptr<const Settings>& settings,
                  const AddressWatch& watch);
  // The name of the station at position, found by a lookup of the kind given; on a worker.
  void name_found(const std::string& mac, std::size_t position, Lookup lookup, std::string name);
  void announce(const frames::tentry& entry, std::size_t entry_count, const Settings& settings);
  // The facts of a new station: its sighting's, and those a DHCP request left for it.
  frames::StationFacts new_station_facts(const std::string& mac, frames::StationFacts seen);
  // Marks the station's lookup as under way; false when one already is.
  bool start_lookup(const std::string& mac);
  void end_lookup(const std::string& mac);

  struct ConflictReport;
  struct SweepReport;
  // What a claim of an address found, reported after the table's lock is released.
  struct Claimed;
  void report_claimed(Claimed claimed, const Settings& settings);
  // Whether conflicts are watched for this sighting's address; main thread.
  bool watches_address(const std::string& ip, const Settings& settings,
                       std::chrono::system_clock::time_point now);
  void report_conflict(ConflictReport report, const Settings& settings);
  void report_sweep(SweepReport report, const Settings& settings);
  // The history store of the batch (or of the moment, outside one); null when none.
  std::shared_ptr<history::HistoryStore> history();
  // Keeps a sighting, an address change and a name in the history, when there is one.
  void remember_sighting(const std::string& mac, const std::string& ip, std::uint16_t vlan);
  void remember_change(const std::string& mac, const std::string& from, const std::string& to);
  void remember_name(const std::string& mac, std::string_view source, const std::string& name);

  ArpHandlerContext c_;
  // The snapshot of the batch being handled; main thread only.
  std::shared_ptr<const Settings> batch_settings_;
  std::shared_ptr<history::HistoryStore> batch_history_;
  // This machine's own addresses and when they were asked (main thread only).
  std::vector<std::string> own_addresses_;
  std::optional<std::chrono::system_clock::time_point> own_addresses_at_;
  // DHCP facts of stations not yet in the table, and when they came (main thread only): in
  // the order they came, the oldest first, with an index by MAC, so that the oldest and those
  // held too long go in O(1) each.
  struct HeldDhcp {
    std::string mac;
    std::string name;
    std::string vendor_class;
    std::chrono::system_clock::time_point at;
  };
  std::list<HeldDhcp> held_dhcp_;
  std::unordered_map<std::string, std::list<HeldDhcp>::iterator> held_dhcp_index_;
  // The stations whose name is being looked up (main thread and workers).
  std::mutex lookups_mutex_;
  std::unordered_set<std::string> looking_up_;
};

}  // namespace hw::service
