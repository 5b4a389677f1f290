/*
 * Checks the Wake-on-LAN helpers: stripping separators, parsing a MAC into a magic packet, the
 * error text for unparsable digits, and what SendWakeOnLan logs when it refuses or fails. The
 * reference packet is built independently here and compared whole. The send-failure test runs on a
 * thread with its own network namespace, so the failure comes from the missing route.
 */
#include "web/wake_on_lan.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace hw::web {
namespace {

// Six 0xFF bytes followed by sixteen copies of the MAC, filling bytes 0 through 101.
MagicPacket expected_packet(const std::array<std::uint8_t, 6>& mac) {
  MagicPacket packet;
  for (std::size_t i = 0; i < 6; ++i) packet[i] = 0xFF;
  for (std::size_t copy = 1; copy <= 16; ++copy) {
    for (std::size_t i = 0; i < 6; ++i) packet[6 * copy + i] = mac[i];
  }
  return packet;
}

TEST(WakeOnLanTest, EveryAcceptedFormGivesTheSamePacket) {
  const MagicPacket packet = expected_packet({0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
  // After separators are removed, every form must give the same packet. "0:0:1:1:2:2:3:3:4:4:5:5"
  // becomes "001122334455". The sixteen-digit form shows that only the first twelve digits are
  // used.
  for (const char* text :
       {"00:11:22:33:44:55", "00-11-22-33-44-55", "001122-334455", "0011.2233.4455",
        "00 11 22 33 44 55", "001122334455", "0:0:1:1:2:2:3:3:4:4:5:5", "0011223344556677"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(magic_packet(without_mac_separators(text)), packet);
  }
  const MagicPacket upper = expected_packet({0xAB, 0xCD, 0xEF, 0x0A, 0xBC, 0xDE});
  EXPECT_EQ(magic_packet("abcdef0abcde"), upper);
  EXPECT_EQ(magic_packet("ABCDEF0ABCDE"), upper);
  // Hex digits are accepted in any case.
  EXPECT_EQ(magic_packet("aBcDeF0aBcDe"), upper);
  // Eleven digits: the last pair is its one digit.
  EXPECT_EQ(magic_packet("00112233445"), expected_packet({0x00, 0x11, 0x22, 0x33, 0x44, 0x05}));
}

TEST(WakeOnLanTest, TextThatIsNoAddressIsRefusedNamingThePair) {
  // The message quotes the first pair that failed. Ten digits leave the sixth pair empty, hence
  // ''. A "0x" prefix and a sign are rejected as pairs, and a newline is shown as '?'.
  struct Case {
    const char* digits;
    const char* message;
  } cases[] = {
      {"0011223344", "'' is not a valid hexadecimal number"},
      {"", "'' is not a valid hexadecimal number"},
      {"00112233445G", "'5G' is not a valid hexadecimal number"},
      {"0x1122334455", "'0x' is not a valid hexadecimal number"},
      {"+01122334455", "'+0' is not a valid hexadecimal number"},
      {"00\n122334455", "'\?1' is not a valid hexadecimal number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digits);
    try {
      magic_packet(c.digits);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(WakeOnLanTest, BadTextIsLoggedAndNothingIsSent) {
  std::vector<std::string> log;
  const auto write = [&](std::string_view line) { log.emplace_back(line); };
  // Each refusal returns false and writes a single log line, prefixed "wakeup:". Five groups also
  // leave the sixth pair empty.
  EXPECT_FALSE(SendWakeOnLan("00:11:22:33:44", write));
  EXPECT_FALSE(SendWakeOnLan("", write));
  EXPECT_EQ(log, (std::vector<std::string>{"wakeup:'' is not a valid hexadecimal number",
                                           "wakeup:'' is not a valid hexadecimal number"}));
}

// A network namespace of its own, for this thread alone, has no route to the broadcast: the
// send fails, and the log says so and nothing else.
TEST(WakeOnLanTest, AFailedSendIsLoggedOnceAsFailed) {
  std::vector<std::string> log;
  bool sent = true;
  int unshare_error = 0;
  // unshare affects only the calling thread, so the new namespace ends with the thread and the
  // rest of the test process keeps its own network.
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      unshare_error = errno;
      return;
    }
    sent =
        SendWakeOnLan("00:11:22:33:44:55", [&](std::string_view line) { log.emplace_back(line); });
  }).join();
  // errno is saved inside the thread because the skip can only be issued from the test body.
  if (unshare_error != 0) GTEST_SKIP() << "needs CAP_SYS_ADMIN for a network namespace";
  EXPECT_FALSE(sent);
  // Exactly one line, carrying the system's text for ENETUNREACH.
  EXPECT_EQ(log, (std::vector<std::string>{"wakeup:sendto failed: Network is unreachable"}));
}

}  // namespace
}  // namespace hw::web
