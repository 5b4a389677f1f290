#include "service/arp_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "alerts/activity_log.h"
#include "alerts/alert_filter.h"
#include "alerts/alert_router.h"
#include "frames/text_forms.h"
#include "hosts/host_table.h"
#include "hosts/host_table_file.h"
#include "hosts/name_lookups.h"
#include "hosts/table_commands.h"
#include "tests/fakes/eventually.h"
#include "tests/fakes/fake_channels.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_resolver.h"
#include "tests/fakes/fixed_local_time.h"
#include "tests/fakes/gated_resolver.h"
#include "tests/fakes/log_texts.h"
#include "tests/fakes/temp_dir.h"

namespace hw::service {
namespace {

using namespace std::chrono_literals;

class ArpHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::use_utc_and_c_locale();
    resolver_.names["192.168.1.20"] = {"pc20.lan", {"pc20"}};
    resolver_.names["10.0.0.5"] = {"five.lan", {}};
    configure([](Settings&) {});
  }

  void configure(const std::function<void(Settings&)>& change) {
    Settings s = *settings_.get();
    s.program_dir = dir_.path().string();
    s.local_host_name = "watch";
    s.web_port = 9090;
    s.mail_subject = "Hostwarden@watch";
    s.syslog_host = "127.0.0.1";
    s.mail_server = "127.0.0.1";
    s.mail_from = "a@x";
    s.mail_to = "b@y";
    s.dns = true;
    change(s);
    settings_.publish(s);
  }

  void sight(const std::string& ip, const std::string& mac = "001122-334455",
             const std::string& seen = "12/16/26 07:18:35", std::uint16_t vlan = 0) {
    handler_.HandleArpEvent(
        std::make_unique<frames::tentry>(frames::tentry{.IP = ip,
                                                        .MAC = mac,
                                                        .Vendor = "",
                                                        .LastSeen = seen,
                                                        .HostName = "",
                                                        .Facts = {.Vlan = vlan}}));
  }
  void dhcp(const std::string& mac, const std::string& name, const std::string& vendor_class) {
    handler_.HandleDhcpEvent(std::make_unique<frames::tentry>(
        frames::tentry{.MAC = mac,
                       .LastSeen = "12/16/26 07:18:35",
                       .Facts = {.DhcpName = name, .VendorClass = vendor_class}}));
  }
  void neighbour(const std::string& mac, const char* address, const std::string& seen,
                 bool router = false) {
    handler_.HandleNeighbourEvent(std::make_unique<frames::tentry>(frames::tentry{
        .MAC = mac,
        .LastSeen = seen,
        .Facts = {.IPv6 = {{.address = *frames::Ipv6FromText(address), .LastSeen = seen}},
                  .Router = router}}));
  }
  static std::vector<std::string> addresses(const frames::tentry& e) {
    std::vector<std::string> texts;
    for (const frames::Ipv6Seen& seen : e.Facts.IPv6) {
      texts.push_back(frames::Ipv6ToText(seen.address.data()) + " " + seen.LastSeen);
    }
    return texts;
  }

  frames::tentry entry(std::size_t position) { return table_.lock().entries().at(position); }
  std::size_t entries() { return table_.lock().size(); }

  // The texts of the log lines, without thread id and time.
  // Alert lines are queued; the reader writes them out first, as a stop does.
  std::vector<std::string> log_texts() const {
    log_.Flush();
    return fakes::log_texts(dir_.read("log.txt"));
  }

  // What a second handler beside handler_ needs: its own table or lookups, every vendor " ".
  ArpHandlerContext context_with(hosts::HostTable& table, hosts::NameLookups& lookups) {
    return {.table = table,
            .counters = counters_,
            .lookup_vendor = [](std::string_view) { return std::string(" "); },
            .lookups = lookups,
            .settings = settings_,
            .clock = clock_,
            .log = log_,
            .alerts = router_};
  }

  fakes::TempDir dir_;
  alerts::ActivityLog log_{dir_.path() / "log.txt"};
  SettingsStore settings_;
  fakes::FakeClock clock_{std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 8h};
  fakes::FakeResolver resolver_;
  // Lookups on the calling thread: each sighting is handled whole before the next.
  hosts::NameLookups lookups_{resolver_, [](std::string_view) {}, {.workers = 0}};
  // A watch of a few addresses, so that a test can fill it.
  static constexpr std::size_t kWatched = 16;
  hosts::HostTable table_{kWatched};
  hosts::HostCounters counters_;
  std::map<std::string, std::string> vendors_ = {{"001122", "Vendor Name"}};
  fakes::FakeSyslogSender syslog_;
  fakes::FakeScriptRunner scripts_;
  fakes::FakeMailSender mail_;
  fakes::FakeWebhookSender webhook_;
  alerts::AlertRouter router_{log_, syslog_, scripts_, mail_, &webhook_};
  ArpEventHandler handler_{{.table = table_,
                            .counters = counters_,
                            .lookup_vendor =
                                [this](std::string_view mac) {
                                  const auto it = vendors_.find(std::string(mac.substr(0, 6)));
                                  return it == vendors_.end() ? std::string(" ") : it->second;
                                },
                            .lookups = lookups_,
                            .settings = settings_,
                            .clock = clock_,
                            .log = log_,
                            .alerts = router_,
                            .own_addresses =
                                [this] {
                                  ++own_address_queries_;
                                  return own_addresses_;
                                }}};
  std::vector<std::string> own_addresses_ = {"192.168.1.5"};
  int own_address_queries_ = 0;
};

