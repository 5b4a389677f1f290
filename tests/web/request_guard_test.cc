#include "web/request_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/fake_system_state.h"
#include "web/file_server.h"

namespace hw::web {
namespace {

// The hashes of "open sesame" were made outside this code: sha256sum, and libcrypt through
// Python's crypt module with salts from crypt_gensalt.
constexpr char kSha256[] =
    "sha256:41ef4bb0b23661e66301aac36066912dac037827b4ae63a7b1165a5aa93ed4eb";
constexpr char kYescrypt[] =
    "$y$j9T$KOWR3kEnYk3d/zck29RIP/$/H5K7jZAD.O89Qqkj/G1CMmWiggIZWW8uDfkmnYvzt1";
constexpr char kBcrypt[] = "$2b$04$wVb/YuKElMAUHMkO8OFcXOJm7TcF.vJtEUUWjwOclhkLBpoIQgpWG";
constexpr char kSha512Crypt[] =
    "$6$QmBeBN0p9foyQbHC$HX54CQVhJRw4pvU3jbuddxwwpg11wii7Q4kXmg2TVz7glDfms.uq/"
    "lKVE/ABjb7VcRLTdxt8TJ6W0tx44E2uN0";

TEST(RequestGuardTest, OnlyTheFourChangingPagesNeedTheirOwnOrigin) {
  for (const char* path : {"/delete", "/reset", "/wakeup", "/config"})
    EXPECT_TRUE(ChangesState(path));
  for (const char* path : {"/", "/log", "/stats", "/speed", "/conflicts", "/Delete", "/delete/"}) {
    EXPECT_FALSE(ChangesState(path)) << path;
  }
}

TEST(RequestGuardTest, CrossSiteIsWhatTheBrowserOrTheOriginSays) {
  struct Case {
    const char* name;
    const char* host;
    const char* sec_fetch_site;
    const char* origin;
    const char* referer;
    bool cross_site;
  };
  const Case cases[] = {
      {"typed by hand, no browser headers", "box:9090", "", "", "", false},
      {"fetch metadata: another site", "box:9090", "cross-site", "", "", true},
      {"fetch metadata: a sibling subdomain", "box:9090", "same-site", "", "", true},
      {"fetch metadata: any letter case", "box:9090", "Cross-Site", "", "", true},
      {"fetch metadata: own page", "box:9090", "same-origin", "", "", false},
      {"fetch metadata: typed or bookmarked", "box:9090", "none", "", "", false},
      {"fetch metadata wins over a stale origin", "box:9090", "same-origin", "http://evil", "",
       false},
      {"origin of another host", "box:9090", "", "http://evil.example", "", true},
      {"origin of another port", "box:9090", "", "http://box:8080", "", true},
      {"origin of this host and port", "box:9090", "", "http://box:9090", "", false},
      {"origin in other letter case", "Box:9090", "", "http://BOX:9090", "", false},
      {"origin with the default port", "box", "", "http://box:80", "", false},
      // The Host header has no scheme: behind a TLS proxy the browser's origin is https.
      {"https origin through a proxy", "box", "", "https://box", "", false},
      {"https origin with another port", "box:9090", "", "https://box", "", true},
      {"privacy origin null", "box:9090", "", "null", "", true},
      {"origin hidden behind a user part", "box:9090", "", "http://box:9090@evil", "", true},
      {"referer of another host", "box:9090", "", "", "http://evil/page?x=1", true},
      {"referer of this host", "box:9090", "", "", "http://box:9090/hostwarden.xml", false},
      {"referer as a bare host", "10.0.0.1:9090", "", "", "http://10.0.0.1:9090", false},
      {"ipv6 origin", "[::1]:9090", "", "http://[::1]:9090", "", false},
      {"origin wins over referer", "box:9090", "", "http://evil", "http://box:9090/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WebRequest request;
    request.host = c.host;
    request.has_host = true;
    request.sec_fetch_site = c.sec_fetch_site;
    request.origin = c.origin;
    request.referer = c.referer;
    EXPECT_EQ(IsCrossSite(request), c.cross_site);
  }
}

TEST(RequestGuardTest, AnOriginWithoutAHostToCompareIsForeign) {
  WebRequest request;
  request.origin = "http://box:9090";
  EXPECT_TRUE(IsCrossSite(request));
}

TEST(RequestGuardTest, HostOfHeaderDropsPortBracketsDotAndCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"box", "box"},
      {"Box.Lan:9090", "box.lan"},
      {"box.lan.", "box.lan"},
      {"10.0.0.1:80", "10.0.0.1"},
      {"[::1]:9090", "::1"},
      {"[FE80::1]", "fe80::1"},
      {"", ""},
  };
  for (const auto& [header, host] : cases) EXPECT_EQ(HostOfHeader(header), host) << header;
}

TEST(RequestGuardTest, PasswordsAreCheckedInEachForm) {
  struct Case {
    const char* configured;
    std::string given;
    bool matches;
  };
  const Case cases[] = {
      {"open sesame", "open sesame", true},
      {"open sesame", "open sesamE", false},
      {"open sesame", "open sesame ", false},
      {"open sesame", "", false},
      {kSha256, "open sesame", true},
      {kSha256, "open", false},
      // The hex digits may be written in capitals.
      {"sha256:41EF4BB0B23661E66301AAC36066912DAC037827B4AE63A7B1165A5AA93ED4EB", "open sesame",
       true},
      {kYescrypt, "open sesame", true},
      {kYescrypt, "open sesam", false},
      {kBcrypt, "open sesame", true},
      {kBcrypt, "Open sesame", false},
      {kSha512Crypt, "open sesame", true},
      {kSha512Crypt, "x", false},
      // crypt(3) reads up to a NUL byte: what follows it must not ride on the password.
      {kYescrypt, std::string("open sesame\0x", 13), false},
      {kBcrypt, std::string("open sesame\0", 12), false},
      {"open sesame", std::string("open sesame\0", 12), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.configured) + " / " + c.given.c_str());
    EXPECT_EQ(CheckPassword(c.given, c.configured), c.matches);
  }
}

