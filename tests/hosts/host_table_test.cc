/*
 * Tests the host table against simple models. A StoredEntry's five texts are checked after every
 * kind of change. The MAC index of a locked table is checked against a linear scan over random
 * appends, erases and loads. The change counters must move on every edit and only then. The reset
 * and delete commands work on a table whose fixture holds one address twice. Host names are
 * resolved both through a fake resolver and through the system resolver in a child process.
 */
#include "hosts/host_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "hosts/resolver.h"
#include "hosts/table_commands.h"
#include "tests/fakes/fake_resolver.h"
#include "tests/fakes/temp_dir.h"

namespace hw::hosts {
namespace {

// The table as a plain scan would see it: the model the index must agree with.
std::optional<std::size_t> scan(const tentries& entries, const std::string& mac) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // An empty MAC never matches, so holes left by erasing are never found, and with duplicates
    // the lowest index wins.
    if (!entries[i].MAC.empty() && entries[i].MAC == mac) return i;
  }
  return std::nullopt;
}

// Vendor is a single blank, the value the vendor tests show for an unknown prefix; LastSeen and
// HostName start empty.
tentry station(std::string mac, std::string ip = "10.0.0.1") {
  return {
      .IP = std::move(ip), .MAC = std::move(mac), .Vendor = " ", .LastSeen = "", .HostName = ""};
}

// The cases walk every resizing path in turn: same length, growing from empty, longer, shorter,
// beyond 65535 bytes, and shrinking to empty.
TEST(StoredEntryTest, KeepsEachTextThroughChangesOfEveryLength) {
  const tentry start{.IP = "10.0.0.1",
                     .MAC = "001122-334455",
                     .Vendor = "Cisco Systems, Inc",
                     .LastSeen = "12/16/26 07:18:35",
                     .HostName = ""};
  const std::string long_name(70'000, 'n');  // past 16 bits
  struct Case {
    StoredEntry::Field field;
    std::string value;
  } cases[] = {
      {StoredEntry::kLastSeen, "12/16/26 07:18:36"},  // same length: in place
      {StoredEntry::kHostName, "pc20.lan;pc20"},      // from empty
      {StoredEntry::kIP, "10.0.0.100 (D)"},           // longer
      {StoredEntry::kVendor, " "},                    // shorter
      {StoredEntry::kHostName, long_name},
      {StoredEntry::kIP, ""},
      {StoredEntry::kMAC, ""},
  };
  // Unpacking straight after construction must give back exactly the five texts it was built from.
  StoredEntry stored(start);
  EXPECT_EQ(stored.unpacked(), start);
  tentry expected = start;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.substr(0, 20));
    stored.set(c.field, c.value);
    // The array is indexed by the Field value, so its order must follow the enum: IP, MAC, Vendor,
    // LastSeen, HostName.
    std::string* fields[] = {&expected.IP, &expected.MAC, &expected.Vendor, &expected.LastSeen,
                             &expected.HostName};
    *fields[c.field] = c.value;
    EXPECT_EQ(stored.unpacked(), expected);
    // All five fields are checked after each change, so a resize that shifts or clips a
    // neighbouring text shows up at once.
    for (unsigned f = 0; f < StoredEntry::kFieldCount; ++f) {
      const auto field = static_cast<StoredEntry::Field>(f);
      EXPECT_EQ(std::string(stored.c_str(field)), *fields[f]);  // NUL right after the text
    }
  }
  // A text of the entry itself, moved to another field.
  stored.set(StoredEntry::kIP, stored.text(StoredEntry::kVendor));
  // The source is a view into the entry's own storage, which the set rewrites; Vendor holds " "
  // since the fourth case.
  EXPECT_EQ(stored.text(StoredEntry::kIP), " ");
}

