#include "hosts/vendor_list.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/resources.h"

namespace hw::hosts {
namespace {

// zlib's default format, as tools/make_vendor_list.py writes it.
std::vector<std::uint8_t> deflate(const std::string& text) {
  uLongf size = compressBound(text.size());
  std::vector<std::uint8_t> bytes(size);
  const int status =
      compress(bytes.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size());
  EXPECT_EQ(status, Z_OK);
  bytes.resize(size);
  return bytes;
}

// Loads text into a table of table_size entries and collects what was logged.
struct Loaded {
  VendorList list;
  std::vector<std::string> log;
};
Loaded load(const std::string& text, std::size_t table_size) {
  Loaded loaded;
  loaded.list.LoadVendorPrefixes(deflate(text), table_size,
                                 [&](std::string_view line) { loaded.log.emplace_back(line); });
  return loaded;
}

// What DecompressStream threw, or "" when it did not.
std::string inflate_error(const std::vector<std::uint8_t>& bytes) {
  std::string target;
  try {
    DecompressStream(bytes, target);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

std::vector<std::uint8_t> changed(std::vector<std::uint8_t> bytes, std::size_t at, int value) {
  bytes[at] = static_cast<std::uint8_t>(value);
  return bytes;
}

TEST(VendorListTest, DecompressStreamAppendsTheInflatedText) {
  std::string large;  // random letters: many 64 KiB output chunks from a stream of many bytes
  std::mt19937 random(1);
  for (int i = 0; i < 300'000; ++i) large += static_cast<char>('A' + random() % 26);
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty stream", ""},
      {"short", "000C85 Cisco Systems, Inc"},
      {"zero bytes and UTF-8 kept", std::string("a\0b\r\n\xC3\xBC", 7)},
      {"large", large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = "kept:";
    DecompressStream(deflate(c.text), target);
    EXPECT_EQ(target, "kept:" + c.text);
  }
}

TEST(VendorListTest, DecompressStreamWritesNothingForAnEmptySource) {
  std::string target = "kept";
  DecompressStream({}, target);
  EXPECT_EQ(target, "kept");
}

TEST(VendorListTest, DecompressStreamThrowsZlibsMessageForACorruptStream) {
  const std::vector<std::uint8_t> good = deflate("00A0C9 Intel Corporation\r\n000C85 Cisco");
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;
  } cases[] = {
      // 78 9D: the header's check bits no longer make 0x789D a multiple of 31.
      {"header", changed(good, 1, 0x9D), "incorrect header check"},
      // The last four bytes are the Adler-32 of the text.
      {"checksum", changed(good, good.size() - 1, good.back() ^ 0x01), "incorrect data check"},
      {"cut off", {good.begin(), good.end() - 4}, "buffer error"},
      {"not zlib", {'0', '0', 'A', '0', 'C', '9'}, "incorrect header check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inflate_error(c.bytes), c.message);
  }
}

TEST(VendorListTest, SplitsTheListIntoEntriesByPosition) {
  using Entries = std::vector<std::string>;
  const struct {
    const char* name;
    std::string text;
    std::size_t table_size;
    Entries entries;
  } cases[] = {
      {"CR LF, lone LF, last line without end", "A1\r\nB2\nC3", 4, {"A1", "B2", "C3", ""}},
      {"lone CR", "A1\rB2", 2, {"A1", "B2"}},
      // After a lone LF the CR starts the next line, which is empty.
      {"LF then CR", "A1\n\rB2", 3, {"A1", "", "B2"}},
      {"empty line", "A1\r\n\r\nB2", 3, {"A1", "", "B2"}},
      {"zero byte ends the list", std::string("A1\r\nB2\0C3\r\nD4", 13), 4, {"A1", "B2", "", ""}},
      {"zero byte first", std::string("\0A1", 3), 2, {"", ""}},
      {"more lines than entries", "A1\r\nB2\r\nC3", 2, {"A1", "B2"}},
      {"no entries", "A1", 0, {}},
      {"cut at 64 bytes", std::string(70, 'x') + "\r\nB2", 2, {std::string(64, 'x'), "B2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Loaded loaded = load(c.text, c.table_size);
    EXPECT_EQ(loaded.list.entries(), c.entries);
    EXPECT_TRUE(loaded.log.empty());
  }
}

TEST(VendorListTest, LooksUpTheFirstEntryWithTheMacsPrefix) {
  // 63 characters: the line "ABCDEF " + name is 70 long and keeps 57 of them.
  const std::string long_name = "Of this name, fifty-seven characters are kept; the rest is cut.";
  const Loaded loaded = load(
      "# Vendor prefixes\r\n"
      "# 00A0C9 in a comment\r\n"
      "00A0C9 Intel Corporation\r\n"
      "0001C8 THOMAS CONRAD CORP.\r\n"
      "0001C8 CONRAD CORP.\n"  // listed twice: the earlier line wins
      "ABCDEF " +
          long_name +
          "\r\n"
          "AABBCC\r\n"                    // a prefix without a name
          "525400 QEMU/KVM virtual NIC",  // the last line has no line end
      10);                                // four entries stay empty
  ASSERT_EQ(loaded.list.entries()[5].size(), 64u);
  const struct {
    const char* mac;
    std::string vendor;
  } cases[] = {
      {"00A0C9-14C829", "Intel Corporation"},
      {"00A0C9", "Intel Corporation"},
      {"0001C8-000001", "THOMAS CONRAD CORP."},
      {"ABCDEF-000000", long_name.substr(0, 57)},
      {"AABBCC-000000", ""},
      {"525400-123456", "QEMU/KVM virtual NIC"},
      {"00a0c9-14c829", " "},  // prefixes compare case-sensitively
      {"123456-000000", " "},
      {"00A0C", " "},
      {"", " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mac);
    EXPECT_EQ(loaded.list.LookupVendor(c.mac), c.vendor);
  }
}

TEST(VendorListTest, GivesABlankBeforeLoading) {
  EXPECT_EQ(VendorList().LookupVendor("00A0C9-14C829"), " ");
}

TEST(VendorListTest, StopsLookingAtTheFirstEmptyEntry) {
  const Loaded loaded = load("00A0C9 Intel Corporation\r\n\r\n000C85 Cisco Systems, Inc", 3);
  ASSERT_EQ(loaded.list.entries()[2], "000C85 Cisco Systems, Inc");
  EXPECT_EQ(loaded.list.LookupVendor("00A0C9-14C829"), "Intel Corporation");
  EXPECT_EQ(loaded.list.LookupVendor("000C85-112233"), " ");
}

// The lookup as a walk over the entries: the model the index must agree with.
std::string scan(const VendorPrefixes& entries, const std::string& mac) {
  if (mac.size() < 6) return " ";
  for (const std::string& entry : entries) {
    if (entry.empty()) break;
    if (entry.size() >= 6 && entry.compare(0, 6, mac, 0, 6) == 0)
      return entry.substr(std::min<std::size_t>(7, entry.size()));
  }
  return " ";
}

TEST(VendorListTest, AgreesWithAScanOnRandomLists) {
  // Few distinct prefixes and some short or empty lines, so repeats and early stops are common.
  const std::vector<std::string> prefixes = {"00A0C9", "00a0c9", "000C85", "0001C8", "00A0C"};
  std::mt19937 random(3);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    const int lines = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < lines; ++i) {
      if (i != 0) text += random() % 4 == 0 ? "\n" : "\r\n";
      if (random() % 10 == 0) continue;  // an empty line
      text += prefixes[random() % prefixes.size()];
      if (random() % 3 != 0) text += " Vendor " + std::to_string(i);
    }
    const Loaded loaded = load(text, 1 + random() % 14);
    for (const std::string& prefix : prefixes) {
      const std::string mac = prefix + "-000001";
      SCOPED_TRACE(testing::Message() << "list: " << text << ", mac: " << mac);
      EXPECT_EQ(loaded.list.LookupVendor(mac), scan(loaded.list.entries(), mac));
    }
  }
}

TEST(VendorListTest, LogsAndKeepsTheTableEmptyWhenTheListInflatesToNothing) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"stream of no text", deflate("")},
      {"no bytes at all", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VendorList list;
    std::vector<std::string> log;
    list.LoadVendorPrefixes(c.bytes, 3, [&](std::string_view line) { log.emplace_back(line); });
    EXPECT_EQ(log, std::vector<std::string>{"could not read mac addresses ressource"});
    EXPECT_EQ(list.entries(), VendorPrefixes(3));
    EXPECT_EQ(list.LookupVendor("00A0C9-14C829"), " ");
  }
}

TEST(VendorListTest, ACorruptListThrowsAndEmptiesTheTable) {
  Loaded loaded = load("00A0C9 Intel Corporation", 2);
  ASSERT_EQ(loaded.list.LookupVendor("00A0C9-14C829"), "Intel Corporation");
  std::vector<std::uint8_t> corrupt = deflate("00A0C9 Intel Corporation");
  corrupt[0] = 0x00;
  EXPECT_THROW(loaded.list.LoadVendorPrefixes(corrupt, 2, [](std::string_view) {}),
               std::runtime_error);
  EXPECT_EQ(loaded.list.entries(), VendorPrefixes(2));
  EXPECT_EQ(loaded.list.LookupVendor("00A0C9-14C829"), " ");
}

TEST(VendorListTest, LoadsTheEmbeddedList) {
  VendorList list;
  std::vector<std::string> log;
  list.LoadVendorPrefixes([&](std::string_view line) { log.emplace_back(line); });
  EXPECT_TRUE(log.empty());

  // The table has one entry per line: the list's line ends plus one (none after the last).
  const auto blob = platform::find_resource("TEXT", "MACPREFIXES");
  ASSERT_TRUE(blob.has_value());
  std::string text;
  DecompressStream(*blob, text);
  std::size_t line_ends = 0;
  for (std::size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2) {
    ++line_ends;
  }
  const VendorPrefixes& entries = list.entries();
  ASSERT_EQ(entries.size(), line_ends + 1);
  ASSERT_GT(entries.size(), 5u);

  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "entry " << i << ": " << entries[i]);
    EXPECT_EQ(entries[i].starts_with('#'), i < 5);
    EXPECT_FALSE(entries[i].empty());
    EXPECT_LE(entries[i].size(), 64u);
  }
  // The registry's lines ascend by prefix.
  const auto registered_end = std::find_if(entries.begin() + 5, entries.end(),
                                           [&](const auto& e) { return e.starts_with("525400 "); });
  EXPECT_TRUE(std::is_sorted(
      entries.begin() + 5, registered_end,
      [](const std::string& a, const std::string& b) { return a.compare(0, 6, b, 0, 6) < 0; }));

  // Names as oui.txt of 2022-08-27 has them.
  const struct {
    const char* mac;
    const char* vendor;
  } cases[] = {
      {"00A0C9-14C829", "Intel Corporation"},
      {"000C85-112233", "Cisco Systems, Inc"},
      {"0001C8-000001", "THOMAS CONRAD CORP."},           // the first of its two registry records
      {"080030-000001", "NETWORK RESEARCH CORPORATION"},  // the first of three
      {"58B568-000001",
       "SECURITAS DIRECT ESPA\xC3\x91"
       "A, SAU"},
      // "Helmut Fischer GmbH Institut für Elektronik und Messtechnik", cut at 57 bytes.
      {"000658-000001", "Helmut Fischer GmbH Institut f\xC3\xBCr Elektronik und Messtech"},
      {"525400-123456", "QEMU/KVM virtual NIC"},
      {"0A0027-000000", "VirtualBox host-only adapter"},
      {"000000-000001", "XEROX CORPORATION"},
      {"FFFFFF-FFFFFF", " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mac);
    EXPECT_EQ(list.LookupVendor(c.mac), c.vendor);
  }
}

}  // namespace
}  // namespace hw::hosts