TEST(RequestGuardTest, MalformedHashesAreNotPasswordForms) {
  EXPECT_TRUE(IsPasswordForm(""));
  EXPECT_TRUE(IsPasswordForm("open sesame"));
  EXPECT_TRUE(IsPasswordForm(kSha256));
  EXPECT_TRUE(IsPasswordForm(kYescrypt));
  EXPECT_TRUE(IsPasswordForm(kBcrypt));
  EXPECT_FALSE(IsPasswordForm("sha256:41ef"));  // too short
  EXPECT_FALSE(IsPasswordForm(
      "sha256:g1ef4bb0b23661e66301aac36066912dac037827b4ae63a7b1165a5aa93ed4eb"));  // not hex
  EXPECT_FALSE(IsPasswordForm("$y$broken"));
  EXPECT_FALSE(IsPasswordForm("$nosuchmethod$salt$hash"));
}

TEST(RequestGuardTest, BasicCredentialsAreDecoded) {
  // base64 of "admin:open sesame" and of "admin:pa:ss" (a password may hold colons).
  const auto plain = BasicCredentials("Basic YWRtaW46b3BlbiBzZXNhbWU=");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->user, "admin");
  EXPECT_EQ(plain->password, "open sesame");
  const auto colons = BasicCredentials("basic  YWRtaW46cGE6c3M= ");
  ASSERT_TRUE(colons);
  EXPECT_EQ(colons->user, "admin");
  EXPECT_EQ(colons->password, "pa:ss");
  EXPECT_FALSE(BasicCredentials(""));
  EXPECT_FALSE(BasicCredentials("Bearer YWRtaW46b3BlbiBzZXNhbWU="));
  EXPECT_FALSE(BasicCredentials("Basic YWRtaW5wYXNz"));  // "adminpass": no colon
  EXPECT_FALSE(BasicCredentials("Basic !!!!"));
  EXPECT_FALSE(BasicCredentials("Basic YWRtaW46b3BlbiBzZXNhbWU"));  // cut short
}

