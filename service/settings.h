#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "alerts/alert_filter.h"
#include "alerts/alert_router.h"
#include "platform/snapshot_store.h"

namespace hw::service {

// Every value the configuration reader sets, in the order it reads them. Before the first read
// every value is the zero of its kind (false, 0, empty).
struct Settings {
  std::string program_dir;
  std::string version_text;

  bool syslog = false;
  std::string syslog_host;
  bool dns = false;
  bool dns_retry = false;
  std::int32_t arp_maxdays = 0;
  std::int32_t capture_index = 0;
  std::int32_t capture_mode = 0;
  bool capture_promisc = false;
  bool capture_hsrp = false;
  bool capture_stp = false;
  bool capture_cdp = false;
  bool mail_start = false;
  std::string mail_from;
  std::string mail_to;
  std::string mail_server;
  std::string mail_subject;
  bool web_start = false;
  std::int32_t web_port = 0;
  // Who may connect to the web server: IPv4 addresses and CIDR blocks, comma-separated; empty
  // lets everyone in.
  std::string web_allow;
  // With a password, the web server asks every request for this user and password (HTTP
  // Basic); empty leaves it open.
  std::string web_user;
  std::string web_password;
  bool script_new = false;
  std::string script_daily;
  bool monitor = false;
  bool sensnetwork = false;
  // Alert when an IPv4 address passes to another station while its holder, seen within the
  // window, is still about.
  bool conflict = false;
  std::chrono::minutes conflict_window{0};
  // The addresses one station holds in the watch at once; more within the window is a sweep.
  std::size_t conflict_per_station = 256;
  // What a station says about itself beyond ARP, read from its DHCP requests (name, vendor
  // class), its IPv6 neighbour discovery (addresses, router mark) and the 802.1Q tag of its
  // frames (VLAN; a VLAN's addresses are claimed apart from another's).
  bool learn_dhcp = false;
  bool learn_ipv6 = false;
  bool learn_vlan = false;

  // [alerts]: the new stations announced on the log alone (alerts/ignore, and with
  // alerts/randomized those of a randomized address) and the prefixes that are not randomized
  // (alerts/randomized_except), which the station page's mark follows too.
  alerts::AlertFilter alert_filter;

  // Digests of new-station alerts (0: off) and the webhook channel.
  std::size_t mail_digest = 0;
  bool webhook_start = false;
  std::string webhook_url;
  std::string webhook_header;
  alerts::WebhookFormat webhook_format = alerts::WebhookFormat::kJson;
  std::size_t webhook_digest = 0;

  std::string local_host_name;

  // [history]: who held which address when, every alert and every name, kept in an SQLite
  // file (history/file, beside the table unless absolute) for history/keep_days days and at
  // most history/max_mb MiB. A station unseen for longer than history/gap_minutes starts a
  // new holding when it comes back. Read at start.
  bool history_start = false;
  std::string history_file;
  std::int32_t history_keep_days = 0;
  std::int32_t history_max_mb = 0;
  std::int32_t history_gap_minutes = 0;
};

// The current settings; the configuration reader replaces them whole. A handler takes one
// snapshot per event, so a re-read in the middle cannot mix old and new values.
using SettingsStore = platform::SnapshotStore<Settings>;

// What the alert channels need of one snapshot.
alerts::AlertSettings alert_settings(const Settings& settings);

}  // namespace hw::service