TEST_F(ArpHandlerTest, FirstSightingAppendsAndAnnouncesSecondOnlyRefreshes) {
  sight("192.168.1.20");
  frames::tentry e = entry(0);
  EXPECT_EQ(e.IP, "192.168.1.20");
  EXPECT_EQ(e.MAC, "001122-334455");
  EXPECT_EQ(e.Vendor, "Vendor Name");
  EXPECT_EQ(e.HostName, "pc20.lan;pc20");
  EXPECT_EQ(e.LastSeen, "12/16/26 07:18:35");
  EXPECT_EQ(counters_.ArpEventCount, 1u);
  EXPECT_EQ(counters_.NewHostCount, 1u);
  EXPECT_EQ(log_texts(),
            std::vector<std::string>{"new entry added. (1) 001122-334455 - 192.168.1.20"});

  sight("192.168.1.20", "001122-334455", "12/16/26 07:19:00");
  e = entry(0);
  EXPECT_EQ(e.LastSeen, "12/16/26 07:19:00");
  EXPECT_EQ(e.IP, "192.168.1.20");
  EXPECT_EQ(counters_.ArpEventCount, 2u);
  EXPECT_EQ(counters_.NewHostCount, 1u);
  EXPECT_EQ(log_texts().size(), 1u);
  EXPECT_EQ(resolver_.lookups, 1);
}

// Sightings of one station, one after another; each step states what the entry then holds.
TEST_F(ArpHandlerTest, RepeatedSightingsOfOneStation) {
  struct Step {
    const char* ip;
    const char* stored_ip;
    const char* stored_name;       // nullptr: not checked
    const char* answer = nullptr;  // a name the resolver knows for ip from this step on
    bool reset_before = false;     // the web command empties the name first
  };
  struct Case {
    const char* name;
    bool dns;
    bool dns_retry;
    std::vector<Step> steps;
    int lookups;
  } cases[] = {
      {"address changes are marked silently",
       true,
       false,
       {{"192.168.1.20", "192.168.1.20", "pc20.lan;pc20"},
        {"192.168.1.30", "192.168.1.30(D)", "pc20.lan;pc20"},
        {"192.168.1.30", "192.168.1.30(D)", nullptr},
        {"192.168.1.20", "192.168.1.20(D)", nullptr},
        {"0.0.0.0", "0.0.0.0(D)", nullptr},
        {"10.0.0.5", "10.0.0.5", "pc20.lan;pc20"}},
       1},
      {"an unset address is replaced without marker; 0.0.0.0 is never looked up",
       true,
       false,
       {{"0.0.0.0", "0.0.0.0", "unknown ip"},
        {"10.0.0.5", "10.0.0.5", "unknown ip"}},  // the name kept: retries are off
       0},
      {"without dns the name comes at the next sighting",
       false,
       false,
       {{"192.168.1.20", "192.168.1.20", ""}, {"192.168.1.20", "192.168.1.20", "pc20.lan;pc20"}},
       1},
      {"a retry gives up with a full stop; a reset starts the lookups again",
       true,
       true,
       {{"10.9.9.9", "10.9.9.9", "unknown ip"},
        {"10.9.9.9", "10.9.9.9", "unknown ip."},
        {"10.9.9.9", "10.9.9.9", "unknown ip."},
        {"10.9.9.9", "10.9.9.9", "late.lan", "late.lan", /*reset_before=*/true}},
       3},
      {"a retry finds a name at last",
       true,
       true,
       {{"10.9.9.9", "10.9.9.9", "unknown ip"}, {"10.9.9.9", "10.9.9.9", "found.lan", "found.lan"}},
       2},
      {"an address holding 255 is never looked up",
       true,
       false,
       {{"10.0.255.7", "10.0.255.7", "unknown ip"}},
       0},
  };
  const auto known_names = resolver_.names;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    table_.lock().assign({});
    resolver_.names = known_names;
    resolver_.lookups = 0;
    std::filesystem::remove(dir_.path() / "log.txt");
    configure([&](Settings& s) {
      s.dns = c.dns;
      s.dns_retry = c.dns_retry;
    });
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.ip);
      if (step.answer != nullptr) resolver_.names[step.ip] = {step.answer, {}};
      if (step.reset_before) {
        EXPECT_TRUE(hosts::ResetHostEntry(table_, "001122-334455", [](std::string_view) {}));
      }
      sight(step.ip);
      EXPECT_EQ(entry(0).IP, step.stored_ip);
      if (step.stored_name != nullptr) {
        EXPECT_EQ(entry(0).HostName, step.stored_name);
      }
    }
    EXPECT_EQ(entries(), 1u);
    EXPECT_EQ(log_texts().size(), 1u);  // only the first sighting is announced
    EXPECT_EQ(resolver_.lookups, c.lookups);
  }
}

TEST_F(ArpHandlerTest, DeletedStationIsAppendedAgainAndTheHoleCounts) {
  sight("192.168.1.20");
  sight("10.0.0.5", "00A0C9-14C829");
  EXPECT_TRUE(hosts::DeleteHostEntry(table_, "001122-334455",
                                     [this](std::string_view l) { log_.WriteLog(l); }));
  sight("192.168.1.20");
  EXPECT_EQ(entries(), 3u);
  EXPECT_EQ(entry(0).MAC, "");
  EXPECT_EQ(entry(2).MAC, "001122-334455");
  EXPECT_EQ(counters_.NewHostCount, 3u);
  EXPECT_EQ(log_texts().back(), "new entry added. (3) 001122-334455 - 192.168.1.20");
}

