/*
 * Checks that a host table is saved as a Latin-1 XML file with one node per station and that it
 * loads back. A save leaves holes out, writes through a temporary file that is renamed into place,
 * and on failure keeps the old file and logs one line. A load ages stations by LastSeen against a
 * fake clock, turns aged or MAC-less nodes into holes, and logs how many nodes it read. A refused
 * file leaves the table as it was. The fixture shares one table, one target path, the clock and a
 * log collector, and save and load wrap array_to_xml and array_from_xml around them.
 */
#include "hosts/host_table_file.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <pugixml.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "frames/text_forms.h"
#include "hosts/host_table.h"
#include "tests/fakes/built_locale.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/file_size_limit.h"
#include "tests/fakes/fixed_local_time.h"
#include "tests/fakes/temp_dir.h"

namespace hw::hosts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// MAC, Vendor, IP, HostName, LastSeen: a station as the file orders it. Row{} is a hole.
using Row = std::array<std::string, 5>;

// Flattens entries into file order so expectations compare as plain arrays; a hole matches Row{}
// only because loading leaves all five of its texts empty.
std::vector<Row> rows(const tentries& entries) {
  std::vector<Row> result;
  for (const tentry& e : entries) result.push_back({e.MAC, e.Vendor, e.IP, e.HostName, e.LastSeen});
  return result;
}

// Maps Row positions back onto the named fields; Facts stay default, so stations built this way
// write no fact elements.
tentry station(const Row& row) {
  return {.IP = row[2], .MAC = row[0], .Vendor = row[1], .LastSeen = row[4], .HostName = row[3]};
}

// Lists only the direct entries of the directory, so tests can see that no temporary file is left;
// directory_iterator throws if the directory is missing.
std::set<std::string> names_in(const fs::path& directory) {
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(directory)) {
    names.insert(item.path().filename().string());
  }
  return names;
}

// The C locale writes "%m/%d/%y %H:%M:%S"; UTC keeps local time fixed. Now is
// 12/16/26 13:05:09.
class HostTableFileTest : public ::testing::Test {
 protected:
  // Runs before every test so the root's time attribute and every LastSeen parse follow the C
  // pattern, with no time zone shift.
  void SetUp() override { fakes::use_utc_and_c_locale(); }

  // save_context_ supplies the version text and the clock that end up in the root's app and time
  // attributes.
  void save() { array_to_xml(table_, file_, save_context_); }
  // arp_maxdays is the age limit in whole days; the default of 30 is the limit the ageing case
  // checks, where 30 days stay and 31 go.
  void load(int arp_maxdays = 30) {
    array_from_xml(table_, file_, {.arp_maxdays = arp_maxdays, .clock = clock_, .log = log_});
  }
  // Replaces the whole table under its lock, so leftovers from an earlier case never mix into the
  // next one.
  void fill(const std::vector<Row>& stations) {
    tentries entries;
    for (const Row& row : stations) entries.push_back(station(row));
    table_.lock().assign(std::move(entries));
  }
  std::vector<Row> table_rows() { return rows(table_.lock().entries()); }

  // Midnight of the fixture's day; with the offset below it gives the time that the class comment
  // names as now.
  static constexpr std::chrono::sys_days kToday{std::chrono::year{2026} / 12 / 16};
  fakes::FakeClock clock_{kToday + 13h + 5min + 9s};
  std::vector<std::string> lines_;
  // Collects every log line, so tests can require exactly one message on failure, or none at all
  // after a successful save.
  std::function<void(std::string_view)> log_ = [this](std::string_view line) {
    lines_.emplace_back(line);
  };
  XmlSaveContext save_context_{.version_text = "1.0.0.17", .clock = clock_, .log = log_};
  // Declared before file_ because members are built in declaration order and file_ is formed from
  // dir_.path().
  fakes::TempDir dir_;
  fs::path file_ = dir_.path() / "hostwarden.xml";
  HostTable table_;
};

// The second station becomes a hole and is not written. The UTF-8 vendor leaves as a single
// Latin-1 byte, an empty HostName becomes a self-closing element, and an IP with a suffix passes
// through as text.
TEST_F(HostTableFileTest, WritesDeclarationStylesheetRootAndOneNodePerStation) {
  fill({
      {"00A0C9-14C829", "M\xC3\xBCller", "192.168.1.10", "printer", "12/16/26 12:00:00"},
      {"000C85-112233", "Cisco", "192.168.1.1", "", "12/16/26 12:00:01"},
      {"001122-334455", " ", "10.0.0.1(D)", "", "12/15/26"},
  });
  table_.lock().erase_mac(1);
  save();

  // A successful save logs nothing.
  EXPECT_EQ(lines_, std::vector<std::string>{});
  // Written by hand; "\xFC" is u-umlaut as one ISO-8859-1 byte.
  EXPECT_EQ(dir_.read("hostwarden.xml"),
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
            "<?xml-stylesheet type=\"text/xsl\" href=\"style.xsl\"?>\n"
            "<root app=\"Hostwarden 1.0.0.17\" time=\"12/16/26 13:05:09\">\n"
            "  <node>\n"
            "    <MAC>00A0C9-14C829</MAC>\n"
            "    <Vendor>M\xFCller</Vendor>\n"
            "    <IP>192.168.1.10</IP>\n"
            "    <HostName>printer</HostName>\n"
            "    <LastSeen>12/16/26 12:00:00</LastSeen>\n"
            "  </node>\n"
            "  <node>\n"
            "    <MAC>001122-334455</MAC>\n"
            "    <Vendor> </Vendor>\n"
            "    <IP>10.0.0.1(D)</IP>\n"
            "    <HostName />\n"
            "    <LastSeen>12/15/26</LastSeen>\n"
            "  </node>\n"
            "</root>\n");
}