// Remembering headers found right must never let a wrong one through, nor outlive more than
// kRemembered others.
TEST(RequestGuardTest, LoginCheckRemembersOnlyWhatItFoundRight) {
  constexpr char kRight[] = "Basic YWRtaW46b3BlbiBzZXNhbWU=";  // admin:open sesame
  constexpr char kWrong[] = "Basic YWRtaW46d3Jvbmc=";          // admin:wrong
  LoginCheck check("admin", kYescrypt);
  struct Case {
    std::string authorization;
    bool accepted;
    bool had_credentials;
  };
  std::vector<Case> cases = {
      {kRight, true, true},  {kRight, true, true},       {kWrong, false, true},
      {kWrong, false, true}, {"Bearer x", false, false}, {"", false, false},
  };
  // More right headers than are remembered (blanks after "Basic" make each one new), then the
  // first again: it is checked afresh, and passes.
  for (std::size_t i = 1; i <= LoginCheck::kRemembered + 1; ++i) {
    cases.push_back({"Basic" + std::string(i, ' ') + (kRight + 5), true, true});
  }
  cases.push_back({kRight, true, true});
  cases.push_back({kWrong, false, true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization);
    const LoginCheck::Result result = check.Check(c.authorization);
    EXPECT_EQ(result.accepted, c.accepted);
    EXPECT_EQ(result.had_credentials, c.had_credentials);
  }
  // Another password, another memory.
  EXPECT_FALSE(LoginCheck("admin", kBcrypt).Check(kWrong).accepted);
  EXPECT_FALSE(LoginCheck("root", kYescrypt).Check(kRight).accepted);
}

TEST(RequestGuardTest, HostIsNameOrAddressWithDigitsForPort) {
  struct Case {
    const char* host;
    bool valid;
  } const cases[] = {
      {"box", true},
      {"box.lan.example:9090", true},
      {"Box.Lan.", true},
      {"192.0.2.1", true},
      {"192.0.2.1:80", true},
      {"[::1]", true},
      {"[::1]:9090", true},
      {"[fe80::1]:", true},  // an empty port is allowed
      {"my%2Dbox", true},
      {"", true},  // an empty name is a name
      {"[::1]evil.example", false},
      {"[::1", false},
      {"[::1]]", false},
      {"[box]", false},
      {"box:9090:1", false},
      {"box:90a", false},
      {"user@box", false},
      {"box/path", false},
      {"box name", false},
      {"bo%x", false},
      {"box\\x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsValidHost(c.host), c.valid);
  }
}

// The throttle's time is the caller's: the cases walk a made-up clock.
TEST(LoginThrottleTest, FiveWrongInAMinuteBlockTheAddressForLongerEachTime) {
  using namespace std::chrono_literals;
  LoginThrottle throttle;
  const LoginThrottle::Clock::time_point t0{1000h};
  const auto wrong = [&](const std::string& address, int times,
                         LoginThrottle::Clock::time_point at) {
    for (int i = 0; i < times; ++i) throttle.Wrong(address, at);
  };
  // Four in a minute, then the minute passes: the count starts again.
  wrong("a", 4, t0);
  EXPECT_EQ(throttle.Blocked("a", t0), 0s);
  wrong("a", 1, t0 + 61s);
  EXPECT_EQ(throttle.Blocked("a", t0 + 61s), 0s);
  // The fifth in a window blocks for a minute; others are not touched.
  wrong("a", 4, t0 + 70s);
  EXPECT_EQ(throttle.Blocked("a", t0 + 70s), 60s);
  // Pairs checked during the block were sent before it: they neither lengthen it nor count.
  wrong("a", 5, t0 + 70s);
  EXPECT_EQ(throttle.Blocked("a", t0 + 70s), 60s);
  EXPECT_EQ(throttle.Blocked("a", t0 + 100s), 30s);
  EXPECT_EQ(throttle.Blocked("b", t0 + 100s), 0s);
  EXPECT_EQ(throttle.Blocked("a", t0 + 130s), 0s);
  // Each block that follows lasts twice the one before, up to an hour.
  auto at = t0 + 130s;
  for (const auto block : {120s, 240s, 480s, 960s, 1920s, 3600s, 3600s}) {
    SCOPED_TRACE(block.count());
    wrong("a", 5, at);
    EXPECT_EQ(throttle.Blocked("a", at), block);
    at += block;
  }
  // An hour quiet after a block: the next is short again.
  wrong("a", 5, at + 3600s);
  EXPECT_EQ(throttle.Blocked("a", at + 3600s), 60s);
  // A right login clears the address.
  throttle.Right("a");
  EXPECT_EQ(throttle.Blocked("a", at + 3600s), 0s);
}

TEST(LoginThrottleTest, KeepsABoundedNumberOfAddressesForgettingTheQuietest) {
  using namespace std::chrono_literals;
  LoginThrottle throttle(3);
  const LoginThrottle::Clock::time_point t0{1000h};
  for (int i = 0; i < 5; ++i) throttle.Wrong("blocked", t0);
  ASSERT_GT(throttle.Blocked("blocked", t0), 0s);
  throttle.Wrong("quiet", t0 - 1s);
  throttle.Wrong("c", t0 + 1s);
  throttle.Wrong("d", t0 + 2s);
  EXPECT_EQ(throttle.addresses(), 3u);
  // "quiet" was heard of last before all others and went; the block stands.
  EXPECT_GT(throttle.Blocked("blocked", t0 + 3s), 0s);
  throttle.Wrong("e", t0 + 4s);
  EXPECT_EQ(throttle.addresses(), 3u);
  EXPECT_EQ(throttle.Blocked("blocked", t0 + 5s), 0s);  // now the quietest, forgotten
}

TEST(LoginQueueTest, RunsOneCheckAtATimeAndRefusesPastTheWaitingBound) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  int running = 0;
  int most_at_once = 0;
  int done = 0;
  const auto check = [&] {
    std::unique_lock lock(mutex);
    most_at_once = std::max(most_at_once, ++running);
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    --running;
    ++done;
    changed.notify_all();
  };
  {
    LoginQueue queue(3);
    ASSERT_TRUE(queue.Submit(check));
    {
      // The first is taken off the queue and held; three may wait behind it.
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return running == 1; }));
    }
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.Submit(check));
    EXPECT_FALSE(queue.Submit(check));
    {
      std::unique_lock lock(mutex);
      release = true;
      changed.notify_all();
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return done == 4; }));
    }
    EXPECT_EQ(most_at_once, 1);
    EXPECT_TRUE(queue.Submit([] {}));
  }
}