TEST_F(ArpHandlerTest, NewStationIsAnnouncedOnEveryChannel) {
  configure([](Settings& s) {
    s.syslog = true;
    s.mail_start = true;
    s.script_new = true;
  });
  sight("192.168.1.21", "0A0B0C-0D0E0F");  // no vendor listed, no name known
  ASSERT_EQ(syslog_.sent.size(), 1u);
  // Two blanks before the underscore.
  EXPECT_EQ(syslog_.sent[0].second,
            "new entry added: 0A0B0C-0D0E0F ( )  _ 192.168.1.21 (unknown ip)");
  ASSERT_EQ(mail_.started.size(), 1u);
  EXPECT_EQ(mail_.started[0].mail.Subject, "Hostwarden@watch [New Host]");
  EXPECT_EQ(mail_.started[0].mail.Body,
            "Detected new host at 12/16/26 08:00:00\r\n\r\nIP Address:192.168.1.21\r\n"
            "Hostname:unknown ip\r\nEthernet Address:0A0B0C-0D0E0F\r\nEthernet Vendor: \r\n"
            "\r\nAll hosts here http://watch:9090/");
  ASSERT_EQ(scripts_.new_host.size(), 1u);
  const frames::tentry& fields = scripts_.new_host[0].second;
  EXPECT_EQ(scripts_.new_host[0].first, dir_.path().string());
  EXPECT_EQ((std::vector<std::string>{fields.IP, fields.MAC, fields.Vendor, fields.LastSeen,
                                      fields.HostName}),
            (std::vector<std::string>{"192.168.1.21", "0A0B0C-0D0E0F", " ", "12/16/26 07:18:35",
                                      "unknown ip"}));

  sight("192.168.1.21", "0A0B0C-0D0E0F");  // known now: nothing more is announced
  EXPECT_EQ(syslog_.sent.size(), 1u);
  EXPECT_EQ(mail_.started.size(), 1u);
  EXPECT_EQ(scripts_.new_host.size(), 1u);
}

// The webhook gets the station's fields; the digest's minute is the clock's, not LastSeen's.
TEST_F(ArpHandlerTest, NewStationsReachTheWebhookAndTheMinutesDigest) {
  configure([](Settings& s) {
    s.dns = false;
    s.mail_start = true;
    s.mail_digest = 1;
    s.webhook_start = true;
    s.webhook_url = "http://127.0.0.1/hook";
  });
  sight("192.168.1.21", "001122-000021");
  sight("192.168.1.22", "001122-000022");
  sight("192.168.1.23", "0A0B0C-000023");
  ASSERT_EQ(webhook_.started.size(), 3u);
  const auto post = nlohmann::json::parse(webhook_.started[1].request.body);
  EXPECT_EQ(post["event"], "new_station");
  EXPECT_EQ(post["mac"], "001122-000022");
  EXPECT_EQ(post["ip"], "192.168.1.22");
  EXPECT_EQ(post["vendor"], "Vendor Name");
  EXPECT_EQ(post["time"], "2026-12-16T08:00:00Z");
  EXPECT_EQ(post["text"], "new entry added. (2) 001122-000022 - 192.168.1.22");
  ASSERT_EQ(mail_.started.size(), 1u);

  clock_.advance(60s);
  router_.SendEndedDigests(clock_.now(), alert_settings(*settings_.get()));
  ASSERT_EQ(mail_.started.size(), 2u);
  EXPECT_EQ(mail_.started[1].mail.Subject, "Hostwarden@watch [New Host] [Digest]");
  EXPECT_EQ(mail_.started[1].mail.Body,
            "2 new hosts in the minute from 12/16/26 08:00:00\r\n"
            "001122-000022 192.168.1.22 (Vendor Name)  last seen 12/16/26 07:18:35\r\n"
            "0A0B0C-000023 192.168.1.23 ( )  last seen 12/16/26 07:18:35"
            "\r\n\r\nAll hosts here http://watch:9090/");
}

// A batch of events is handled with the settings of its start; the next batch sees a change.
TEST_F(ArpHandlerTest, ABatchKeepsTheSettingsItBeganWith) {
  configure([](Settings& s) { s.syslog = true; });
  handler_.BeginBatch();
  configure([](Settings& s) { s.syslog = false; });
  sight("192.168.1.21", "0A0B0C-0D0E0F");
  handler_.EndBatch();
  EXPECT_EQ(syslog_.sent.size(), 1u);
  handler_.BeginBatch();
  sight("192.168.1.22", "0A0B0C-0D0E10");
  handler_.EndBatch();
  EXPECT_EQ(syslog_.sent.size(), 1u);
  // Outside a batch, the settings of the moment.
  configure([](Settings& s) { s.syslog = true; });
  sight("192.168.1.23", "0A0B0C-0D0E11");
  EXPECT_EQ(syslog_.sent.size(), 2u);
}

TEST_F(ArpHandlerTest, AFailingChannelDoesNotSilenceTheOthers) {
  configure([](Settings& s) {
    s.syslog = true;
    s.mail_start = true;
  });
  syslog_.fail = true;
  sight("192.168.1.20");
  EXPECT_EQ(mail_.started.size(), 1u);
  EXPECT_EQ(log_texts(), (std::vector<std::string>{
                             "new entry added. (1) 001122-334455 - 192.168.1.20",
                             "LogMessage exception: syslog host '127.0.0.1': unreachable"}));
  EXPECT_EQ(entries(), 1u);
}