TEST(HostTableTest, IndexAgreesWithAScanThroughAppendsDeletesAndLoads) {
  HostTable table;
  // A fixed seed makes every run take the same path, so a failure reported at a round can be
  // replayed.
  std::mt19937 random(7);
  // The last address differs from the first only by a trailing space and must never be found in
  // its place.
  std::vector<std::string> macs = {"001122-334455", "001122-334456", "00A0C9-14C829",
                                   "000C85-112233", "001122-334455 "};
  // Enough distinct addresses that the index grows and its erased slots are reused.
  for (int i = 0; i < 60; ++i) macs.push_back("005056-0000" + std::to_string(10 + i));
  auto pick = [&] { return macs[random() % macs.size()]; };
  for (int round = 0; round < 2000; ++round) {
    auto locked = table.lock();
    // Cases 0 to 2 make appends half of all rounds, so the table tends to grow while erases punch
    // holes.
    switch (random() % 6) {
      case 0:
      case 1:
      case 2:
        locked.append(station(pick()));
        break;
      case 3:
        if (const auto at = locked.find(pick())) locked.erase_mac(*at);
        break;
      case 4:
        // A random index may land on a hole, and erasing it must leave the index as it was.
        if (locked.size() > 0) locked.erase_mac(random() % locked.size());
        break;
      case 5:
        // Only 40 of the 2000 rounds qualify, and each of those draws case 5 with chance 1 in 6,
        // so a load replaces the table about seven times.
        if (round % 50 == 5) {
          // A loaded file may hold an address twice, and holes.
          locked.assign({station("001122-334455"), station(""), station("001122-334455"),
                         station("000C85-112233")});
        }
        break;
    }
    const tentries all = locked.entries();
    for (const std::string& mac : macs) {
      // The index must give the same first match as the scan over a copy taken after the step,
      // including nullopt for addresses not present.
      ASSERT_EQ(locked.find(mac), scan(all, mac)) << mac << " at round " << round;
    }
    // Holes carry an empty MAC, yet looking up the empty string must still find nothing.
    ASSERT_FALSE(locked.find("").has_value());
    const auto stations =
        std::count_if(all.begin(), all.end(), [](const tentry& e) { return !e.MAC.empty(); });
    // The station count must equal the number of non-hole entries.
    ASSERT_EQ(locked.stations(), static_cast<std::size_t>(stations)) << "at round " << round;
  }
}

TEST(HostTableTest, OnlyTheFirstOfTwoEntriesWithOneAddressIsFound) {
  HostTable table;
  auto locked = table.lock();
  locked.assign({station("001122-334455", "10.0.0.1"), station("001122-334455", "10.0.0.2")});
  EXPECT_EQ(locked.find("001122-334455"), 0u);
  // Erasing leaves entry 0 as a hole, so the index now has to fall through to the second entry
  // with the same address.
  locked.erase_mac(0);
  EXPECT_EQ(locked.find("001122-334455"), 1u);
  // Matching is exact: a trailing space, a missing last digit or an extra character all fail.
  EXPECT_FALSE(locked.find("001122-334455 ").has_value());
  EXPECT_FALSE(locked.find("001122-33445").has_value());
  EXPECT_FALSE(locked.find("001122-334455" + std::string("x")).has_value());
}

