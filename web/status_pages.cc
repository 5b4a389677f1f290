/*
 * Builds three HTML status pages as strings: the adapter's counters, the speed and resource
 * figures, and the address conflicts. Each builder starts with a fixed head that links style.css
 * and sets a meta refresh, passes every outside text (adapter names, addresses, the change)
 * through escape_html, and closes the body. The stats page walks a constant table: entries with
 * oid 0 are printed as headings or blank lines, and every other entry is queried from the adapter
 * through AdapterStatistics. No state is kept between calls, so each page is built afresh.
 */
#include "web/status_pages.h"

#include <string_view>

#include "platform/adapter_statistics.h"
#include "platform/time_text.h"
#include "web/file_server.h"

namespace hw::web {
namespace {

// One row of the stats page: the text put before the value, and the counter to query, where 0
// means the row is printed and not queried.
struct CounterLine {
  std::string_view label;
  std::uint32_t oid;
};

// Only the stats page ends its lines with CRLF, through add_line; the other two pages add no line
// ends.
constexpr std::string_view kCrLf = "\r\n";

// The page's counters in the order shown; an empty label is a blank line ("<br>"), a label
// starting with "->" a heading.
constexpr CounterLine kStatsLines[] = {
    {"->General<br>", 0},
    {"XMIT_OK=", platform::OID_GEN_XMIT_OK},
    {"RCV_OK=", platform::OID_GEN_RCV_OK},
    {"XMIT_ERROR=", platform::OID_GEN_XMIT_ERROR},
    {"RCV_ERROR=", platform::OID_GEN_RCV_ERROR},
    {"RCV_NO_BUFFER=", platform::OID_GEN_RCV_NO_BUFFER},
    {"", 0},
    {"DIRECTED_FRAMES_XMIT=", platform::OID_GEN_DIRECTED_FRAMES_XMIT},
    {"MULTICAST_FRAMES_XMIT=", platform::OID_GEN_MULTICAST_FRAMES_XMIT},
    {"BROADCAST_FRAMES_XMIT=", platform::OID_GEN_BROADCAST_FRAMES_XMIT},
    {"DIRECTED_FRAMES_RCV=", platform::OID_GEN_DIRECTED_FRAMES_RCV},
    {"MULTICAST_FRAMES_RCV=", platform::OID_GEN_MULTICAST_FRAMES_RCV},
    {"BROADCAST_FRAMES_RCV=", platform::OID_GEN_BROADCAST_FRAMES_RCV},
    {"", 0},
    {"RCV_CRC_ERROR=", platform::OID_GEN_RCV_CRC_ERROR},
    {"TRANSMIT_QUEUE_LENGTH=", platform::OID_GEN_TRANSMIT_QUEUE_LENGTH},
    {"", 0},
    {"->802.3<br>", 0},
    {"RCV_ERROR_ALIGNMENT=", platform::OID_802_3_RCV_ERROR_ALIGNMENT},
    {"XMIT_ONE_COLLISION=", platform::OID_802_3_XMIT_ONE_COLLISION},
    {"XMIT_MORE_COLLISIONS=", platform::OID_802_3_XMIT_MORE_COLLISIONS},
    {"", 0},
    {"XMIT_DEFERRED=", platform::OID_802_3_XMIT_DEFERRED},
    {"XMIT_MAX_COLLISIONS=", platform::OID_802_3_XMIT_MAX_COLLISIONS},
    {"RCV_OVERRUN=", platform::OID_802_3_RCV_OVERRUN},
    {"XMIT_UNDERRUN=", platform::OID_802_3_XMIT_UNDERRUN},
    {"XMIT_HEARTBEAT_FAILURE=", platform::OID_802_3_XMIT_HEARTBEAT_FAILURE},
    {"XMIT_TIMES_CRS_LOST=", platform::OID_802_3_XMIT_TIMES_CRS_LOST},
    {"XMIT_LATE_COLLISIONS=", platform::OID_802_3_XMIT_LATE_COLLISIONS},
};

// Appends the line and then CRLF, so every stats row, heading and blank alike, ends on a line of
// its own in the source.
void add_line(std::string& page, std::string_view line) {
  page += line;
  page += kCrLf;
}

}  // namespace

std::string BuildAdapterStatsPage(const platform::AdapterStatistics& statistics,
                                  std::string_view adapter_name) {
  std::string page;
  add_line(page,
           "<html><head><META HTTP-EQUIV=\"refresh\" CONTENT=\"5\"><link rel=\"stylesheet\" "
           "type=\"text/css\" href=\"style.css\"/></head><body>");
  // The adapter name is escaped so that its text cannot open markup of its own.
  add_line(page, "->DeviceID:" + escape_html(adapter_name) + "<br><BR>");
  for (const CounterLine& line : kStatsLines) {
    // A heading label carries its own "<br>" ("->General<br>"); an empty label becomes a bare
    // "<br>".
    if (line.oid == 0) {
      add_line(page, line.label.empty() ? "<br>" : line.label);
      continue;
    }
    // Linux counters are 64-bit and unsigned: shown whole.
    const auto value = statistics.QueryAdapterOid(line.oid, adapter_name);
    // With a value 1234, "XMIT_OK=" gives "XMIT_OK=1234<br>"; when the query yields no value, the
    // row reads "XMIT_OK=not supported<br>".
    add_line(page, std::string(line.label) +
                       (value ? std::to_string(*value) + "<br>" : "not supported<br>"));
  }
  add_line(page, "</body></html>");
  return page;
}

std::string BuildSpeedPage(const SpeedFigures& f) {
  std::string page =
      "<html><body>"
      "<head><script type=\"text/javascript\" src=\"bar.js\"></script><link rel=\"stylesheet\" "
      "type=\"text/css\" href=\"style.css\"/><META HTTP-EQUIV=\"refresh\" CONTENT=\"5\"></head>";
  page += "DeviceID:" + escape_html(f.adapter_name) + "<BR><BR>";
  // Integer division: 1,000,000,000 bit/s shows 1000, anything below 1,000,000 shows 0, and so
  // does an unknown speed of 0.
  page += "Interface Speed (MBits): " + std::to_string(f.link_speed / 1000 / 1000) + "<BR>";
  page += "<BR>";
  page += "Last Server Boot Time:" + platform::time_text(f.system_boot_time) + "<br>";
  page += "Last Hostwarden Boot Time:" + platform::time_text(f.service_start_time) + "<br>";
  page += "<BR>";
  // Shifting by 10 divides by 1024 and rounds down: 5,000,000 bytes shows 4882.
  page += "WorksetSize (KB):" + std::to_string(f.working_set_bytes >> 10) + "<br>";
  page += "PagedPool (KB):" + std::to_string(f.paged_pool_bytes >> 10) + "<br>";
  page += "<BR>";
  page += "Last 24 hours ARP Frame Count:" + std::to_string(f.arp_event_count) + "<BR>";
  page += "Last 24 hours New Host Count:" + std::to_string(f.new_host_count) + "<BR>";
  page += "<BR>";
  // What was lost on the way in: by the capture library, and by the full event queue.
  for (const CaptureLoss& c : f.captures) {
    // One line for each capture; with no captures, no lines appear, and only the refused-events
    // line follows.
    page += "Capture " + escape_html(c.adapter_name) + ": received " + std::to_string(c.received) +
            ", dropped " + std::to_string(c.dropped) + ", dropped by the interface " +
            std::to_string(c.dropped_by_interface) + "<BR>";
  }
  page += "Events refused (queue full): " + std::to_string(f.refused_events) + "<BR>";
  page += "</body></html>";
  return page;
}

std::string BuildConflictsPage(const std::vector<ConflictLine>& conflicts, bool watched,
                               std::chrono::minutes window, std::size_t left_out) {
  std::string page =
      "<html><head><META HTTP-EQUIV=\"refresh\" CONTENT=\"30\"><link rel=\"stylesheet\" "
      "type=\"text/css\" href=\"style.css\"/></head><body>";
  page += "<a href=\"/\">Home</a><br><br>";
  if (!watched) {
    page += "Address conflicts are not watched (options/conflict=0).<br>";
  } else {
    // The count is the listed rows plus left_out: 20 rows with left_out 5 read "25", and the next
    // line says "The 20 latest are listed; 5 more not shown."
    page += "Address conflicts of the last " + std::to_string(window.count()) +
            " minutes: " + std::to_string(conflicts.size() + left_out) + "<br>";
    if (left_out != 0) {
      page += "The " + std::to_string(conflicts.size()) + " latest are listed; " +
              std::to_string(left_out) + " more not shown.<br>";
    }
    page += "<br>";
  }
  // The table is written even when conflicts are not watched or none are listed, so the page
  // always holds an empty or filled table with id "conflicts".
  page +=
      "<table id=\"conflicts\" class=\"hosts\"><thead><tr><th>IP</th><th>Change</th>"
      "<th>From MAC</th><th>To MAC</th><th>Last</th></tr></thead><tbody>";
  for (const ConflictLine& c : conflicts) {
    // Each text is escaped once and reused in both the data attributes and the cells.
    const std::string ip = escape_html(c.ip);
    const std::string old_mac = escape_html(c.old_mac);
    const std::string new_mac = escape_html(c.new_mac);
    page += "<tr data-ip=\"" + ip + "\" data-old-mac=\"" + old_mac + "\" data-new-mac=\"" +
            new_mac + "\"><td class=\"ip\">" + ip + "</td><td>" + escape_html(c.change) +
            "</td><td class=\"mac\">" + old_mac + "</td><td class=\"mac\">" + new_mac +
            "</td><td>" + platform::time_text(c.at) + "</td></tr>";
  }
  page += "</tbody></table></body></html>";
  return page;
}

}  // namespace hw::web