TEST_F(ArpHandlerTest, NameIsLookedUpOffTheMainThreadOnceAndAnnouncedWithIt) {
  configure([](Settings& s) {
    s.syslog = true;
    s.mail_start = true;
  });
  fakes::GatedResolver resolver;
  resolver.names = {{"192.168.1.20", "pc20.lan"}};
  resolver.held = {"192.168.1.20"};
  std::optional<hosts::NameLookups> lookups;
  lookups.emplace(
      resolver, [](std::string_view) {}, hosts::NameLookups::Options{.workers = 1});
  ArpEventHandler async(context_with(table_, *lookups));
  const auto sight_async = [&](const std::string& seen) {
    async.HandleArpEvent(std::make_unique<frames::tentry>(frames::tentry{.IP = "192.168.1.20",
                                                                         .MAC = "001122-334455",
                                                                         .Vendor = "",
                                                                         .LastSeen = seen,
                                                                         .HostName = ""}));
  };
  // The handler returns while the resolver still thinks; the station is in the table, unnamed.
  sight_async("12/16/26 07:18:35");
  ASSERT_TRUE(fakes::eventually([&] { return resolver.asked == 1; }));
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(entry(0).HostName, "");
  EXPECT_EQ(dir_.read("log.txt"), "");
  // Seen again meanwhile: the same entry is refreshed, and nobody asks twice.
  sight_async("12/16/26 07:18:40");
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(entry(0).LastSeen, "12/16/26 07:18:40");

  resolver.release("192.168.1.20");
  ASSERT_TRUE(fakes::eventually([&] { return !log_texts().empty(); }));
  lookups.reset();  // the worker has finished the announcement
  EXPECT_EQ(entry(0).HostName, "pc20.lan");
  EXPECT_EQ(log_texts(),
            std::vector<std::string>{"new entry added. (1) 001122-334455 - 192.168.1.20"});
  EXPECT_EQ(syslog_.sent.at(0).second,
            "new entry added: 001122-334455 ( )  _ 192.168.1.20 (pc20.lan)");
  ASSERT_EQ(mail_.started.size(), 1u);
  EXPECT_NE(mail_.started[0].mail.Body.find("Hostname:pc20.lan\r\n"), std::string::npos);
  EXPECT_EQ(resolver.asked, 1);
}

// The stop cuts two lookups short: a new station's, announced as a miss but saved unnamed, and
// a known station's retry, which keeps its "unknown ip" rather than giving up. After a start
// that loads the file, the unnamed station's first sighting has its name looked up, with the
// retries off.
TEST_F(ArpHandlerTest, ALookupCutShortAtTheStopIsAskedAgainAfterTheNextStart) {
  configure([](Settings& s) {
    s.syslog = true;
    s.dns_retry = true;
  });
  table_.lock().assign({{.IP = "192.168.1.21",
                         .MAC = "0A0B0C-0D0E0F",
                         .Vendor = " ",
                         .LastSeen = "12/16/26 07:00:00",
                         .HostName = "unknown ip"}});
  fakes::GatedResolver resolver;
  resolver.held = {"192.168.1.20", "192.168.1.21"};
  std::optional<hosts::NameLookups> lookups;
  lookups.emplace(
      resolver, [](std::string_view) {}, hosts::NameLookups::Options{.workers = 2});
  ArpEventHandler stopping(context_with(table_, *lookups));
  for (const char* ip : {"192.168.1.21", "192.168.1.20"}) {
    stopping.HandleArpEvent(std::make_unique<frames::tentry>(frames::tentry{
        .IP = ip, .MAC = ip[11] == '0' ? "001122-334455" : "0A0B0C-0D0E0F", .LastSeen = ""}));
  }
  EXPECT_TRUE(fakes::eventually([&] { return resolver.asked == 2; }));
  lookups->finish(50ms);
  resolver.release("192.168.1.20");
  resolver.release("192.168.1.21");
  lookups.reset();  // the late answers go nowhere
  ASSERT_EQ(syslog_.sent.size(), 1u);
  EXPECT_EQ(syslog_.sent[0].second,
            "new entry added: 001122-334455 ( )  _ 192.168.1.20 (unknown ip)");
  EXPECT_EQ(entry(0).HostName, "unknown ip");
  EXPECT_EQ(entry(1).HostName, "");

  const std::filesystem::path file = dir_.path() / "hostwarden.xml";
  ASSERT_EQ(hosts::save_table_file(table_, file, {.version_text = "1", .clock = clock_, .log = {}})
                .outcome,
            hosts::XmlSaveResult::Outcome::kSaved);
  hosts::HostTable loaded;
  hosts::array_from_xml(loaded, file,
                        {.arp_maxdays = 30, .clock = clock_, .log = [](std::string_view) {}});
  ASSERT_EQ(loaded.lock().size(), 2u);
  EXPECT_EQ(loaded.lock().entries().at(1).HostName, "");
  configure([](Settings& s) { s.dns_retry = false; });
  ArpEventHandler restarted(context_with(loaded, lookups_));
  restarted.HandleArpEvent(std::make_unique<frames::tentry>(
      frames::tentry{.IP = "192.168.1.20", .MAC = "001122-334455", .LastSeen = ""}));
  EXPECT_EQ(loaded.lock().entries().at(1).HostName, "pc20.lan;pc20");
  EXPECT_EQ(resolver_.lookups, 1);
}

constexpr const char* kA = "001122-334455";
constexpr const char* kB = "0A0B0C-0D0E0F";

std::vector<std::string> conflict_lines(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    if (t.starts_with("address conflict: ")) out.push_back(t);
  }
  return out;
}