// A hole sits between real stations. Loading leaves it out, so the later stations move up one
// place and the five loaded rows equal the list without it. Markup characters, a tab and a line
// feed survive the round trip.
TEST_F(HostTableFileTest, LoadGivesBackWhatWasSavedWithoutTheHoles) {
  const std::vector<Row> stations = {
      {"00A0C9-14C829", "M\xC3\xBCller & S\xC3\xB6hne <GmbH>", "192.168.1.10", "printer",
       "12/16/26 12:00:00"},
      {"000C85-112233", "Cisco", "192.168.1.1", "gw.example", "12/01/26 08:30:00"},
      {"001122-334455", " ", "10.0.0.1(D)", "", "12/15/26"},
      {"001122-334466", "", "", "", ""},
      {"001122-334477", "tab\there", "10.0.0.2", "two\nlines", "12/16/26 13:05:09"},
  };
  std::vector<Row> with_hole = stations;
  // The extra station is inserted at index 2 and then erased there, so the only difference between
  // the saved and loaded tables is the missing hole.
  with_hole.insert(with_hole.begin() + 2, {"001122-334488", "x", "10.0.0.3", "", ""});
  fill(with_hole);
  table_.lock().erase_mac(2);
  save();

  HostTable loaded;
  array_from_xml(loaded, file_, {.arp_maxdays = 30, .clock = clock_, .log = log_});

  EXPECT_EQ(rows(loaded.lock().entries()), stations);
  // The count is the number of nodes read, five here, because the hole was never written.
  EXPECT_EQ(lines_, std::vector<std::string>{"array_from_xml: 5 entries loaded."});
}

// Two stations with facts around one without: only the facts a station has are written, after
// its five texts, and a file with them loads back whole, while a reader of the five texts alone
// (what builds before the facts are) keeps every station and skips the rest.
TEST_F(HostTableFileTest, FactsAreWrittenOnlyWhenSetAndOlderReadersSkipThem) {
  // Dereferences the optional at once, since every text given here is a valid address.
  const auto address = [](const char* text) { return *frames::Ipv6FromText(text); };
  tentries entries = {
      {.IP = "192.168.1.20",
       .MAC = "00A0C9-14C829",
       .Vendor = "Intel",
       .LastSeen = "12/16/26 12:00:00",
       .HostName = "unknown ip",
       .Facts = {.DhcpName = "laptop-7",
                 .VendorClass = "MSFT 5.0",
                 .IPv6 = {{.address = address("2001:db8::42"), .LastSeen = "12/16/26 12:00:00"},
                          {.address = address("fe80::2a0:c9ff:fe14:c829"),
                           .LastSeen = "12/16/26 11:00:00"}},
                 .Vlan = 10,
                 .Router = false}},
      {.IP = "192.168.1.30",
       .MAC = "000C85-112233",
       .Vendor = "Cisco",
       .LastSeen = "12/16/26 12:00:01",
       .HostName = "gw"},
      {.IP = "",
       .MAC = "001122-334455",
       .Vendor = "",
       .LastSeen = "12/16/26 12:00:02",
       .HostName = "",
       .Facts = {.IPv6 = {{.address = address("fe80::1"), .LastSeen = "12/16/26 12:00:02"}},
                 .Router = true}},
  };
  // assign copies entries, so the originals stay available for comparing against both loads.
  table_.lock().assign(entries);
  save();

  EXPECT_EQ(dir_.read("hostwarden.xml"),
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
            "<?xml-stylesheet type=\"text/xsl\" href=\"style.xsl\"?>\n"
            "<root app=\"Hostwarden 1.0.0.17\" time=\"12/16/26 13:05:09\">\n"
            "  <node>\n"
            "    <MAC>00A0C9-14C829</MAC>\n"
            "    <Vendor>Intel</Vendor>\n"
            "    <IP>192.168.1.20</IP>\n"
            "    <HostName>unknown ip</HostName>\n"
            "    <LastSeen>12/16/26 12:00:00</LastSeen>\n"
            "    <DhcpName>laptop-7</DhcpName>\n"
            "    <VendorClass>MSFT 5.0</VendorClass>\n"
            "    <IPv6 LastSeen=\"12/16/26 12:00:00\">2001:db8::42</IPv6>\n"
            "    <IPv6 LastSeen=\"12/16/26 11:00:00\">fe80::2a0:c9ff:fe14:c829</IPv6>\n"
            "    <Vlan>10</Vlan>\n"
            "  </node>\n"
            "  <node>\n"
            "    <MAC>000C85-112233</MAC>\n"
            "    <Vendor>Cisco</Vendor>\n"
            "    <IP>192.168.1.30</IP>\n"
            "    <HostName>gw</HostName>\n"
            "    <LastSeen>12/16/26 12:00:01</LastSeen>\n"
            "  </node>\n"
            "  <node>\n"
            "    <MAC>001122-334455</MAC>\n"
            "    <Vendor />\n"
            "    <IP />\n"
            "    <HostName />\n"
            "    <LastSeen>12/16/26 12:00:02</LastSeen>\n"
            "    <IPv6 LastSeen=\"12/16/26 12:00:02\">fe80::1</IPv6>\n"
            "    <Router>1</Router>\n"
            "  </node>\n"
            "</root>\n");

  HostTable loaded;
  array_from_xml(loaded, file_, {.arp_maxdays = 30, .clock = clock_, .log = log_});
  EXPECT_EQ(loaded.lock().entries(), entries);

  HostTable older;
  // With read_facts off, only the five texts are read and every fact element is skipped, yet each
  // station is kept; both loads read three nodes, which accounts for the two identical log lines.
  array_from_xml(older, file_,
                 {.arp_maxdays = 30, .clock = clock_, .log = log_, .read_facts = false});
  tentries without_facts = entries;
  for (tentry& entry : without_facts) entry.Facts = {};
  EXPECT_EQ(older.lock().entries(), without_facts);
  EXPECT_EQ(lines_, (std::vector<std::string>{"array_from_xml: 3 entries loaded.",
                                              "array_from_xml: 3 entries loaded."}));
}

