/*
 * Checks ServiceThread's request loop. ProcessRequests runs posted requests on the calling thread:
 * with wait true it runs until request_stop or fail_start ends it, and with wait false it runs
 * what is queued and returns. The tests also cover pause and resume, keeping the first failure
 * reason, and a throwing request not ending the loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "platform/service_app.h"
#include "tests/fakes/eventually.h"

namespace hw::platform {
namespace {

using namespace std::chrono_literals;

TEST(ServiceThreadTest, RequestLoopRunsRequestsOnItsThreadUntilStopped) {
  ServiceThread service;
  std::promise<std::thread::id> ran_on;
  std::thread loop([&] { service.ProcessRequests(/*wait=*/true); });
  service.post([&] { ran_on.set_value(std::this_thread::get_id()); });
  // get blocks until the request has run, so the loop thread has already taken it.
  EXPECT_EQ(ran_on.get_future().get(), loop.get_id());
  EXPECT_FALSE(service.terminated());
  service.request_stop();
  loop.join();  // the waiting loop has ended
  EXPECT_TRUE(service.terminated());
}

TEST(ServiceThreadTest, AFailedStartStopsAndKeepsItsFirstReason) {
  ServiceThread asked;
  asked.request_stop();
  // A plain stop request is not a start failure.
  EXPECT_EQ(asked.start_failure(), std::nullopt);

  ServiceThread failed;
  std::thread loop([&] { failed.ProcessRequests(/*wait=*/true); });
  failed.fail_start("no adapters found");
  loop.join();
  // Once the loop has ended, a second reason does not replace the first.
  failed.fail_start("a later reason");
  EXPECT_TRUE(failed.terminated());
  EXPECT_EQ(failed.start_failure(), "no adapters found");
}

TEST(ServiceThreadTest, StopBeforeTheLoopEndsItAtOnce) {
  ServiceThread service;
  service.request_stop();
  service.ProcessRequests(/*wait=*/true);  // returns instead of waiting
  EXPECT_TRUE(service.terminated());
}

TEST(ServiceThreadTest, NonWaitingLoopRunsWhatIsDueAndReturns) {
  ServiceThread service;
  int runs = 0;
  service.post([&] { ++runs; });
  service.post([&] { ++runs; });
  service.ProcessRequests(/*wait=*/false);
  EXPECT_EQ(runs, 2);
  // The first call emptied the queue, so the second finds nothing and returns without blocking.
  service.ProcessRequests(/*wait=*/false);
  EXPECT_EQ(runs, 2);
}

TEST(ServiceThreadTest, PauseHoldsRequestsUntilContinue) {
  ServiceThread service;
  std::atomic<bool> ran = false;
  std::thread loop([&] { service.ProcessRequests(/*wait=*/true); });
  service.pause();
  EXPECT_TRUE(service.paused());
  // Posted while paused, so it stays queued until resume.
  service.post([&] { ran = true; });
  // A short look only: the request must not slip through while paused.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran);
  service.resume();
  EXPECT_TRUE(fakes::eventually([&] { return ran.load(); }));
  service.request_stop();
  loop.join();
}

TEST(ServiceThreadTest, StopEndsAPausedLoop) {
  ServiceThread service;
  std::thread loop([&] { service.ProcessRequests(/*wait=*/true); });
  service.pause();
  service.request_stop();
  loop.join();
  EXPECT_TRUE(service.terminated());
}

TEST(ServiceThreadTest, AThrowingRequestDoesNotEndTheLoop) {
  ServiceThread service;
  bool later_ran = false;
  service.post([] { throw std::runtime_error("notification failed"); });
  service.post([&] { later_ran = true; });
  // Both requests run in one non-waiting pass, so the exception is caught inside ProcessRequests.
  service.ProcessRequests(/*wait=*/false);
  EXPECT_TRUE(later_ran);
}

}  // namespace
}  // namespace hw::platform