// Sighting sequences; each step is taken minutes after the one before and lists the conflict
// lines it adds. Each case has an address of its own, so the address claims of one case do not
// reach the next.
TEST_F(ArpHandlerTest, AddressConflictsAreAlertedOncePerPairPerWindow) {
  struct Step {
    int minutes_later;
    const char* ip;
    const char* mac;
    std::vector<std::string> lines;
    int times = 1;
    std::uint16_t vlan = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool conflict = true;
  } cases[] = {
      {"a second station within the window, again, then the first back",
       {{0, "192.168.1.20", kA, {}},
        {5,
         "192.168.1.20",
         kB,
         {"address conflict: 192.168.1.20 moved from 001122-334455 to 0A0B0C-0D0E0F"}},
        {1, "192.168.1.20", kB, {}},
        {1,
         "192.168.1.20",
         kA,
         {"address conflict: 192.168.1.20 flip-flop from 0A0B0C-0D0E0F to 001122-334455"}}}},
      {"the first station unseen for longer than the window has left",
       {{0, "192.168.1.21", kA, {}}, {61, "192.168.1.21", kB, {}}}},
      {"a probe from 0.0.0.0 claims nothing",
       {{0, "192.168.1.22", kA, {}}, {1, "0.0.0.0", kB, {}}, {1, "0.0.0.0", kA, {}}}},
      {"a thousand spoofed replies",
       {{0, "192.168.1.23", kA, {}},
        {1,
         "192.168.1.23",
         kB,
         {"address conflict: 192.168.1.23 moved from 001122-334455 to 0A0B0C-0D0E0F"},
         1000}}},
      {"a station that moved to another address leaves its old one",
       {{0, "192.168.1.24", kA, {}}, {1, "192.168.1.25", kA, {}}, {1, "192.168.1.24", kB, {}}}},
      {"this machine's own address is never in conflict",
       {{0, "192.168.1.5", kA, {}}, {1, "192.168.1.5", kB, {}}}},
      {"the same address on two VLANs is two addresses",
       {{0, "192.168.1.27", kA, {}, 1, 10}, {1, "192.168.1.27", kB, {}, 1, 20}}},
      {"on one VLAN it is one",
       {{0, "192.168.1.28", kA, {}, 1, 10},
        {1,
         "192.168.1.28",
         kB,
         {"address conflict: 192.168.1.28 moved from 001122-334455 to 0A0B0C-0D0E0F"},
         1,
         10}}},
      {"a station that moved to another VLAN leaves the address on the old one",
       {{0, "192.168.1.29", kA, {}, 1, 10},
        {1, "192.168.1.29", kA, {}, 1, 20},
        {1, "192.168.1.29", kB, {}, 1, 10}}},
      {"switched off",
       {{0, "192.168.1.26", kA, {}}, {1, "192.168.1.26", kB, {}}, {1, "192.168.1.26", kA, {}}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    table_.lock().assign({});
    std::filesystem::remove(dir_.path() / "log.txt");
    configure([&](Settings& s) {
      s.conflict = c.conflict;
      s.conflict_window = std::chrono::minutes(60);
      s.learn_vlan = true;
    });
    std::vector<std::string> expected;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(std::string(step.ip) + " " + step.mac);
      clock_.advance(std::chrono::minutes(step.minutes_later));
      for (int i = 0; i < step.times; ++i) {
        sight(step.ip, step.mac, "12/16/26 07:18:35", step.vlan);
      }
      expected.insert(expected.end(), step.lines.begin(), step.lines.end());
      EXPECT_EQ(conflict_lines(log_texts()), expected);
    }
  }
}

TEST_F(ArpHandlerTest, AddressConflictReachesEveryChannel) {
  configure([](Settings& s) {
    s.syslog = true;
    s.mail_start = true;
    s.script_new = true;
    s.conflict = true;
    s.conflict_window = std::chrono::minutes(60);
  });
  resolver_.names["192.168.1.30"] = {"pc30.lan", {}};
  sight("192.168.1.30", kA, "12/16/26 07:50:00");
  clock_.advance(std::chrono::minutes(2));
  sight("192.168.1.30", kB, "12/16/26 08:02:00");  // a new station as well: both are alerted

  const std::string text =
      "address conflict: 192.168.1.30 moved from 001122-334455 to 0A0B0C-0D0E0F";
  EXPECT_EQ(conflict_lines(log_texts()), std::vector<std::string>{text});
  ASSERT_EQ(syslog_.sent.size(), 3u);  // A's and B's announcements, and the conflict
  EXPECT_EQ(syslog_.sent[1].second, text);
  ASSERT_EQ(mail_.started.size(), 3u);
  EXPECT_EQ(mail_.started[1].mail.Subject, "Hostwarden@watch [Address Conflict]");
  EXPECT_EQ(mail_.started[1].mail.Body,
            "Detected address conflict at 12/16/26 08:02:00\r\n\r\n"
            "IP Address:192.168.1.30\r\nChange:moved\r\n\r\n"
            "Previous Ethernet Address:001122-334455\r\nPrevious Ethernet Vendor:Vendor Name\r\n"
            "Previous Hostname:pc30.lan\r\nPrevious Last Seen:12/16/26 07:50:00\r\n\r\n"
            "New Ethernet Address:0A0B0C-0D0E0F\r\nNew Ethernet Vendor: \r\n"
            "New Hostname:\r\nNew Last Seen:12/16/26 08:02:00"
            "\r\n\r\nAll hosts here http://watch:9090/");
  ASSERT_EQ(scripts_.conflicts.size(), 1u);
  EXPECT_EQ(scripts_.conflicts[0].first, dir_.path().string());
  EXPECT_EQ(scripts_.conflicts[0].second.ip, "192.168.1.30");
  EXPECT_EQ(scripts_.conflicts[0].second.old_mac, kA);
  EXPECT_EQ(scripts_.conflicts[0].second.new_mac, kB);
  EXPECT_EQ(scripts_.new_host.size(), 2u);  // new.cmd is for new stations only
}

TEST_F(ArpHandlerTest, OwnAddressesAreAskedAgainOnlyWhenTheListHasAged) {
  configure([](Settings& s) {
    s.conflict = true;
    s.conflict_window = std::chrono::minutes(60);
  });
  sight("192.168.1.40", kA);
  sight("192.168.1.40", kA);
  EXPECT_EQ(own_address_queries_, 1);
  clock_.advance(ArpEventHandler::kOwnAddressesAge);
  own_addresses_ = {"192.168.1.40"};  // this machine took the address over
  sight("192.168.1.40", kB);
  EXPECT_EQ(own_address_queries_, 2);
  EXPECT_TRUE(conflict_lines(log_texts()).empty());
}

// A station sweeping addresses fills a watch smaller than its quota; the addresses past it are
// not watched, and counted in a line the service writes once a minute.
TEST_F(ArpHandlerTest, AddressesPastAFullWatchAreCountedOnceAMinute) {
  configure([](Settings& s) {
    s.conflict = true;
    s.conflict_window = std::chrono::minutes(60);
    s.dns = false;
  });
  sight("10.1.0.100", kB);
  for (std::size_t i = 1; i <= kWatched + 3; ++i) sight("10.1.0." + std::to_string(i), kA);
  EXPECT_EQ(table_.lock().claims().size(), kWatched);
  handler_.ReportUnwatchedAddresses();
  handler_.ReportUnwatchedAddresses();  // none since
  const auto texts = log_texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(),
                       "4 addresses not watched for conflicts: too many at once"),
            1);
  // A watched address still gives its conflict; one past the watch is refused again.
  clock_.advance(1min);
  sight("10.1.0.100", kA);
  sight("10.1.0.50", kB);
  EXPECT_EQ(conflict_lines(log_texts()),
            std::vector<std::string>{
                "address conflict: 10.1.0.100 moved from 0A0B0C-0D0E0F to 001122-334455"});
  handler_.ReportUnwatchedAddresses();
  EXPECT_EQ(log_texts().back(), "1 addresses not watched for conflicts: too many at once");
}