// A reader keeps its copy while the count stands, so every way of changing an entry must move it,
// and reading, or setting a text that is already there, must not. A new last-seen time alone
// leaves the content count where it was.
TEST(HostTableTest, ChangeCountsMoveWithEveryChangeAndOnlyThen) {
  HostTable table;
  auto locked = table.lock();
  std::uint64_t last = locked.changes();
  std::uint64_t last_content = locked.content_changes();
  auto moved = [&] { return std::exchange(last, locked.changes()) != last; };
  auto content_moved = [&] {
    return std::exchange(last_content, locked.content_changes()) != last_content;
  };
  locked.assign({station("001122-334455")});
  EXPECT_TRUE(moved());
  EXPECT_TRUE(content_moved());
  locked.append(station("00A0C9-14C829"));
  EXPECT_TRUE(moved());
  EXPECT_TRUE(content_moved());
  // A new LastSeen moves the change count but leaves the content count alone.
  locked.at(0).set_LastSeen("12/16/26 07:18:35");
  EXPECT_TRUE(moved());
  EXPECT_FALSE(content_moved());
  // Writing the same time again counts as no change at all.
  locked.at(0).set_LastSeen("12/16/26 07:18:35");
  EXPECT_FALSE(moved());
  // Each of the three text setters is checked the same way through a pointer to member.
  for (const auto set : {&HostTable::Entry::set_IP, &HostTable::Entry::set_HostName,
                         &HostTable::Entry::set_Vendor}) {
    (locked.at(1).*set)("x");
    EXPECT_TRUE(moved());
    EXPECT_TRUE(content_moved());
    (locked.at(1).*set)("x");
    EXPECT_FALSE(moved());
    EXPECT_FALSE(content_moved());
  }
  // Facts: a fresher time of the same IPv6 address is like a new LastSeen.
  frames::StationFacts facts{.IPv6 = {{.address = {0xfe, 0x80}, .LastSeen = "07:00"}}};
  locked.at(1).set_facts(facts);
  EXPECT_TRUE(moved());
  EXPECT_TRUE(content_moved());
  facts.IPv6[0].LastSeen = "07:01";
  locked.at(1).set_facts(facts);
  EXPECT_TRUE(moved());
  EXPECT_FALSE(content_moved());
  locked.at(1).set_facts(facts);
  EXPECT_FALSE(moved());
  facts.Vlan = 10;
  locked.at(1).set_facts(facts);
  EXPECT_TRUE(moved());
  EXPECT_TRUE(content_moved());
  locked.erase_mac(1);
  EXPECT_TRUE(moved());
  EXPECT_TRUE(content_moved());
  // The erased entry is now a hole and has lost its facts.
  EXPECT_EQ(locked.stored(1).facts(), nullptr);
  EXPECT_EQ(locked.find("001122-334455"), 0u);
  EXPECT_EQ(locked.stored(0).text(StoredEntry::kLastSeen), "12/16/26 07:18:35");
  // Reading the entries copies them out and must move neither count.
  EXPECT_EQ(locked.entries().size(), 2u);
  EXPECT_FALSE(moved());
  EXPECT_FALSE(content_moved());
}

class TableCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lock here is a temporary that ends with this statement, before the next line takes a new
    // one.
    table_.lock().assign(
        {station("001122-334455"), station("00A0C9-14C829"), station("001122-334455")});
    auto locked = table_.lock();
    locked.at(1).set_HostName("pc.lan");
    locked.at(1).set_LastSeen("12/16/26 07:18:35");
    locked.at(1).set_facts({.DhcpName = "pc", .Vlan = 10});
  }
  HostTable table_;
  std::vector<std::string> log_;
  LogLine log_line_ = [this](std::string_view line) { log_.emplace_back(line); };
};

TEST_F(TableCommandsTest, ResetEmptiesAddressNameTimeAndFacts) {
  // Reset keeps the MAC, puts the blank vendor back and clears everything else, logging nothing.
  EXPECT_TRUE(ResetHostEntry(table_, "00A0C9-14C829", log_line_));
  const tentry entry = table_.lock().entries()[1];
  EXPECT_EQ(entry.MAC, "00A0C9-14C829");
  EXPECT_EQ(entry.Vendor, " ");
  EXPECT_EQ(entry.IP, "");
  EXPECT_EQ(entry.HostName, "");
  EXPECT_EQ(entry.LastSeen, "");
  EXPECT_EQ(entry.Facts, frames::StationFacts{});
  EXPECT_TRUE(log_.empty());
}