// Facts edited by hand get no further than the wire lets them: what does not read is left out,
// and an element of a later build is skipped.
TEST_F(HostTableFileTest, FactsThatDoNotReadAreLeftOut) {
  // A hand-written node whose facts should mostly be refused: a DhcpName holding a line feed, a
  // VendorClass of 64 characters, an unreadable IPv6, a Vlan of 4095 and an element the reader
  // does not know. Of the ten IPv6 texts, nine read; the upper-case long form comes back in short
  // lower-case form, and only the first kMaxIpv6 readable ones are kept, in file order.
  dir_.write("hostwarden.xml",
             "<root>\n"
             "  <node><MAC>00A0C9-14C829</MAC><LastSeen>12/16/26 12:00:00</LastSeen>"
             "<DhcpName>two&#10;lines</DhcpName>"
             "<VendorClass>" +
                 std::string(64, 'v') +
                 "</VendorClass>"
                 "<IPv6>not an address</IPv6><IPv6>2001:DB8:0:0:0:0:0:1</IPv6>"
                 "<IPv6>2001:db8::2</IPv6><IPv6>2001:db8::3</IPv6><IPv6>2001:db8::4</IPv6>"
                 "<IPv6>2001:db8::5</IPv6><IPv6>2001:db8::6</IPv6><IPv6>2001:db8::7</IPv6>"
                 "<IPv6>2001:db8::8</IPv6><IPv6>2001:db8::9</IPv6>"
                 "<Vlan>4095</Vlan><FromALaterBuild>x</FromALaterBuild></node>\n"
                 "</root>\n");
  load();
  const tentries entries = table_.lock().entries();
  ASSERT_EQ(entries.size(), 1u);
  const frames::StationFacts& facts = entries[0].Facts;
  EXPECT_EQ(facts.DhcpName, "");
  EXPECT_EQ(facts.VendorClass, "");
  ASSERT_EQ(facts.IPv6.size(), frames::StationFacts::kMaxIpv6);
  EXPECT_EQ(frames::Ipv6ToText(facts.IPv6.front().address.data()), "2001:db8::1");
  EXPECT_EQ(frames::Ipv6ToText(facts.IPv6.back().address.data()), "2001:db8::8");
  EXPECT_EQ(facts.Vlan, 0);
  EXPECT_FALSE(facts.Router);
}

// Each case's text goes into Vendor, HostName and LastSeen, is saved and then reloaded. A byte or
// sequence that Latin-1 cannot carry becomes '?': a four-byte character gives one '?', the
// overlong '<' gives two because each of its bytes is refused, and the encoded surrogate gives
// three. Control characters, including CR and NUL, also become '?', while Latin-1 letters come
// back as the same UTF-8.
TEST_F(HostTableFileTest, WritesQuestionMarksForCharactersTheFileCannotCarry) {
  struct Case {
    const char* name;
    std::string written;
    std::string read_back;
  } cases[] = {
      {"Latin-1 letters pass", "\xC3\xA9t\xC3\xA9 \xC3\xBF", "\xC3\xA9t\xC3\xA9 \xC3\xBF"},
      {"past U+00FF, two and three bytes", "\xC4\x80 \xE2\x82\xAC", "? ?"},
      {"past U+FFFF, four bytes", "a\xF0\x9F\x98\x80z", "a?z"},
      {"a stray continuation byte", "a\x80z", "a?z"},
      {"a lead byte cut short", "a\xC3", "a?"},
      {"an overlong '<' stays text", "a\xC0\xBCz", "a??z"},
      {"an encoded surrogate", "\xED\xA0\x80", "???"},
      {"control characters", std::string("a\x01\x1F\rz\0", 6), "a???z?"},
  };
  std::vector<Row> stations;
  for (const Case& c : cases) {
    // The index suffix keeps every MAC distinct. An unreadable LastSeen keeps its station, so all
    // eight rows load and line up with the cases.
    stations.push_back({"00A0C9-0000" + std::to_string(stations.size()), c.written, "10.0.0.1",
                        c.written, c.written});
  }
  fill(stations);
  save();
  // Empties the table, so whatever load produces comes from the file alone.
  table_.lock().assign({});
  load();

  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "array_from_xml: 8 entries loaded.");
  const std::vector<Row> loaded = table_rows();
  ASSERT_EQ(loaded.size(), std::size(cases));
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(loaded[i][1], cases[i].read_back) << "Vendor";
    EXPECT_EQ(loaded[i][3], cases[i].read_back) << "HostName";
  }
}