// One station sweeping 70 000 addresses within the window keeps to its quota of a watch of
// the default size: it is alerted once as a sweep on every channel, and a conflict between two
// other stations at an address first claimed afterwards is still found.
TEST_F(ArpHandlerTest, ASweepIsAlertedOnceAndBlindsNoOne) {
  configure([](Settings& s) {
    s.syslog = true;
    s.mail_start = true;
    s.webhook_start = true;
    s.webhook_url = "http://127.0.0.1:9/";
    s.conflict = true;
    s.conflict_window = std::chrono::minutes(60);
    s.dns = false;
  });
  hosts::HostTable table;
  ArpEventHandler handler(context_with(table, lookups_));
  const auto sight_in = [&](const std::string& ip, const std::string& mac) {
    handler.HandleArpEvent(std::make_unique<frames::tentry>(
        frames::tentry{.IP = ip, .MAC = mac, .LastSeen = "12/16/26 08:00:00"}));
  };
  handler.BeginBatch();
  for (std::size_t i = 1; i <= 70'000; ++i) {
    if (i % 1000 == 0) clock_.advance(10ms);
    sight_in("10." + std::to_string(i >> 16) + "." + std::to_string(i >> 8 & 0xFF) + "." +
                 std::to_string(i & 0xFF),
             "00A0C9-14C829");
  }
  handler.EndBatch();
  clock_.advance(1min);
  sight_in("192.168.1.20", kA);
  clock_.advance(1min);
  sight_in("192.168.1.20", kB);

  const std::string sweep = "address sweep: 00A0C9-14C829 claimed 257 addresses in 60 minutes";
  const auto texts = log_texts();
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& t) { return t.starts_with("address sweep"); }),
            1);
  EXPECT_NE(std::find(texts.begin(), texts.end(), sweep), texts.end());
  EXPECT_EQ(conflict_lines(texts),
            std::vector<std::string>{
                "address conflict: 192.168.1.20 moved from 001122-334455 to 0A0B0C-0D0E0F"});
  handler.ReportUnwatchedAddresses();  // nothing was refused
  EXPECT_EQ(log_texts().size(), texts.size());

  // The sweeper is new, then sweeps; then the two others are new and in conflict.
  ASSERT_EQ(syslog_.sent.size(), 5u);
  EXPECT_EQ(syslog_.sent[1].second, sweep);
  ASSERT_EQ(mail_.started.size(), 5u);
  EXPECT_EQ(mail_.started[1].mail.Subject, "Hostwarden@watch [Address Sweep]");
  EXPECT_EQ(mail_.started[1].mail.Body,
            "Detected address sweep at 12/16/26 08:00:00\r\n\r\n"
            "Ethernet Address:00A0C9-14C829\r\nEthernet Vendor: \r\nHostname:unknown ip\r\n"
            "Addresses Claimed:257\r\nWindow:60 minutes\r\nLatest IP Address:10.0.1.1"
            "\r\n\r\nAll hosts here http://watch:9090/");
  ASSERT_EQ(webhook_.started.size(), 5u);
  const auto posted = nlohmann::json::parse(webhook_.started[1].request.body);
  EXPECT_EQ(posted["event"], "address_sweep");
  EXPECT_EQ(posted["mac"], "00A0C9-14C829");
  EXPECT_EQ(posted["text"], sweep);
  EXPECT_TRUE(scripts_.conflicts.empty());
}