TEST_F(TableCommandsTest, DeleteMakesTheFirstMatchAHole) {
  EXPECT_TRUE(DeleteHostEntry(table_, "001122-334455", log_line_));
  EXPECT_EQ(log_, std::vector<std::string>{"001122-334455 deleted"});
  auto locked = table_.lock();
  // Deleting leaves a hole instead of shrinking the table, so the size stays 3 and the duplicate
  // at index 2 becomes the match.
  EXPECT_EQ(locked.size(), 3u);
  EXPECT_EQ(locked.entries()[0].MAC, "");
  EXPECT_EQ(locked.find("001122-334455"), 2u);
}

TEST_F(TableCommandsTest, OnlyTheTablesOwnFormMatches) {
  // A dashed form, a trailing space, lower case and the empty string all fail, and neither command
  // logs anything for them.
  for (const char* mac : {"00-11-22-33-44-55", "001122-334455 ", "00a0c9-14c829", ""}) {
    SCOPED_TRACE(mac);
    EXPECT_FALSE(ResetHostEntry(table_, mac, log_line_));
    EXPECT_FALSE(DeleteHostEntry(table_, mac, log_line_));
  }
  EXPECT_TRUE(log_.empty());
  HostTable empty;
  EXPECT_FALSE(DeleteHostEntry(empty, "001122-334455", log_line_));
}

TEST(ResolveHostNameTest, JoinsAliasesAndSkipsAddressesNotWorthALookup) {
  fakes::FakeResolver resolver;
  resolver.names["192.168.1.20"] = {"pc20.lan", {"pc20", "printer"}};
  resolver.names["10.0.0.9"] = {"bare.lan", {}};
  struct Case {
    const char* ip;
    const char* name;
    // The number of times the resolver must be asked; 0 means the address is answered without a
    // lookup.
    int lookups;
  } cases[] = {
      {"192.168.1.20", "pc20.lan;pc20;printer", 1},
      {"10.0.0.9", "bare.lan", 1},
      {"10.0.0.10", "unknown ip", 1},
      {"0.0.0.0", "unknown ip", 0},
      {"10.0.255.4", "unknown ip", 0},
      {"192.168.1.255", "unknown ip", 0},
      {"10.2.55.1", "unknown ip", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    resolver.lookups = 0;
    EXPECT_EQ(ResolveHostName(c.ip, resolver), c.name);
    EXPECT_EQ(resolver.lookups, c.lookups);
  }
}

// The system resolver against a hosts file of the test's own, laid over /etc/hosts in a private
// mount namespace of a child process, so no query leaves the machine.
TEST(ResolveHostNameTest, SystemResolverReadsTheHostsFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  fakes::TempDir dir;
  dir.write("hosts", "127.0.0.1 localhost\n192.168.1.20 pc20.lan pc20\n");
  dir.write("nsswitch.conf", "hosts: files\n");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string answer = "setup failed";
    // The recursive private mount keeps the bind mounts below from reaching the parent's
    // namespace. The nsswitch file limits host lookups to the hosts file.
    if (unshare(CLONE_NEWNS) == 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount((dir.path() / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0 &&
        mount((dir.path() / "nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND,
              nullptr) == 0) {
      const auto resolver = make_system_resolver();
      answer = ResolveHostName("192.168.1.20", *resolver) + "|" +
               ResolveHostName("192.168.1.21", *resolver);
    }
    (void)!write(out[1], answer.data(), answer.size());
    // _exit ends the child without running atexit handlers or flushing stdio inherited from the
    // test process.
    _exit(0);
  }
  // The parent closes its write end, so a child that writes nothing leaves read at end of file
  // instead of blocking.
  close(out[1]);
  char buffer[256];
  const ssize_t n = read(out[0], buffer, sizeof buffer);
  close(out[0]);
  waitpid(child, nullptr, 0);
  // A failed read (n is -1) or an empty one gives an empty answer, which then fails the comparison
  // below.
  const std::string answer(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (answer == "setup failed") GTEST_SKIP() << "private mount namespace refused";
  // The second address is not in the hosts file, so it gets the fallback name.
  EXPECT_EQ(answer, "pc20.lan;pc20|unknown ip");
}

}  // namespace
}  // namespace hw::hosts