class MachineNamesTest : public ::testing::Test {
 protected:
  MachineNamesTest() {
    system_.host_names = {"box", "box.lan.example"};
    system_.addresses = {"127.0.0.1", "10.0.0.1", "::1", "fe80::1"};
  }
  fakes::FakeSystemState system_;
};

TEST_F(MachineNamesTest, NamesAndAddressesOfThisMachineWithOrWithoutPort) {
  const MachineNames names(system_);
  for (const char* host :
       {"box", "BOX:9090", "box.lan.example", "box.lan.example.:9090", "127.0.0.1", "10.0.0.1:9090",
        "[::1]:9090", "[FE80::1]", "localhost:9090"}) {
    EXPECT_TRUE(names.Names(host)) << host;
  }
  for (const char* host :
       {"evil.example", "evil.example:9090", "box.evil.example", "10.0.0.2", "127.0.0.2:9090",
        "[::2]", "", ":9090", "lan.example", "localhost.evil"}) {
    EXPECT_FALSE(names.Names(host)) << host;
  }
}

TEST_F(MachineNamesTest, AddressesAreReadAgainOnlyOnceTheListIsOld) {
  const MachineNames cached(system_, std::chrono::hours(1));
  EXPECT_FALSE(cached.Names("10.0.0.9"));
  system_.addresses.push_back("10.0.0.9");
  EXPECT_FALSE(cached.Names("10.0.0.9"));
  EXPECT_FALSE(cached.Names("10.0.0.9:9090"));
  EXPECT_EQ(system_.address_reads, 1);

  const MachineNames fresh(system_, std::chrono::seconds(0));
  EXPECT_TRUE(fresh.Names("10.0.0.9"));
  system_.addresses.pop_back();
  EXPECT_FALSE(fresh.Names("10.0.0.9"));
}

}  // namespace
}  // namespace hw::web