// Ignored and randomized stations are learned and logged as any other, and alerted nowhere
// else; the stations around them are alerted as usual.
TEST_F(ArpHandlerTest, QuietedNewStationsAreLoggedOnly) {
  configure([](Settings& s) {
    s.syslog = true;
    s.mail_start = true;
    s.script_new = true;
    s.alert_filter = alerts::AlertFilter(true, alerts::parse_prefix_list("52:54:00"),
                                         alerts::parse_ignore_list("192.168.1.40, 00:50:56"));
  });
  struct Case {
    const char* ip;
    const char* mac;
    bool alerted;
  } cases[] = {
      {"192.168.1.40", "001122-334455", false},  // its address is ignored
      {"192.168.1.41", "005056-000010", false},  // its vendor is
      {"192.168.1.42", "0A0B0C-0D0E0F", false},  // randomized
      {"192.168.1.43", "525400-123456", true},   // local, but excepted
      {"192.168.1.44", "001122-334466", true},
  };
  std::vector<std::string> lines;
  std::vector<std::string> alerted_macs;
  for (const Case& c : cases) {
    sight(c.ip, c.mac);
    const std::string count = std::to_string(lines.size() + 1);
    lines.push_back("new entry added. (" + count + ") " + c.mac + " - " + c.ip);
    if (c.alerted) alerted_macs.push_back(c.mac);
  }
  EXPECT_EQ(entries(), std::size(cases));
  EXPECT_EQ(counters_.NewHostCount, std::size(cases));
  EXPECT_EQ(log_texts(), lines);
  std::vector<std::string> syslog_macs;
  for (const auto& [host, text] : syslog_.sent) syslog_macs.push_back(text.substr(17, 13));
  EXPECT_EQ(syslog_macs, alerted_macs);
  std::vector<std::string> mail_macs;
  for (const auto& started : mail_.started) {
    const std::size_t at = started.mail.Body.find("Ethernet Address:");
    mail_macs.push_back(started.mail.Body.substr(at + 17, 13));
  }
  EXPECT_EQ(mail_macs, alerted_macs);
  std::vector<std::string> script_macs;
  for (const auto& [dir, fields] : scripts_.new_host) script_macs.push_back(fields.MAC);
  EXPECT_EQ(script_macs, alerted_macs);
}

// An address conflict is a warning whoever takes part: the filter quiets none.
TEST_F(ArpHandlerTest, ConflictsOfQuietedStationsAreStillAlerted) {
  configure([](Settings& s) {
    s.syslog = true;
    s.conflict = true;
    s.conflict_window = std::chrono::minutes(60);
    s.alert_filter =
        alerts::AlertFilter(true, {}, alerts::parse_ignore_list("192.168.1.30, 001122-334455"));
  });
  sight("192.168.1.30", kA);
  clock_.advance(std::chrono::minutes(2));
  sight("192.168.1.30", kB);  // randomized, and new
  const std::string text =
      "address conflict: 192.168.1.30 moved from 001122-334455 to 0A0B0C-0D0E0F";
  EXPECT_EQ(conflict_lines(log_texts()), std::vector<std::string>{text});
  ASSERT_EQ(syslog_.sent.size(), 1u);  // the conflict, not the two new stations
  EXPECT_EQ(syslog_.sent[0].second, text);
}

}  // namespace
}  // namespace hw::service