// An empty table creates no file, leaves an existing file byte for byte as it was, leaves no
// temporary file behind and logs nothing.
TEST_F(HostTableFileTest, EmptyTableLeavesTheFileUntouched) {
  save();
  EXPECT_FALSE(fs::exists(file_));

  dir_.write("hostwarden.xml", "old content");
  save();
  EXPECT_EQ(dir_.read("hostwarden.xml"), "old content");
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"hostwarden.xml"});
  EXPECT_EQ(lines_, std::vector<std::string>{});
}

// Unlike an empty table, a table holding only a hole still writes a file: the root with its
// attributes and no nodes, so the root is self-closing.
TEST_F(HostTableFileTest, TableOfHolesWritesARootWithoutNodes) {
  fill({{"00A0C9-14C829", "Intel", "10.0.0.1", "", ""}});
  table_.lock().erase_mac(0);
  save();

  EXPECT_EQ(dir_.read("hostwarden.xml"),
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
            "<?xml-stylesheet type=\"text/xsl\" href=\"style.xsl\"?>\n"
            "<root app=\"Hostwarden 1.0.0.17\" time=\"12/16/26 13:05:09\" />\n");
}

// The name set shows that the temporary file was renamed onto the target and not left beside it.
TEST_F(HostTableFileTest, SaveReplacesTheOldFileAndLeavesNoTemporaryFile) {
  dir_.write("hostwarden.xml", "old content");
  fill({{"00A0C9-14C829", "Intel", "10.0.0.1", "", ""}});
  save();

  const std::string text = dir_.read("hostwarden.xml");
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\"", 0), 0u) << text;
  EXPECT_NE(text.find("<MAC>00A0C9-14C829</MAC>"), std::string::npos) << text;
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"hostwarden.xml"});
  EXPECT_EQ(lines_, std::vector<std::string>{});
}

// These names show which files are removed: regular files named after the target plus ".tmp-" and
// eight hex digits in either case. Seven or nine digits, a non-hex suffix, another base name,
// other files and a directory are all left alone.
TEST_F(HostTableFileTest, StartRemovesTheTemporaryFilesOfSavesCutShort) {
  dir_.write("hostwarden.xml", "the saved table");
  for (const char* name : {"hostwarden.xml.tmp-0badf00d", "hostwarden.xml.tmp-DEADBEEF",
                           "hostwarden.xml.tmp-1234567", "hostwarden.xml.tmp-123456789",
                           "hostwarden.xml.tmp-notahex!", "other.xml.tmp-0badf00d", "notes.txt"}) {
    dir_.write(name, "<root><node>");
  }
  fs::create_directory(dir_.path() / "hostwarden.xml.tmp-00000000");  // not a file of ours

  EXPECT_EQ(remove_stale_temporaries(file_), 2u);
  EXPECT_EQ(names_in(dir_.path()),
            (std::set<std::string>{"hostwarden.xml", "hostwarden.xml.tmp-1234567",
                                   "hostwarden.xml.tmp-123456789", "hostwarden.xml.tmp-notahex!",
                                   "other.xml.tmp-0badf00d", "notes.txt",
                                   "hostwarden.xml.tmp-00000000"}));
  EXPECT_EQ(dir_.read("hostwarden.xml"), "the saved table");
  // A missing directory gives a count of 0 instead of an error.
  EXPECT_EQ(remove_stale_temporaries(dir_.path() / "missing" / "hostwarden.xml"), 0u);
}

