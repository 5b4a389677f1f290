/*
 * Checks the adapter statistics reader against a fake sysfs tree in a temporary folder, and once
 * against the running kernel. Each test writes text files under hw0 and then asks QueryAdapterOid
 * for an OID. Together they cover which counter file each OID reads, how strictly counter text is
 * parsed, the link speed and carrier conversions, and the refusal of interface names that leave
 * the root.
 */
#include "platform/adapter_statistics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "tests/fakes/temp_dir.h"

namespace hw::platform {
namespace {

// A directory shaped like /sys/class/net with one interface, hw0.
class AdapterStatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(dir_.path() / "hw0/statistics"); }

  // file is relative to hw0, and the temporary stream is closed at the end of the statement, so
  // the text is on disk before any query runs.
  void set(const std::string& file, const std::string& text) {
    std::ofstream(dir_.path() / "hw0" / file) << text;
  }

  fakes::TempDir dir_;
  // dir_ is declared first, so it exists when the reader is made. The reader is made before any
  // file is written, so each query has to read the files at the time it is asked.
  std::unique_ptr<AdapterStatistics> statistics_ = make_adapter_statistics(dir_.path());
};

TEST_F(AdapterStatisticsTest, EachOidReadsTheKernelCounterOfTheSameMeaning) {
  struct Case {
    std::uint32_t oid;
    const char* counter;  // "" where Linux keeps none
  } cases[] = {
      {OID_GEN_XMIT_OK, "tx_packets"},
      {OID_GEN_RCV_OK, "rx_packets"},
      {OID_GEN_XMIT_ERROR, "tx_errors"},
      {OID_GEN_RCV_ERROR, "rx_errors"},
      {OID_GEN_RCV_NO_BUFFER, "rx_missed_errors"},
      {OID_GEN_DIRECTED_FRAMES_XMIT, ""},
      {OID_GEN_MULTICAST_FRAMES_XMIT, ""},
      {OID_GEN_BROADCAST_FRAMES_XMIT, ""},
      {OID_GEN_DIRECTED_FRAMES_RCV, ""},
      {OID_GEN_MULTICAST_FRAMES_RCV, "multicast"},
      {OID_GEN_BROADCAST_FRAMES_RCV, ""},
      {OID_GEN_RCV_CRC_ERROR, "rx_crc_errors"},
      {OID_GEN_TRANSMIT_QUEUE_LENGTH, ""},
      {OID_802_3_RCV_ERROR_ALIGNMENT, "rx_frame_errors"},
      {OID_802_3_XMIT_ONE_COLLISION, ""},
      {OID_802_3_XMIT_MORE_COLLISIONS, ""},
      {OID_802_3_XMIT_DEFERRED, ""},
      {OID_802_3_XMIT_MAX_COLLISIONS, "tx_aborted_errors"},
      {OID_802_3_RCV_OVERRUN, "rx_over_errors"},
      {OID_802_3_XMIT_UNDERRUN, "tx_fifo_errors"},
      {OID_802_3_XMIT_HEARTBEAT_FAILURE, "tx_heartbeat_errors"},
      {OID_802_3_XMIT_TIMES_CRS_LOST, "tx_carrier_errors"},
      {OID_802_3_XMIT_LATE_COLLISIONS, "tx_window_errors"},
  };
  // Every counter file the kernel has, each with a value of its own; past 32 bits.
  const char* kernel_counters[] = {
      "collisions",        "multicast",           "rx_bytes",          "rx_compressed",
      "rx_crc_errors",     "rx_dropped",          "rx_errors",         "rx_fifo_errors",
      "rx_frame_errors",   "rx_length_errors",    "rx_missed_errors",  "rx_nohandler",
      "rx_over_errors",    "rx_packets",          "tx_aborted_errors", "tx_bytes",
      "tx_carrier_errors", "tx_compressed",       "tx_dropped",        "tx_errors",
      "tx_fifo_errors",    "tx_heartbeat_errors", "tx_packets",        "tx_window_errors"};
  // Starting above 2^32 (4,294,967,296), the counters get 5,000,000,001, 5,000,000,002 and so on,
  // so a 32-bit cut or a wrong file shows up as a wrong number.
  std::uint64_t value = 5'000'000'000;
  std::map<std::string, std::uint64_t> written;
  for (const char* counter : kernel_counters) {
    set(std::string("statistics/") + counter, std::to_string(++value) + "\n");
    written[counter] = value;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counter);
    EXPECT_EQ(kernel_counter_of(c.oid), c.counter);
    // written.at throws if a mapped counter is missing from kernel_counters, so both lists must
    // stay in step.
    const auto expected = *c.counter ? std::optional(written.at(c.counter)) : std::nullopt;
    EXPECT_EQ(statistics_->QueryAdapterOid(c.oid, "hw0"), expected);
  }
}