namespace hw::service {
namespace {

// A DHCP request before the station's first ARP: the name is held and the station's first
// alerts carry it where reverse DNS has none; the stored name stays DNS's, so the retry rules
// keep their meaning. One after it is stored at once; one held too long is forgotten.
TEST_F(ArpHandlerTest, DhcpNamesReachTheFirstAlertAndStayWithTheStation) {
  configure([](Settings& s) {
    s.syslog = true;
    s.mail_start = true;
  });
  dhcp("0A0B0C-0D0E0F", "laptop-7", "MSFT 5.0");
  EXPECT_EQ(entries(), 0u);  // a request alone adds no station
  clock_.advance(4min);
  sight("192.168.1.21", "0A0B0C-0D0E0F");
  EXPECT_EQ(entry(0).HostName, "unknown ip");
  EXPECT_EQ(entry(0).Facts.DhcpName, "laptop-7");
  EXPECT_EQ(entry(0).Facts.VendorClass, "MSFT 5.0");
  ASSERT_EQ(syslog_.sent.size(), 1u);
  EXPECT_EQ(syslog_.sent[0].second,
            "new entry added: 0A0B0C-0D0E0F ( )  _ 192.168.1.21 (laptop-7)");
  ASSERT_EQ(mail_.started.size(), 1u);
  EXPECT_EQ(mail_.started[0].mail.Body,
            "Detected new host at 12/16/26 08:04:00\r\n\r\nIP Address:192.168.1.21\r\n"
            "Hostname:laptop-7\r\nEthernet Address:0A0B0C-0D0E0F\r\nEthernet Vendor: \r\n"
            "DHCP Name:laptop-7\r\nVendor Class:MSFT 5.0\r\n"
            "\r\nAll hosts here http://watch:9090/");
  EXPECT_EQ(log_texts(),
            std::vector<std::string>{"new entry added. (1) 0A0B0C-0D0E0F - 192.168.1.21"});

  // Known: a later request renames it; one without a name keeps the name.
  dhcp("0A0B0C-0D0E0F", "laptop-8", "");
  dhcp("0A0B0C-0D0E0F", "", "MSFT 6.0");
  EXPECT_EQ(entry(0).Facts.DhcpName, "laptop-8");
  EXPECT_EQ(entry(0).Facts.VendorClass, "MSFT 6.0");

  // Reverse DNS wins where it has a name.
  dhcp("001122-334455", "not-this", "");
  sight("192.168.1.20", "001122-334455");
  EXPECT_EQ(entry(1).HostName, "pc20.lan;pc20");
  EXPECT_EQ(entry(1).Facts.DhcpName, "not-this");
  EXPECT_EQ(syslog_.sent.back().second,
            "new entry added: 001122-334455 (Vendor Name)  _ 192.168.1.20 (pc20.lan;pc20)");

  // Held past its time: the station comes without it.
  dhcp("0A0B0C-0D0E10", "too-early", "");
  clock_.advance(ArpEventHandler::kDhcpHoldTime);
  sight("192.168.1.22", "0A0B0C-0D0E10");
  EXPECT_EQ(entry(2).Facts, frames::StationFacts{});
}

// Requests of stations that never ARP cannot grow the held facts without bound: the oldest go.
TEST_F(ArpHandlerTest, HeldDhcpFactsAreBounded) {
  const auto mac = [](std::size_t i) {
    char text[16];
    std::snprintf(text, sizeof text, "0A0B0C-%06zX", i);
    return std::string(text);
  };
  for (std::size_t i = 0; i <= ArpEventHandler::kDhcpHeld; ++i) {
    dhcp(mac(i), "n" + std::to_string(i), "");
    clock_.advance(1ms);
  }
  sight("10.0.0.1", mac(0));
  sight("10.0.0.2", mac(1));
  sight("10.0.0.3", mac(ArpEventHandler::kDhcpHeld));
  EXPECT_EQ(entry(0).Facts.DhcpName, "");
  EXPECT_EQ(entry(1).Facts.DhcpName, "n1");
  EXPECT_EQ(entry(2).Facts.DhcpName, "n" + std::to_string(ArpEventHandler::kDhcpHeld));
}

// The held facts go in the order they came, a repeated request counting as new; those held
// too long go at the next request, and a flood keeps to the bound.
TEST_F(ArpHandlerTest, HeldDhcpFactsGoOldestFirst) {
  const auto mac = [](std::size_t i) {
    char text[16];
    std::snprintf(text, sizeof text, "0A0B0C-%06zX", i);
    return std::string(text);
  };
  for (std::size_t i = 0; i < 3 * ArpEventHandler::kDhcpHeld; ++i) {
    dhcp(mac(i), "n" + std::to_string(i), "");
    EXPECT_LE(handler_.held_dhcp(), ArpEventHandler::kDhcpHeld);
  }
  clock_.advance(ArpEventHandler::kDhcpHoldTime);
  for (std::size_t i = 0; i < ArpEventHandler::kDhcpHeld; ++i) {
    dhcp(mac(i), "m" + std::to_string(i), "");
    clock_.advance(1ms);
    if (i == 0) {
      EXPECT_EQ(handler_.held_dhcp(), 1u);  // the flood's were held too long
    }
  }
  dhcp(mac(0), "again", "");  // the newest now
  dhcp(mac(5000), "over", "");
  EXPECT_EQ(handler_.held_dhcp(), ArpEventHandler::kDhcpHeld);
  sight("10.0.0.1", mac(0));
  sight("10.0.0.2", mac(1));
  sight("10.0.0.3", mac(2));
  EXPECT_EQ(entry(0).Facts.DhcpName, "again");
  EXPECT_EQ(entry(1).Facts.DhcpName, "");
  EXPECT_EQ(entry(2).Facts.DhcpName, "m2");
  EXPECT_EQ(handler_.held_dhcp(), ArpEventHandler::kDhcpHeld - 2);
}

// A station first seen through IPv6 is new like any other, its address where an IPv4 one
// would stand; its first ARP fills the IP without a change mark and has its name looked up.
// Its addresses go newest first, at most eight.
TEST_F(ArpHandlerTest, NeighbourDiscoveryAddsStationsAndKeepsTheirNewestAddresses) {
  configure([](Settings& s) { s.syslog = true; });
  neighbour("001122-334455", "fe80::211:22ff:fe33:4455", "12/16/26 07:00:00");
  EXPECT_EQ(counters_.NewHostCount, 1u);
  EXPECT_EQ(entry(0).IP, "");
  EXPECT_EQ(entry(0).HostName, "");
  EXPECT_EQ(entry(0).Vendor, "Vendor Name");
  EXPECT_EQ(log_texts(), std::vector<std::string>{
                             "new entry added. (1) 001122-334455 - fe80::211:22ff:fe33:4455"});
  ASSERT_EQ(syslog_.sent.size(), 1u);
  EXPECT_EQ(syslog_.sent[0].second,
            "new entry added: 001122-334455 (Vendor Name)  _ fe80::211:22ff:fe33:4455 ()");
  EXPECT_EQ(resolver_.lookups, 0);

  sight("192.168.1.20", "001122-334455", "12/16/26 07:01:00");
  EXPECT_EQ(entry(0).IP, "192.168.1.20");
  EXPECT_EQ(entry(0).HostName, "pc20.lan;pc20");
  EXPECT_EQ(counters_.NewHostCount, 1u);

  neighbour("001122-334455", "2001:db8::1", "12/16/26 07:02:00");
  neighbour("001122-334455", "fe80::211:22ff:fe33:4455", "12/16/26 07:03:00", true);
  EXPECT_EQ(addresses(entry(0)),
            (std::vector<std::string>{"fe80::211:22ff:fe33:4455 12/16/26 07:03:00",
                                      "2001:db8::1 12/16/26 07:02:00"}));
  EXPECT_TRUE(entry(0).Facts.Router);
  EXPECT_EQ(entry(0).LastSeen, "12/16/26 07:03:00");
  for (int i = 2; i <= 9; ++i) {
    neighbour("001122-334455", ("2001:db8::" + std::to_string(i)).c_str(), "12/16/26 07:04:00");
  }
  const std::vector<std::string> kept = addresses(entry(0));
  ASSERT_EQ(kept.size(), frames::StationFacts::kMaxIpv6);
  EXPECT_EQ(kept.front(), "2001:db8::9 12/16/26 07:04:00");
  EXPECT_EQ(kept.back(), "2001:db8::2 12/16/26 07:04:00");
  EXPECT_EQ(log_texts().size(), 1u);
}

}  // namespace
}  // namespace hw::service
