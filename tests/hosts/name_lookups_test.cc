#include "hosts/name_lookups.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hosts/resolver.h"
#include "tests/fakes/eventually.h"
#include "tests/fakes/gated_resolver.h"

namespace hw::hosts {
namespace {

using namespace std::chrono_literals;

// What the lookups answered, by address, and the lines they logged.
struct Answers {
  void add(const std::string& ip, std::string name) {
    std::scoped_lock lock(mutex);
    names[ip] = std::move(name);
  }
  // Records the answer for ip, marked when the stop cut it short.
  NameLookups::Done to(const std::string& ip) {
    return [this, ip](std::string name, bool cut_short) {
      add(ip, cut_short ? name + " (cut short)" : name);
    };
  }
  std::optional<std::string> of(const std::string& ip) {
    std::scoped_lock lock(mutex);
    const auto it = names.find(ip);
    return it == names.end() ? std::nullopt : std::optional(it->second);
  }
  void log(std::string_view line) {
    std::scoped_lock lock(mutex);
    lines.emplace_back(line);
  }
  std::vector<std::string> logged() {
    std::scoped_lock lock(mutex);
    return lines;
  }

  std::mutex mutex;
  std::map<std::string, std::string> names;
  std::vector<std::string> lines;
};

TEST(NameLookupsTest, ALookupThatHangsHoldsUpNoOther) {
  fakes::GatedResolver resolver;
  resolver.held = {"10.0.0.1"};
  Answers answers;
  NameLookups lookups(resolver, [&](std::string_view l) { answers.log(l); }, {.workers = 2});
  lookups.lookup("10.0.0.1", answers.to("10.0.0.1"));
  lookups.lookup("10.0.0.2", answers.to("10.0.0.2"));
  ASSERT_TRUE(fakes::eventually([&] { return answers.of("10.0.0.2").has_value(); }));
  EXPECT_EQ(answers.of("10.0.0.2"), "two.lan");
  EXPECT_EQ(answers.of("10.0.0.1"), std::nullopt);
  resolver.release("10.0.0.1");
  ASSERT_TRUE(fakes::eventually([&] { return answers.of("10.0.0.1").has_value(); }));
  EXPECT_EQ(answers.of("10.0.0.1"), "one.lan");
}

TEST(NameLookupsTest, SilentResolverIsSuspendedThenProbedAndResumed) {
  fakes::GatedResolver resolver;
  resolver.delay = 60ms;  // "slow" below
  Answers answers;
  NameLookups lookups(resolver, [&](std::string_view l) { answers.log(l); },
                      {.workers = 1,
                       .max_queued = 100,
                       .slow_lookup = 50ms,
                       .suspend_after = 3,
                       .suspension = 300ms});
  // Three slow answers in a row suspend the lookups; the ones queued behind them are
  // answered at once without asking.
  for (int i = 0; i < 6; ++i) {
    const std::string ip = "10.0.1." + std::to_string(i);
    lookups.lookup(ip, answers.to(ip));
  }
  ASSERT_TRUE(fakes::eventually([&] { return answers.of("10.0.1.5").has_value(); }));
  EXPECT_EQ(resolver.asked, 3);
  EXPECT_TRUE(lookups.suspended());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(answers.of("10.0.1." + std::to_string(i)), "unknown ip");
  EXPECT_EQ(answers.logged(),
            std::vector<std::string>{"name lookups suspended: 3 in a row took 50 ms or more; new "
                                     "stations are named \"unknown ip\" for 300 ms, then the "
                                     "resolver is tried again"});

  // After the suspension one lookup probes; a quick answer resumes the lookups.
  resolver.delay = 0ms;
  std::this_thread::sleep_for(350ms);
  lookups.lookup("10.0.0.1", answers.to("10.0.0.1"));
  ASSERT_TRUE(fakes::eventually([&] { return answers.of("10.0.0.1").has_value(); }));
  EXPECT_EQ(answers.of("10.0.0.1"), "one.lan");
  EXPECT_FALSE(lookups.suspended());
  EXPECT_EQ(answers.logged().back(), "name lookups resumed");
  lookups.lookup("10.0.0.2", answers.to("10.0.0.2"));
  ASSERT_TRUE(fakes::eventually([&] { return answers.of("10.0.0.2").has_value(); }));
  EXPECT_EQ(answers.of("10.0.0.2"), "two.lan");
  EXPECT_EQ(answers.logged().size(), 2u);
}

TEST(NameLookupsTest, AFullQueueAnswersAtOnceAndTheEndDropsWhatWaits) {
  fakes::GatedResolver resolver;
  resolver.held = {"10.0.0.1"};
  Answers answers;
  std::atomic<int> answered = 0;
  {
    NameLookups lookups(resolver, [&](std::string_view l) { answers.log(l); },
                        {.workers = 1, .max_queued = 2});
    lookups.lookup("10.0.0.1", [&](std::string, bool) { ++answered; });
    ASSERT_TRUE(fakes::eventually([&] { return resolver.asked == 1; }));  // the worker waits
    lookups.lookup("10.0.0.2", [&](std::string, bool) { ++answered; });
    lookups.lookup("10.0.0.2", [&](std::string, bool) { ++answered; });
    // Beyond the queue: answered on the caller's thread, before lookup returns.
    std::string over;
    lookups.lookup("10.0.0.2", [&](std::string name, bool cut_short) {
      over = cut_short ? "cut short" : name;
    });
    EXPECT_EQ(over, "unknown ip");
    EXPECT_EQ(answered, 0);
    resolver.release("10.0.0.1");
    ASSERT_TRUE(fakes::eventually([&] { return answered >= 1; }));
  }
  // The end waited for the lookup in progress; what was still queued may have gone unanswered.
  EXPECT_GE(answered, 1);
  EXPECT_LE(answered, 3);
}

// The stop: what waits is answered at once, what is under way gets its time, and nothing is
// answered twice. What the stop answered is marked as cut short.
TEST(NameLookupsTest, FinishAnswersEveryRequestOnceWithinItsTime) {
  fakes::GatedResolver resolver;
  resolver.held = {"10.0.0.1", "10.0.0.2"};
  Answers answers;
  std::atomic<int> calls = 0;
  const auto record = [&](const std::string& ip) {
    return [&, ip](std::string name, bool cut_short) {
      ++calls;
      answers.to(ip)(std::move(name), cut_short);
    };
  };
  NameLookups lookups(resolver, [&](std::string_view l) { answers.log(l); }, {.workers = 2});
  lookups.lookup("10.0.0.1", record("10.0.0.1"));  // held past the stop
  lookups.lookup("10.0.0.2", record("10.0.0.2"));  // released during the stop
  ASSERT_TRUE(fakes::eventually([&] { return resolver.asked == 2; }));
  lookups.lookup("10.0.0.3", record("10.0.0.3"));  // queued behind the two
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    resolver.release("10.0.0.2");
  });
  const auto started = std::chrono::steady_clock::now();
  lookups.finish(400ms);
  const auto took = std::chrono::steady_clock::now() - started;
  releaser.join();
  EXPECT_GE(took, 400ms);  // the held lookup had its whole time
  EXPECT_EQ(answers.of("10.0.0.1"), "unknown ip (cut short)");
  EXPECT_EQ(answers.of("10.0.0.2"), "two.lan");
  EXPECT_EQ(answers.of("10.0.0.3"), "unknown ip (cut short)");
  EXPECT_EQ(calls, 3);
  // The held lookup's late answer goes nowhere.
  resolver.release("10.0.0.1");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(answers.of("10.0.0.1"), "unknown ip (cut short)");

  // With nothing under way the stop takes no time.
  const auto idle_start = std::chrono::steady_clock::now();
  lookups.finish(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - idle_start, 5s);
}

}  // namespace
}  // namespace hw::hosts