TEST_F(AdapterStatisticsTest, CountersAreReadWholeAndAnythingElseIsUnknown) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"18446744073709551615\n", 18'446'744'073'709'551'615u},  // all 64 bits
      {"0\n", 0},
      {"18446744073709551616\n", std::nullopt},
      {"-1\n", std::nullopt},
      {"12x\n", std::nullopt},
      {"", std::nullopt},
  };
  // The 64-bit maximum is read, but one past it, a sign, trailing text or an empty file give no
  // value; a trailing newline is accepted.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    set("statistics/rx_packets", c.text);
    EXPECT_EQ(statistics_->QueryAdapterOid(OID_GEN_RCV_OK, "hw0"), c.value);
  }
}

// sysfs gives Mbit/s and the OID wants units of 100 bit/s, so 100 Mbit/s is 100,000,000 bit/s,
// which divided by 100 gives 1,000,000.
TEST_F(AdapterStatisticsTest, LinkSpeedIsInUnitsOfOneHundredBitsPerSecond) {
  struct Case {
    const char* text;  // Mbit/s as sysfs writes it; nullptr: no file (the kernel's EINVAL)
    std::optional<std::uint64_t> units;
  } cases[] = {
      {"100\n", 1'000'000},         // 100 Mbit/s
      {"10000\n", 100'000'000},     // 10 Gbit/s
      {"100000\n", 1'000'000'000},  // 100 Gbit/s
      {"-1\n", std::nullopt},       // unknown
      {"0\n", std::nullopt},       {nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "no file");
    // Removing the file first keeps the previous case's file from filling in for the no-file case.
    std::filesystem::remove(dir_.path() / "hw0/speed");
    if (c.text) set("speed", c.text);
    EXPECT_EQ(statistics_->QueryAdapterOid(OID_GEN_LINK_SPEED, "hw0"), c.units);
  }
}

TEST_F(AdapterStatisticsTest, MediaConnectStatusFollowsTheCarrier) {
  struct Case {
    const char* carrier;  // as sysfs writes it; nullptr: no file (the kernel's EINVAL when down)
    std::uint64_t status;
  } cases[] = {
      {"1\n", kMediaStateConnected},
      {"0\n", kMediaStateDisconnected},
      {nullptr, kMediaStateDisconnected},
  };
  // A missing carrier file still means disconnected, unlike the missing interface checked below.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.carrier ? c.carrier : "no file");
    std::filesystem::remove(dir_.path() / "hw0/carrier");
    if (c.carrier) set("carrier", c.carrier);
    EXPECT_EQ(statistics_->QueryAdapterOid(OID_GEN_MEDIA_CONNECT_STATUS, "hw0"), c.status);
  }
  // An interface that is not there has no state at all.
  EXPECT_EQ(statistics_->QueryAdapterOid(OID_GEN_MEDIA_CONNECT_STATUS, "hw1"), std::nullopt);
}

// The root gets its own statistics/rx_packets holding 9, so a name that resolves to the root, such
// as "", "." or "hw0/..", would read 9 instead of giving no value.
TEST_F(AdapterStatisticsTest, OnlyAnInterfaceOfTheRootIsRead) {
  set("statistics/rx_packets", "7\n");
  std::filesystem::create_directories(dir_.path() / "statistics");
  std::ofstream(dir_.path() / "statistics/rx_packets") << "9\n";
  for (const char* name : {"", ".", "..", "hw1", "hw0/..", "../hw0"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(statistics_->QueryAdapterOid(OID_GEN_RCV_OK, name), std::nullopt);
  }
  EXPECT_EQ(statistics_->QueryAdapterOid(OID_GEN_RCV_OK, "hw0"), 7u);
}

// Uses the reader's default root. The counter is read directly first, so the query made afterwards
// can only match or exceed it.
TEST(SysfsAdapterStatisticsTest, ReadsTheRunningKernel) {
  // Loopback is in every network namespace; its counters only grow.
  std::uint64_t before = 0;
  std::ifstream("/sys/class/net/lo/statistics/rx_packets") >> before;
  const auto read = make_adapter_statistics()->QueryAdapterOid(OID_GEN_RCV_OK, "lo");
  ASSERT_TRUE(read.has_value());
  EXPECT_GE(*read, before);
  // Loopback has no link speed.
  EXPECT_EQ(make_adapter_statistics()->QueryAdapterOid(OID_GEN_LINK_SPEED, "lo"), std::nullopt);
}

}  // namespace
}  // namespace hw::platform