// Each failure logs one line, "cannot" with the failed step, the temporary file's name and the
// system error text. The old file, the blocking directory and its content stay untouched, and no
// temporary file is left.
TEST_F(HostTableFileTest, FailedSaveKeepsTheOldFileAndLogsWhy) {
  const std::string old_file = "<root><node><MAC>old</MAC></node></root>\n";
  fill({{"00A0C9-14C829", "Intel", "10.0.0.1", "", ""}});

  struct Case {
    const char* name;
    std::string target;  // relative to the temporary directory
    bool limit_file_size;
    std::string failed;  // "write" or "rename"
    std::string reason;  // the log line's end
  } cases[] = {
      // The document is far longer than 64 bytes; the limit works like a full disk.
      {"a write fails part way", "hostwarden.xml", true, "write", ": File too large"},
      {"the directory is missing", "missing/hostwarden.xml", false, "write",
       ": No such file or directory"},
      // A non-empty directory where the file should be refuses the rename.
      {"the rename fails", "taken/hostwarden.xml", false, "rename", ": Is a directory"},
  };
  // A non-empty directory at the target path makes the rename fail; the keep file is what keeps it
  // non-empty.
  fs::create_directories(dir_.path() / "taken" / "hostwarden.xml");
  dir_.write("taken/hostwarden.xml/keep", old_file);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    // Written again for each case, so every case starts from the same old file.
    dir_.write("hostwarden.xml", old_file);
    const fs::path target = dir_.path() / c.target;
    bool limited = false;
    {
      // The limit lives only within this block, so it is lifted before the assertions read files.
      // The assert below fails the case if a limit was wanted but could not be set, so no case
      // passes by accident.
      std::optional<fakes::FileSizeLimit> limit;
      if (c.limit_file_size) limit.emplace(64);
      limited = limit && limit->active();
      array_to_xml(table_, target, save_context_);
    }
    ASSERT_EQ(limited, c.limit_file_size);

    ASSERT_EQ(lines_.size(), 1u);
    const std::string expected_start =
        "array_to_xml exception: cannot " + c.failed + " " + target.string() + ".tmp-";
    EXPECT_EQ(lines_[0].rfind(expected_start, 0), 0u) << lines_[0];
    EXPECT_TRUE(lines_[0].ends_with(c.reason)) << lines_[0];
    EXPECT_EQ(dir_.read("hostwarden.xml"), old_file);
    // Checks both directories to show that no temporary file is left, whichever directory the
    // failed save wrote into.
    EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"hostwarden.xml", "taken"}));
    EXPECT_EQ(names_in(dir_.path() / "taken"), std::set<std::string>{"hostwarden.xml"});
    EXPECT_EQ(dir_.read("taken/hostwarden.xml/keep"), old_file);
  }
}

TEST_F(HostTableFileTest, SaveIntoReadOnlyDirectoryKeepsTheOldFile) {
  // Permission bits do not stop root, so the save would succeed and the test would not apply.
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  dir_.write("hostwarden.xml", "old content");
  fill({{"00A0C9-14C829", "Intel", "10.0.0.1", "", ""}});
  fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
  save();
  // Write permission is restored at once, before any assertion can end the test early, so the
  // directory is writable again afterwards.
  fs::permissions(dir_.path(), fs::perms::owner_all);

  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].rfind("array_to_xml exception: cannot write " + file_.string() + ".tmp-", 0),
            0u)
      << lines_[0];
  EXPECT_TRUE(lines_[0].ends_with(": Permission denied")) << lines_[0];
  EXPECT_EQ(dir_.read("hostwarden.xml"), "old content");
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"hostwarden.xml"});
}

// Each case reads one file into a table that holds a sentinel row; the expected rows show that the
// load replaced it. Nodes aged out and nodes without a MAC become holes, which still count in the
// logged total.
TEST_F(HostTableFileTest, LoadsStationsAgesThemAndReportsWhatItFound) {
  const Row kept = {"00A0C9-14C829", "Intel", "10.0.0.1", "pc", "12/16/26 12:00:00"};
  struct Case {
    const char* name;
    std::string xml;
    std::vector<Row> expected;
    std::string line;
  } cases[] = {
      {"a whole station",
       "<root><node><MAC>00A0C9-14C829</MAC><Vendor>Intel</Vendor><IP>10.0.0.1</IP>"
       "<HostName>pc</HostName><LastSeen>12/16/26 12:00:00</LastSeen></node></root>",
       {kept},
       "array_from_xml: 1 entries loaded."},
      {"any name for the top element, any order of fields",
       "<table><node><LastSeen>12/16/26 12:00:00</LastSeen><HostName>pc</HostName>"
       "<IP>10.0.0.1</IP><Vendor>Intel</Vendor><MAC>00A0C9-14C829</MAC></node></table>",
       {kept},
       "array_from_xml: 1 entries loaded."},
      {"missing LastSeen is kept, empty",
       "<root><node><MAC>A</MAC><Vendor>V</Vendor><IP>1</IP><HostName>h</HostName></node></root>",
       {{"A", "V", "1", "h", ""}},
       "array_from_xml: 1 entries loaded."},
      {"missing HostName is kept, empty",
       "<root><node><MAC>A</MAC><Vendor>V</Vendor><IP>1</IP><LastSeen>12/16/26</LastSeen>"
       "</node></root>",
       {{"A", "V", "1", "", "12/16/26"}},
       "array_from_xml: 1 entries loaded."},
      {"a node without MAC or with an empty one is a hole and counts",
       "<root><node><IP>1</IP><Vendor>V</Vendor></node><node><MAC/><IP>2</IP></node>"
       "<node><MAC>B</MAC><IP>3</IP></node></root>",
       {{}, {}, {"B", "", "3", "", ""}},
       "array_from_xml: 3 entries loaded."},
      // Now is 12/16/26 13:05:09; ages are whole days either way round.
      {"ageing: 30 days stay, 31 go, also into the future",
       "<root><node><MAC>A</MAC><LastSeen>11/16/26 13:05:09</LastSeen></node>"
       "<node><MAC>B</MAC><LastSeen>11/15/26 13:05:10</LastSeen></node>"
       "<node><MAC>C</MAC><LastSeen>11/16/26</LastSeen></node>"
       "<node><MAC>D</MAC><LastSeen>11/15/26 13:05:09</LastSeen></node>"
       "<node><MAC>E</MAC><LastSeen>01/15/27 13:05:09</LastSeen></node>"
       "<node><MAC>F</MAC><LastSeen>01/16/27 13:05:09</LastSeen></node></root>",
       {{"A", "", "", "", "11/16/26 13:05:09"},
        {"B", "", "", "", "11/15/26 13:05:10"},
        {"C", "", "", "", "11/16/26"},
        {},
        {"E", "", "", "", "01/15/27 13:05:09"},
        {}},
       "array_from_xml: 6 entries loaded."},
      {"an unreadable LastSeen keeps the station",
       "<root><node><MAC>A</MAC><LastSeen>2025-01-01 10:00:00</LastSeen></node></root>",
       {{"A", "", "", "", "2025-01-01 10:00:00"}},
       "array_from_xml: 1 entries loaded."},
      {"whitespace-only texts survive, indentation does not count",
       "<root>\n  <node>\n    <MAC>A</MAC>\n    <Vendor> </Vendor>\n    <HostName>\t</HostName>\n"
       "  </node>\n</root>\n",
       {{"A", " ", "", "\t", ""}},
       "array_from_xml: 1 entries loaded."},
      {"only elements take positions, not text, comments or instructions",
       "<root>stray<node><MAC>A</MAC></node><!-- a note --><?app data?>text<node><MAC>B</MAC>"
       "</node></root>",
       {{"A", "", "", "", ""}, {"B", "", "", "", ""}},
       "array_from_xml: 2 entries loaded."},
      {"ISO-8859-1 text arrives as UTF-8",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
       "<root><node><MAC>A</MAC><Vendor>M\xFCller</Vendor></node></root>",
       {{"A", "M\xC3\xBCller", "", "", ""}},
       "array_from_xml: 1 entries loaded."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    fill({{"SENTINEL", "", "", "", ""}});
    dir_.write("hostwarden.xml", c.xml);
    load();
    EXPECT_EQ(table_rows(), c.expected);
    EXPECT_EQ(lines_, std::vector<std::string>{c.line});
  }
}

// A LastSeen the clock cannot hold (its years run from about 1678 to 2261) reads as
// unreadable: the station stays, aged 0 days, as with any other text that does not read back.
TEST_F(HostTableFileTest, AYearTheClockCannotHoldKeepsTheStation) {
  // The built locale reads dates with a four-digit year and a 12-hour time. With a limit of 0
  // days, a kept row with its text unchanged shows that the LastSeen did not read; the readable
  // year in the last step is aged and becomes a hole.
  std::string why;
  if (!fakes::use_built_locale("en_US", &why)) GTEST_SKIP() << why;  // "%m/%d/%Y" and "%r"
  struct Case {
    const char* name;
    const char* last_seen;
  } cases[] = {
      {"year 9999", "12/16/9999 01:05:09 PM"},
      {"two-digit year under a four-digit-year locale is the year 26", "05/27/26"},
      {"year 1600", "05/27/1600 10:00:00 AM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    dir_.write("hostwarden.xml", std::string("<root><node><MAC>A</MAC><LastSeen>") + c.last_seen +
                                     "</LastSeen></node></root>");
    load(/*arp_maxdays=*/0);
    EXPECT_EQ(table_rows(), (std::vector<Row>{{"A", "", "", "", c.last_seen}}));
    EXPECT_EQ(lines_, std::vector<std::string>{"array_from_xml: 1 entries loaded."});
  }
  // A year the clock can hold is still aged by it.
  dir_.write("hostwarden.xml",
             "<root><node><MAC>A</MAC><LastSeen>05/27/1700</LastSeen></node></root>");
  load(/*arp_maxdays=*/30);
  EXPECT_EQ(table_rows(), std::vector<Row>{Row{}});
  // Puts LC_TIME back, since the built locale changed it for the whole process.
  std::setlocale(LC_TIME, "C");
}

// In every case the table keeps its station and its hole, and exactly one line is logged. A
// message ending in "..." is matched only by its start, because the parser's text may go on.
TEST_F(HostTableFileTest, RefusedFileLeavesTheTableAsItWas) {
  struct Case {
    const char* name;
    std::optional<std::string> xml;  // nullopt: no file at all
    std::string line;                // the whole line, or its start when ending in "..."
  } cases[] = {
      {"no file", std::nullopt, "array_from_xml:File was not found"},
      {"an empty file", "", "array_from_xml:No document element found..."},
      {"not well-formed", "<root><node><MAC>A</MAC></root>",
       "array_from_xml:Start-end tags mismatch..."},
      {"a top element without children", "<root app=\"Hostwarden 1\" time=\"x\"/>",
       "top.ChildNodes.Count =0"},
      {"only whitespace, a comment and text in the top element",
       "<root>\n  <!-- none -->\n  text\n</root>", "top.ChildNodes.Count =0"},
  };
  const std::vector<Row> before = {{"00A0C9-14C829", "Intel", "10.0.0.1", "pc", ""}, {}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    fill(before);
    // Removes the file, so the no-file case finds nothing left by an earlier case.
    fs::remove(file_);
    if (c.xml) dir_.write("hostwarden.xml", *c.xml);
    load();

    EXPECT_EQ(table_rows(), before);
    ASSERT_EQ(lines_.size(), 1u);
    if (c.line.ends_with("...")) {
      const std::string start = c.line.substr(0, c.line.size() - 3);
      EXPECT_EQ(lines_[0].rfind(start, 0), 0u) << lines_[0];
    } else {
      EXPECT_EQ(lines_[0], c.line);
    }
  }
}

// A MAC that appears twice is kept at both positions, in file order, and find returns the first of
// them.
TEST_F(HostTableFileTest, AnAddressPresentTwiceStaysTwiceAndTheFirstIsFound) {
  dir_.write("hostwarden.xml",
             "<root><node><MAC>A</MAC><IP>1</IP></node><node><MAC>B</MAC><IP>2</IP></node>"
             "<node><MAC>A</MAC><IP>3</IP></node></root>");
  load();

  EXPECT_EQ(
      table_rows(),
      (std::vector<Row>{{"A", "", "1", "", ""}, {"B", "", "2", "", ""}, {"A", "", "3", "", ""}}));
  EXPECT_EQ(table_.lock().find("A"), std::optional<std::size_t>(0));
  EXPECT_EQ(lines_, std::vector<std::string>{"array_from_xml: 3 entries loaded."});
}

// The document as a whole, built in memory and saved by pugixml in one go: how the file was
// written before it was written a station at a time. rows hold the texts as the file should
// carry them (with '?' for what Latin-1 cannot carry); a row without MAC is a hole.
std::string whole_document(const std::vector<Row>& rows, const std::string& app,
                           const std::string& time) {
  pugi::xml_document document;
  pugi::xml_node declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version").set_value("1.0");
  declaration.append_attribute("encoding").set_value("ISO-8859-1");
  pugi::xml_node stylesheet = document.append_child(pugi::node_pi);
  stylesheet.set_name("xml-stylesheet");
  stylesheet.set_value("type=\"text/xsl\" href=\"style.xsl\"");
  pugi::xml_node root = document.append_child("root");
  root.append_attribute("app").set_value(app.c_str());
  root.append_attribute("time").set_value(time.c_str());
  for (const Row& row : rows) {
    // Rows without a MAC are skipped, the way the saver leaves holes out.
    if (row[0].empty()) continue;
    pugi::xml_node node = root.append_child("node");
    const char* names[] = {"MAC", "Vendor", "IP", "HostName", "LastSeen"};
    for (std::size_t i = 0; i < row.size(); ++i) {
      pugi::xml_node element = node.append_child(names[i]);
      // An empty text gets no text child, so pugixml writes a self-closing element, as the saver
      // does for empty fields.
      if (!row[i].empty()) element.text().set(row[i].c_str());
    }
  }
  std::ostringstream out;
  // The UTF-8 texts are converted to Latin-1 with two-space indentation. The document already
  // holds a declaration node, so pugixml adds no second one.
  document.save(out, "  ", pugi::format_indent, pugi::encoding_latin1);
  return out.str();
}

TEST_F(HostTableFileTest, WritesTheBytesOfTheWholeDocumentSavedAtOnce) {
  struct Case {
    const char* name;
    Row station;  // as the table holds it
    Row written;  // as the file carries it
  } cases[] = {
      {"Latin-1 and markup characters",
       {"00A0C9-14C829", "Ger\xC3\xA4tebau M\xC3\xBCller & S\xC3\xB6hne <GmbH>", "10.0.0.1",
        "\"o'neil\" > \xC3\xBF", "12/16/26 12:00:00"},
       {"00A0C9-14C829", "Ger\xC3\xA4tebau M\xC3\xBCller & S\xC3\xB6hne <GmbH>", "10.0.0.1",
        "\"o'neil\" > \xC3\xBF", "12/16/26 12:00:00"}},
      {"past Latin-1, invalid UTF-8, control characters",
       {"000C85-112233", "\xE2\x82\xAC \xC4\x80 \xF0\x9F\x98\x80", "10.0.0.2(D)",
        std::string("a\x80z\xC3", 4), std::string("x\x01\r\0y", 5)},
       {"000C85-112233", "? ? ?", "10.0.0.2(D)", "a?z?", "x???y"}},
      {"empty fields", {"001122-334455", "", "", "", ""}, {"001122-334455", "", "", "", ""}},
      {"a vendor of one blank, tab and line feed",
       {"001122-334466", " ", "10.0.0.3", "two\nlines", "\t"},
       {"001122-334466", " ", "10.0.0.3", "two\nlines", "\t"}},
      {"a hole", {"001122-334477", "x", "", "", ""}, {}},
  };
  // Enough rounds of the cases that the table is copied in several runs.
  std::vector<Row> stations;
  std::vector<Row> written;
  // 800 rounds of five cases give 4000 rows, enough that the assert below can demand a file of
  // more than 100000 bytes.
  for (int round = 0; round < 800; ++round) {
    for (const Case& c : cases) {
      stations.push_back(c.station);
      written.push_back(c.written);
    }
  }
  fill(stations);
  for (std::size_t i = 0; i < written.size(); ++i) {
    // erase_mac leaves the hole in place, so each later index still points at the row it names in
    // written.
    if (written[i][0].empty()) table_.lock().erase_mac(i);
  }
  save();

  EXPECT_EQ(lines_, std::vector<std::string>{});
  const std::string file = dir_.read("hostwarden.xml");
  const std::string expected = whole_document(written, "Hostwarden 1.0.0.17", "12/16/26 13:05:09");
  ASSERT_GT(file.size(), 100'000u);
  // Compared case by case first, so that a difference names its case.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    fill({cases[i].station});
    if (cases[i].written[0].empty()) table_.lock().erase_mac(0);
    save();
    EXPECT_EQ(dir_.read("hostwarden.xml"),
              whole_document({cases[i].written}, "Hostwarden 1.0.0.17", "12/16/26 13:05:09"));
  }
  // The bare comparison avoids printing two files of more than 100 KB each when they differ.
  EXPECT_TRUE(file == expected) << "the file of " << stations.size() << " entries differs";
}

// Runs work in a child process with a private mount namespace and a tmpfs of 64 KiB at dir;
// gives what work returned, or nullopt when the namespace or the mount was refused.
std::optional<std::string> on_small_tmpfs(const fs::path& dir,
                                          const std::function<std::string()>& work) {
  int out[2];
  // The pipe carries the child's report back, because assertions made in the forked child would
  // never reach the parent's test results.
  if (pipe(out) != 0) return std::nullopt;
  const pid_t child = fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    close(out[0]);
    std::string report = "setup failed";
    // Once the mounts are made private and recursive, the tmpfs mounted over dir stays inside the
    // child's namespace and never shows in the parent.
    if (unshare(CLONE_NEWNS) == 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0) {
      report = work();
    }
    (void)!write(out[1], report.data(), report.size());
    // _exit skips the destructors and exit handlers of the copied process, so the fixture's
    // teardown runs only in the parent.
    _exit(0);
  }
  // The parent must close its write end, or the read loop would never see end of file after the
  // child exits.
  close(out[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  close(out[0]);
  waitpid(child, nullptr, 0);
  // The child reports this text only when setup failed, so the caller can skip instead of failing.
  if (report == "setup failed") return std::nullopt;
  return report;
}

// Fills the file system of dir with a file of zeros until no byte more fits.
void fill_up(const fs::path& dir) {
  std::FILE* filler = std::fopen((dir / "filler").c_str(), "wb");
  if (filler == nullptr) return;
  static const char zeros[4096] = {};
  // Stops at the first short write, which on a full tmpfs means no space is left.
  while (std::fwrite(zeros, 1, sizeof zeros, filler) == sizeof zeros) {
  }
  std::fclose(filler);
}

// A full disk and a file system turned read-only, on a real tmpfs: the save fails at the write
// or at the open of the temporary file, the old file stays whole and no temporary file is left.
TEST_F(HostTableFileTest, SaveOnAFullOrReadOnlyDiskKeepsTheOldFile) {
  // Runs in a 64 KiB tmpfs. The first save succeeds. A second station is then added so a later
  // file can be told apart, the disk is filled so the write fails, and the disk is remounted
  // read-only so opening the temporary file fails. The old file is checked to be whole, and a
  // writable remount lets the next save succeed with the new station.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const fs::path disk = dir_.path() / "disk";
  fs::create_directory(disk);
  const fs::path file = disk / "hostwarden.xml";
  fill({{"00A0C9-14C829", "Intel", "10.0.0.1", "", ""}});

  const auto report = on_small_tmpfs(disk, [&] {
    // Each step's log lines (the temporary file's random name as XXXXXXXX), then the files.
    std::string out;
    const auto step = [&](const char* name) {
      out += std::string(name) + ":";
      for (const std::string& line : lines_) {
        // The temporary file's random eight-digit suffix is masked, so the report can be compared
        // as fixed text.
        out += " " + std::regex_replace(line, std::regex("tmp-[0-9a-f]{8}"), "tmp-XXXXXXXX");
      }
      lines_.clear();
      for (const std::string& item : names_in(disk)) out += " [" + item + "]";
      out += "\n";
    };
    array_to_xml(table_, file, save_context_);
    const std::string first = dir_.read("disk/hostwarden.xml");
    step("saved");
    table_.lock().append({.IP = "10.0.0.2", .MAC = "000C85-112233"});

    fill_up(disk);
    array_to_xml(table_, file, save_context_);
    step("full");
    fs::remove(disk / "filler");
    // A read-only remount keeps the existing file readable while any new file is refused.
    mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=64k");
    array_to_xml(table_, file, save_context_);
    step("read-only");
    out += dir_.read("disk/hostwarden.xml") == first ? "old file whole\n" : "old file changed\n";

    mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT, "size=64k");
    array_to_xml(table_, file, save_context_);
    step("writable");
    const std::string last = dir_.read("disk/hostwarden.xml");
    out += last.find("<MAC>000C85-112233</MAC>") != std::string::npos ? "new file" : "no new file";
    return out;
  });
  if (!report) GTEST_SKIP() << "private mount namespace or tmpfs refused";

  const std::string temporary =
      "array_to_xml exception: cannot write " + file.string() + ".tmp-XXXXXXXX: ";
  EXPECT_EQ(*report,
            "saved: [hostwarden.xml]\n"
            "full: " +
                temporary +
                "No space left on device [filler] [hostwarden.xml]\n"
                "read-only: " +
                temporary +
                "Read-only file system [hostwarden.xml]\n"
                "old file whole\n"
                "writable: [hostwarden.xml]\n"
                "new file");
}

}  // namespace
}  // namespace hw::hosts
