/*
 * Checks EventWindow, which carries records from capture threads into the main loop, and
 * THostwarden, the service module whose ServiceExecute reads config.INI, starts capture and logs
 * its stop. EventWindow tests check order, the delivering thread, the batch hook and a full queue.
 * THostwarden tests run ServiceExecute on its own thread while the test waits for "started", feed
 * frames through a fake capture and ask for the stop, then read the log texts line by line, the
 * saved table and the status page.
 */
#include "service/hostwarden.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "alerts/activity_log.h"
#include "platform/adapter_statistics.h"
#include "platform/main_loop.h"
#include "platform/time_text.h"
#include "service/event_window.h"
#include "service/settings.h"
#include "tests/fakes/eventually.h"
#include "tests/fakes/fake_capture.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_link_events.h"
#include "tests/fakes/fake_system_info.h"
#include "tests/fakes/fake_system_state.h"
#include "tests/fakes/log_texts.h"
#include "tests/fakes/temp_dir.h"

namespace hw::service {
namespace {

// What the handler received, copied, with the thread that ran it.
struct Delivered {
  std::uint32_t message;
  frames::tentry record;
  std::thread::id thread;
};

// A record with a fixed MAC; post takes ownership of it.
std::unique_ptr<frames::tentry> record(std::string ip) {
  auto r = std::make_unique<frames::tentry>();
  r->IP = std::move(ip);
  r->MAC = "00005E-005301";
  return r;
}

TEST(EventWindowTest, DeliversRecordsAndFrameEventsInOrderOnTheLoopThread) {
  // LC_TIME set to "C" so time_text gives the same text here as inside the window.
  std::setlocale(LC_TIME, "C");
  const auto seen = std::chrono::system_clock::from_time_t(1'700'000'000);
  const auto loop = platform::make_main_loop();
  std::vector<Delivered> delivered;
  // The handler owns each record it gets; the copy outlives it.
  EventWindow window(*loop, [&](std::uint32_t message, std::unique_ptr<frames::tentry> r) {
    delivered.push_back({message, *r, std::this_thread::get_id()});
  });
  // A raw frame event: post_event turns it into a record with the MAC as six hex bytes split by
  // one dash, the IP in dotted form, LastSeen from seen and no vendor or host name.
  const frames::FrameEvent arp{.message = frames::WM_ARP_EVENT,
                               .mac = {0x00, 0xA0, 0xC9, 0x14, 0xC8, 0x29},
                               .ip = {192, 168, 1, 7},
                               .port = 0,
                               .seen = seen};
  // Posts from another thread; the quit goes last, so the loop handles the three records before it
  // stops.
  std::thread capture([&] {
    EXPECT_TRUE(window.post(frames::WM_ARP_EVENT, record("10.0.0.1")));
    EXPECT_TRUE(window.post_event(arp));
    EXPECT_TRUE(window.post(frames::WM_CDP_EVENT, record("10.0.0.2")));
    loop->post(platform::make_task([&] { loop->quit(); }));
  });
  loop->run();
  capture.join();
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[0].message, frames::WM_ARP_EVENT);
  EXPECT_EQ(delivered[0].record.IP, "10.0.0.1");
  EXPECT_EQ(delivered[1].message, frames::WM_ARP_EVENT);
  EXPECT_EQ(delivered[1].record, (frames::tentry{.IP = "192.168.1.7",
                                                 .MAC = "00A0C9-14C829",
                                                 .Vendor = "",
                                                 .LastSeen = platform::time_text(seen),
                                                 .HostName = ""}));
  EXPECT_EQ(delivered[2].message, frames::WM_CDP_EVENT);
  EXPECT_EQ(delivered[2].record.IP, "10.0.0.2");
  // Every delivery ran on the thread that called run.
  for (const Delivered& d : delivered) EXPECT_EQ(d.thread, std::this_thread::get_id());
}

// The events waiting together are delivered between the two calls of the batch hook, which a
// failing one does not skip.
TEST(EventWindowTest, AFailingEventLosesNoneBehindIt) {
  const auto loop = platform::make_main_loop();
  std::vector<std::string> delivered;
  // The second function is the batch hook, called with true before and false after the events
  // waiting together.
  EventWindow window(
      *loop,
      [&](std::uint32_t, std::unique_ptr<frames::tentry> r) {
        if (r->IP == "10.0.0.1") throw std::runtime_error("handler failed");
        delivered.push_back(r->IP);
      },
      [&](bool begins) { delivered.push_back(begins ? "begin" : "end"); });
  // Posted before the loop runs, so the three wait in one list.
  EXPECT_TRUE(window.post(frames::WM_ARP_EVENT, record("10.0.0.1")));
  EXPECT_TRUE(window.post(frames::WM_ARP_EVENT, record("10.0.0.2")));
  EXPECT_TRUE(window.post(frames::WM_ARP_EVENT, record("10.0.0.3")));
  loop->post(platform::make_task([&] { loop->quit(); }));
  loop->run();
  EXPECT_EQ(delivered, (std::vector<std::string>{"begin", "10.0.0.2", "10.0.0.3", "end"}));
}

TEST(EventWindowTest, FullQueueRefusesThePost) {
  // Room for one: the first post fills the queue.
  const auto loop = platform::make_main_loop(/*capacity=*/1);
  int delivered = 0;
  EventWindow window(*loop, [&](std::uint32_t, std::unique_ptr<frames::tentry>) { ++delivered; });
  EXPECT_TRUE(window.post(frames::WM_ARP_EVENT, record("10.0.0.1")));
  // Refused: the record is released here (the leak checker of the sanitizer build sees it).
  EXPECT_FALSE(window.post(frames::WM_ARP_EVENT, record("10.0.0.2")));
  // A frame event is refused the same way, and both refusals are counted.
  EXPECT_FALSE(window.post_event({.message = frames::WM_CDP_EVENT}));
  EXPECT_EQ(window.refused_posts(), 2u);
  // Quit before run: run returns without delivering the queued record.
  loop->quit();
  loop->run();
  EXPECT_EQ(delivered, 0);
}

// One start-up of a run of the table below, each in a module that has not run before.
struct StartCase {
  const char* name;
  // The capture mode written to config.INI.
  int mode;
  // The adapter index written to config.INI; in mode 0, -1 opens every adapter.
  int index;
  std::vector<std::pair<std::string, bool>> opened;  // and still open at the end
  std::vector<std::string> lines;                    // from "start_" on
  // The start failure the run must return, or none for a start that runs until stopped.
  std::optional<std::string> failure;
};

// Logged after each adapter opens in mode 0.
const std::string kFilterLine = "filter:broadcast or multicast or arp or rarp";
// Logged at each stop when nothing was refused.
const std::string kNoneRefused = "events refused (queue full): 0";

class THostwardenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::setlocale(LC_TIME, "C");
    // The program folder is the temporary folder, so config.INI, the log and hostwarden.xml all
    // live there.
    system_.program_dir_ = dir_.path().string();
  }

  // Alert lines are queued; the reader writes them out first, as a stop does.
  std::string log() const {
    log_.Flush();
    return dir_.read("log.txt");
  }
  // The run has logged "started" last.
  bool started() const {
    const auto texts = log_texts();
    // Tests poll this through eventually while the service starts on its own thread.
    return !texts.empty() && texts.back() == "started";
  }

  // The texts of the log lines, without thread id and time.
  std::vector<std::string> log_texts() const { return fakes::log_texts(log()); }

  // Runs ServiceExecute on its own thread, as the framework does, until it returns. Gives the
  // reason a start step failed with, if one did.
  std::optional<std::string> run_service(
      const std::function<void(platform::ServiceThread&)>& while_running) {
    platform::ServiceThread thread;
    std::exception_ptr failure;
    std::thread service([&] {
      try {
        // ServiceExecute blocks until the run ends, by a stop request or by itself.
        module_.ServiceExecute(thread);
      } catch (...) {
        // Caught here and rethrown on the test thread after the join, so a ConfigError reaches
        // EXPECT_THROW.
        failure = std::current_exception();
      }
    });
    // Runs alongside the service; it must ask for the stop unless the run ends by itself.
    while_running(thread);
    service.join();
    if (failure) std::rethrow_exception(failure);
    // Empty when the start went through.
    return thread.start_failure();
  }

  fakes::TempDir dir_;
  fakes::FakeSystemInfo system_;
  alerts::ActivityLog log_{dir_.path() / "log.txt"};
  SettingsStore settings_;
  // Capture mode 0 lists and opens what the test says; mode 3 has no capture in this build.
  // Runs the cases in order; only the first may capture, since a module runs once.
  void check_start_cases(const std::vector<StartCase>& cases) {
    // An ARP request from 02-00-00-00-00-0A / 10.9.8.10.
    const std::uint8_t arp[42] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x00, 0x00, 0x00, 0x00,
                                  0x0a, 0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01,
                                  0x02, 0x00, 0x00, 0x00, 0x00, 0x0a, 10,   9,    8,    10};
    // Logged after init_ and the mode line: the index and description of each adapter.
    const std::vector<std::string> listed = {"found adapters (index->description)", "0->veth hw0",
                                             "1->hw1", "2->hw2"};
    // One create for all cases, with a new capture fake per case.
    module_.ServiceCreate();
    for (const StartCase& c : cases) {
      SCOPED_TRACE(c.name);
      capture_ = std::make_unique<fakes::FakeCapture>();
      capture_->adapters = {{"hw0", "veth hw0"}, {"hw1", "hw1"}, {"hw2", "hw2"}};
      // hw2 never opens; in mode 3 it fails with a bind text of its own.
      capture_->open_failures["hw2"] = c.mode == 3 ? "bind failed!" : "Snoop Error: hw2 is down";
      // In mode 3 opening hw0 throws, which the start logs as a "start_ exception".
      if (c.mode == 3) capture_->open_exceptions["hw0"] = "packet driver did not start";
      // Each case reads only its own log.
      std::filesystem::remove(dir_.path() / "log.txt");
      // The table the case before saved at its stop would be loaded, with a line of its own.
      std::filesystem::remove(dir_.path() / "hostwarden.xml");
      // promisc=0 and no web server.
      dir_.write("config.INI", "[capture]\nmode=" + std::to_string(c.mode) + "\nindex=" +
                                   std::to_string(c.index) + "\npromisc=0\n[web]\nstart=0\n");
      const auto failure = run_service([&](platform::ServiceThread& thread) {
        if (c.failure) return;  // the run ends by itself
        // The sighting comes from the capture thread and is posted to the loop; the loop then runs
        // here until the quit posted after it, so the table holds the station before the stop.
        ASSERT_TRUE(fakes::eventually([&] { return started(); }));
        EXPECT_TRUE(capture_->deliver("hw1", arp));
        loop_->post(platform::make_task([&] { loop_->quit(); }));
        loop_->run();  // the sighting the capture posted
        EXPECT_EQ(module_.HostEntryCount(), 1u);
        thread.request_stop();
      });
      EXPECT_EQ(failure, c.failure);
      const auto texts = log_texts();
      // Skips the opening lines before "init_".
      const auto start = std::find(texts.begin(), texts.end(), "init_");
      ASSERT_NE(start, texts.end());
      // init_, mode_layer=..., then the adapter list.
      EXPECT_EQ(std::vector<std::string>(start + 2, start + 6), listed);
      // The case's lines run from "start_" to the closing asterisks.
      EXPECT_EQ(std::vector<std::string>(start + 6, texts.end()), c.lines);
      EXPECT_EQ(capture_->opened(), c.opened);
      // capture/promisc is the packet driver's to apply; libpcap always captures promiscuously.
      if (!c.opened.empty()) {
        EXPECT_EQ(capture_->promiscuous("hw1"), c.mode == 0);
      }
    }
    module_.ServiceDestroy();
  }

  // check_start_cases replaces it per case; the capture_mode function reads it when called, so it
  // gets the current one.
  std::unique_ptr<fakes::FakeCapture> capture_ = std::make_unique<fakes::FakeCapture>();
  // A test-sized queue, so that a test can make it refuse.
  static constexpr std::size_t kQueue = 16;
  const std::unique_ptr<platform::MainLoop> loop_ = platform::make_main_loop(kQueue);
  // Fixed at construction; the status page shows it as the boot time.
  fakes::FakeClock clock_{std::chrono::system_clock::now()};
  fakes::FakeSystemState state_;
  // No interfaces: every counter and speed is unknown.
  const std::unique_ptr<platform::AdapterStatistics> adapters_ =
      platform::make_adapter_statistics(dir_.path() / "no-sys-class-net");
  fakes::FakeLinkEvents links_;
  THostwarden module_{
      {.loop = *loop_,
       .settings = settings_,
       .system = system_,
       .system_state = state_,
       .clock = clock_,
       .log = log_,
       .adapters = *adapters_,
       .link_events = links_,
       .capture_mode = [this](std::int32_t mode) -> std::unique_ptr<capture::CaptureSourceFactory> {
         // Modes 0 and 3 get the fake capture; any other mode gets none.
         return mode == 0 || mode == 3 ? capture_->factory() : nullptr;
       },
       // Each sighting handled whole before the next, as the tests read the log.
       .lookups = {.workers = 0}}};
};

TEST_F(THostwardenTest, RoutesSightingsAndIgnoresMessagesThatAreNotFrameEvents) {
  module_.ServiceCreate();
  for (std::uint32_t message : {0x465u, 0x46Au, 0u, 0x466u}) {
    // Each post is accepted whatever its message number.
    EXPECT_TRUE(module_.event_window().post(message, record("10.0.0.1")));
  }
  loop_->post(platform::make_task([&] { loop_->quit(); }));
  loop_->run();
  // Only the sighting (0x466) left a trace.
  const std::string content = log();
  // Log lines end in CR LF.
  EXPECT_TRUE(content.ends_with(":new entry added. (1) 00005E-005301 - 10.0.0.1\r\n")) << content;
  // One line in all.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1);
  EXPECT_EQ(module_.HostEntryCount(), 1u);
  module_.ServiceDestroy();
}

// Start-up with a capture mode of the test's own: no capture library, no root.
TEST_F(THostwardenTest, StartUpOpensTheChosenAdaptersAndTheirFramesReachTheTable) {
  // "one adapter": index 1 opens hw1 alone, the delivered frame adds a station and the stop logs
  // hw1's statistics. "an adapter that does not open": index 2 tries hw2 and its error is the
  // start failure, so there is no "started". "every adapter": index -1 opens hw0 and hw1 in turn,
  // hw2's failure ends the start, and both open ones report at stop with nothing received.
  check_start_cases({
      {"one adapter",
       0,
       1,
       {{"hw1", false}},
       {"start_", "adapter index: 1", "adapter name: hw1", kFilterLine, "started",
        "new entry added. (1) 020000-00000A - 10.9.8.10",
        "capture statistics hw1: received 1, dropped 0, dropped by the interface 0", kNoneRefused,
        "stopped", std::string(51, '*')},
       std::nullopt},
      {"an adapter that does not open fails the start",
       0,
       2,
       {},
       {"start_", "adapter index: 2", "adapter name: hw2", kFilterLine, "Snoop Error: hw2 is down",
        kNoneRefused, "stopped", std::string(51, '*')},
       "Snoop Error: hw2 is down"},
      {"every adapter, until one fails",
       0,
       -1,
       {{"hw0", false}, {"hw1", false}},
       {"start_", "adapter index: -1", "adapter name: hw0", kFilterLine, "adapter name: hw1",
        kFilterLine, "adapter name: hw2", kFilterLine, "Snoop Error: hw2 is down",
        "capture statistics hw0: received 0, dropped 0, dropped by the interface 0",
        "capture statistics hw1: received 0, dropped 0, dropped by the interface 0", kNoneRefused,
        "stopped", std::string(51, '*')},
       "Snoop Error: hw2 is down"},
  });
}

TEST_F(THostwardenTest, PacketDriverStartUpBindsOneAdapterOfTheList) {
  // Mode 3 opens by index alone: no filter line, a bind failure without an adapter name, hw0's
  // exception as a start_ exception, and 5 or -1 refused as out of bounds, so -1 does not mean
  // every adapter here.
  check_start_cases({
      // Named once it is bound; no capture filter.
      {"packet driver",
       3,
       1,
       {{"hw1", false}},
       {"start_", "adapter index: 1", "adapter name: hw1", "started",
        "new entry added. (1) 020000-00000A - 10.9.8.10",
        "capture statistics hw1: received 1, dropped 0, dropped by the interface 0", kNoneRefused,
        "stopped", std::string(51, '*')},
       std::nullopt},
      {"packet driver that cannot bind",
       3,
       2,
       {},
       {"start_", "adapter index: 2", "bind failed!", kNoneRefused, "stopped",
        std::string(51, '*')},
       "bind failed!"},
      {"packet driver that cannot be installed",
       3,
       0,
       {},
       {"start_", "adapter index: 0", "start_ exception: packet driver did not start", kNoneRefused,
        "stopped", std::string(51, '*')},
       "start_ exception: packet driver did not start"},
      {"packet driver on a number past the list",
       3,
       5,
       {},
       {"start_", "adapter index: 5", "start_ exception: List index out of bounds (5)",
        kNoneRefused, "stopped", std::string(51, '*')},
       "start_ exception: List index out of bounds (5)"},
      {"packet driver on every adapter",
       3,
       -1,
       {},
       {"start_", "adapter index: -1", "start_ exception: List index out of bounds (-1)",
        kNoneRefused, "stopped", std::string(51, '*')},
       "start_ exception: List index out of bounds (-1)"},
  });
}

TEST_F(THostwardenTest, StartUpThatCannotGoOnStopsTheRunItself) {
  const std::string refused = "events refused (queue full): 0";
  const std::string stopped = "stopped";
  const std::string banner(51, '*');
  struct Case {
    const char* name;
    const char* config;
    bool online;
    int boot_mode;
    std::vector<std::string> lines;  // after the configuration lines
  } cases[] = {
      {"offline",
       "[capture]\nmode=0\n",
       false,
       0,
       {"init_", "IsOnline: False...Stopping", refused, stopped, banner}},
      {"safe mode",
       "[capture]\nmode=0\n",
       true,
       1,
       {"init_", "GetWindowsBootMode: SafeMode...Stopping", refused, stopped, banner}},
      {"layer 3",
       "[capture]\nmode=1\n",
       true,
       0,
       {"init_", "You need to use a layer 2 capture mode...Stopping", refused, stopped, banner}},
      {"no capture",
       "[capture]\nmode=2\n",
       true,
       0,
       {"init_", "no adapters found", refused, stopped, banner}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.path() / "log.txt");
    dir_.write("config.INI", c.config);
    // Offline and safe mode come from the fake system state; mode 1 is refused as layer 3, and
    // mode 2 gets no capture factory and finds no adapters.
    state_.online = c.online;
    state_.boot_mode = c.boot_mode;
    // No stop request: the run ends by itself, as a failed start, with the reason logged last.
    const auto failure = run_service([](platform::ServiceThread&) {});
    std::vector<std::string> texts = log_texts();
    // The first five lines come from the configuration and are skipped.
    ASSERT_GE(texts.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 5, texts.end()), c.lines);
    ASSERT_GE(c.lines.size(), 4u);
    // The reason is the fourth line from the end, before the refusals, "stopped" and the banner,
    // and it is also the failure the run returns.
    EXPECT_EQ(failure, c.lines[c.lines.size() - 4]);
    // A start that did not go on leaves the save timer off.
    EXPECT_FALSE(module_.Timer1().enabled());
  }
}

TEST_F(THostwardenTest, RunWithoutCaptureWaitsForTheStop) {
  // Index -2 opens no adapter: the save timer runs and the service waits, with no root needed.
  dir_.write("config.INI", "[capture]\nmode=0\nindex=-2\n[web]\nstart=0\n");
  capture_->adapters = {{"hw0", "hw0"}};
  EXPECT_FALSE(module_.Timer1().enabled());  // as the module is loaded
  bool timer_ran = false;
  const auto failure = run_service([&](platform::ServiceThread& thread) {
    ASSERT_TRUE(fakes::eventually([&] { return started(); })) << log();
    // Read while running: the timer is on only between start and stop.
    timer_ran = module_.Timer1().enabled();
    thread.request_stop();
  });
  EXPECT_TRUE(timer_ran);
  EXPECT_EQ(failure, std::nullopt);  // a stop that was asked for
  EXPECT_FALSE(module_.Timer1().enabled());
  const auto texts = log_texts();
  // Lines five to seven: init_, the mode, and the adapter list header.
  const std::vector<std::string> start(texts.begin() + 5, texts.begin() + 8);
  EXPECT_EQ(start, (std::vector<std::string>{"init_", "mode_layer=mode_snoop",
                                             "found adapters (index->description)"}));
  // The run's last six lines, from "start_" to the banner.
  const std::vector<std::string> tail(texts.end() - 6, texts.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"start_", "adapter index: -2", "started",
                                            "events refused (queue full): 0", "stopped",
                                            std::string(51, '*')}));
}

// Basic authentication sends the password readably: only a server that admits loopback alone
// keeps it off the wire.
TEST_F(THostwardenTest, PasswordWithoutTlsIsWarnedOfUnlessOnlyLoopbackMayConnect) {
  constexpr char kWarning[] =
      "web: a password is set but the server is not behind TLS; use a reverse proxy for HTTPS";
  struct Case {
    const char* web;
    bool warned;
  } cases[] = {
      {"", false},
      {"password=open sesame\n", true},
      {"password=open sesame\nallow=127.0.0.1, 10.0.0.0/8\n", true},
      {"password=open sesame\nallow=127.0.0.1, 127.0.0.0/8\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.web);
    std::filesystem::remove(dir_.path() / "log.txt");
    capture_->adapters = {{"hw0", "hw0"}};
    dir_.write("config.INI", std::string("[capture]\nmode=0\nindex=-2\n[web]\nport=0\n") + c.web);
    const auto failure = run_service([&](platform::ServiceThread& thread) {
      ASSERT_TRUE(fakes::eventually([&] { return started(); })) << log();
      thread.request_stop();
    });
    EXPECT_EQ(failure, std::nullopt);
    const auto texts = log_texts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), kWarning), c.warned ? 1 : 0) << log();
    // The password itself never reaches the log.
    EXPECT_EQ(log().find("sesame"), std::string::npos);
  }
}

// A stop right after a burst of new stations: each is handled, announced and saved before
// "stopped", and nothing follows the closing asterisks.
TEST_F(THostwardenTest, StopAnnouncesAndSavesEveryStationCaptureDelivered) {
  dir_.write("config.INI", "[options]\ndns=0\n[capture]\nmode=0\nindex=0\n[web]\nstart=0\n");
  capture_->adapters = {{"hw0", "hw0"}};
  module_.ServiceCreate();
  // The main loop runs on its own thread, so each posted sighting is handled as it comes.
  std::thread main_loop([&] { loop_->run(); });
  // Twelve posts fit in the 16-entry queue, so none is refused.
  constexpr int kStations = 12;  // within the test's queue
  run_service([&](platform::ServiceThread& thread) {
    ASSERT_TRUE(fakes::eventually([&] { return started(); }));
    for (std::uint8_t i = 1; i <= kStations; ++i) {
      // ARP requests from 02-00-00-00-00-ii / 10.9.8.ii.
      const std::uint8_t arp[42] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x00,
                                    0x00, 0x00, 0x00, i,    0x08, 0x06, 0x00, 0x01,
                                    0x08, 0x00, 0x06, 0x04, 0x00, 0x01, 0x02, 0x00,
                                    0x00, 0x00, 0x00, i,    10,   9,    8,    i};
      EXPECT_TRUE(capture_->deliver("hw0", arp));
    }
    thread.request_stop();
  });
  // Written after the run ended; the asterisks must still be the last line.
  log_.WriteLog("after the run");  // a straggler: dropped
  loop_->quit();
  main_loop.join();
  module_.ServiceDestroy();

  const auto texts = log_texts();
  const auto stopped = std::find(texts.begin(), texts.end(), "stopped");
  ASSERT_NE(stopped, texts.end());
  // All twelve are announced before "stopped".
  EXPECT_EQ(std::count_if(texts.begin(), stopped,
                          [](const std::string& t) { return t.starts_with("new entry added. ("); }),
            kStations);
  EXPECT_EQ(texts.back(), std::string(51, '*'));
  const std::string saved = dir_.read("hostwarden.xml");
  for (int i = 1; i <= kStations; ++i) {
    // Each is also in the table saved at stop.
    EXPECT_NE(saved.find("<IP>10.9.8." + std::to_string(i) + "</IP>"), std::string::npos) << i;
  }
}

// What was counted, and what was lost on the way, on the status page and at stop.
TEST_F(THostwardenTest, StatusPageCountsSightingsAndWhatTheFullQueueRefused) {
  // ARP requests from 02-00-00-00-00-0A / 10.9.8.10.
  const std::uint8_t arp[42] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0x00, 0x00, 0x00, 0x00,
                                0x0a, 0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01,
                                0x02, 0x00, 0x00, 0x00, 0x00, 0x0a, 10,   9,    8,    10};
  dir_.write("config.INI", "[capture]\nmode=0\nindex=0\n[web]\nstart=0\n");
  capture_->adapters = {{"hw0", "hw0"}};
  module_.ServiceCreate();
  std::string page;
  run_service([&](platform::ServiceThread& thread) {
    ASSERT_TRUE(fakes::eventually([&] { return started(); }));
    // The main loop is not running: the queue fills, and the rest is refused.
    for (std::size_t i = 0; i < kQueue + 3; ++i) EXPECT_TRUE(capture_->deliver("hw0", arp));
    std::thread main_loop([&] { loop_->run(); });
    // Once the loop runs, the 16 queued sightings are counted as ARP events.
    EXPECT_TRUE(
        fakes::eventually([&] { return module_.Statistics().counters.ArpEventCount == kQueue; }));
    loop_->quit();
    main_loop.join();
    page = module_.Pages().BuildSpeedPage();
    thread.request_stop();
  });
  module_.ServiceDestroy();
  // All from one station, hence one new host; no interface files, hence speed 0.
  for (const std::string& line : std::vector<std::string>{
           "DeviceID:hw0<BR><BR>", "Interface Speed (MBits): 0<BR>",
           "Last Hostwarden Boot Time:" + platform::time_text(clock_.now()) + "<br>",
           "Last 24 hours ARP Frame Count:" + std::to_string(kQueue) + "<BR>",
           "Last 24 hours New Host Count:1<BR>",
           "Capture hw0: received " + std::to_string(kQueue + 3) +
               ", dropped 0, dropped by the interface 0<BR>",
           "Events refused (queue full): 3<BR>"}) {
    EXPECT_NE(page.find(line), std::string::npos) << line << "\n" << page;
  }
  const auto texts = log_texts();
  // The stop logs the same refused count.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "events refused (queue full): 3"), texts.end());
}

TEST_F(THostwardenTest, LinkEventsAreSubscribedOnlyWhenSwitchedOn) {
  struct Case {
    const char* name;
    const char* sensnetwork;
    bool refused;
    int subscriptions;
    std::vector<std::string> tail;  // the last lines of the start
  } cases[] = {
      {"off", "0", false, 0, {"adapter index: -2", "started"}},
      {"on", "1", false, 1, {"adapter index: -2", "started"}},
      {"refused",
       "1",
       true,
       0,
       {"adapter index: -2", "start_sensnetwork,netlink socket: Permission denied", "started"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // refused makes the subscription fail; the count is reset per case.
    links_.fail = c.refused;
    links_.subscriptions = 0;
    std::filesystem::remove(dir_.path() / "log.txt");
    dir_.write("config.INI", std::string("[options]\nsensnetwork=") + c.sensnetwork +
                                 "\n[capture]\nmode=0\nindex=-2\n[web]\nstart=0\n");
    capture_->adapters = {{"hw0", "hw0"}};
    bool subscribed_while_running = false;
    run_service([&](platform::ServiceThread& thread) {
      ASSERT_TRUE(fakes::eventually([&] { return started(); }));
      subscribed_while_running = links_.subscribed();
      thread.request_stop();
    });
    EXPECT_EQ(links_.subscriptions, c.subscriptions);
    // Subscribed only while running, and ended with the run.
    EXPECT_EQ(subscribed_while_running, c.subscriptions == 1);
    EXPECT_FALSE(links_.subscribed());  // ended with the run
    const auto texts = log_texts();
    const auto started_at = std::find(texts.begin(), texts.end(), "started");
    ASSERT_NE(started_at, texts.end());
    // The start's last lines up to "started": a refused subscription is logged before "started"
    // and the start goes on.
    EXPECT_EQ(std::vector<std::string>(started_at + 1 - static_cast<std::ptrdiff_t>(c.tail.size()),
                                       started_at + 1),
              c.tail);
  }
}

TEST_F(THostwardenTest, ConfigurationFailureLeavesTheRunWithoutStopping) {
  // "yes" is not accepted as a boolean, so reading the configuration throws.
  dir_.write("config.INI", "[options]\nsyslog=yes\n");
  EXPECT_THROW(run_service([](platform::ServiceThread&) {}), ConfigError);
  const std::string content = log();
  // The failure comes before any "stopped" line or host-name line is logged.
  EXPECT_EQ(content.find("stopped"), std::string::npos);
  EXPECT_EQ(content.find("localhostname: "), std::string::npos);
}

TEST_F(THostwardenTest, FailingReloadIsLoggedAndKeepsTheOldSettings) {
  dir_.write("config.INI", "[web]\nport=8080\n");
  // The first reload sets port 8080.
  module_.ServiceReload();
  dir_.write("config.INI", "[options]\ndns=maybe\n[web]\nport=8081\n");
  // The second reload fails on dns and changes nothing, the port included.
  module_.ServiceReload();
  EXPECT_TRUE(
      log().ends_with(":ReadConfig exception: options/dns: 'maybe' is not a valid "
                      "boolean value\r\n"))
      << log();
  EXPECT_EQ(settings_.get()->web_port, 8080);
}

// A file bad only in its last key changes nothing, and the mistyped hook address's path, its
// secret, stays out of the log.
TEST_F(THostwardenTest, ReloadBadInItsLastKeyChangesNothingAndLogsNoSecret) {
  dir_.write("config.INI", "[options]\nsyslog=1\n[webhook]\nurl=https://hooks.example/old\n");
  module_.ServiceReload();
  // syslog=0 comes first and is valid, yet it is not applied, as the file is rejected as a whole.
  dir_.write("config.INI",
             "[options]\nsyslog=0\n[webhook]\nurl=htps://hooks.example/services/T0/B0/SECRET\n");
  module_.ServiceReload();
  EXPECT_TRUE(
      log().ends_with(":ReadConfig exception: webhook/url: 'htps://hooks.example' is not "
                      "an http or https URL\r\n"))
      << log();
  // The error names only the URL's scheme and host.
  EXPECT_EQ(log().find("SECRET"), std::string::npos);
  EXPECT_TRUE(settings_.get()->syslog);
  EXPECT_EQ(settings_.get()->webhook_url, "https://hooks.example/old");
}

TEST_F(THostwardenTest, StopSurvivesAnUnwritableLog) {
  dir_.write("config.INI", "[capture]\nmode=0\nindex=-2\n");
  capture_->adapters = {{"hw0", "hw0"}};
  EXPECT_NO_THROW(run_service([&](platform::ServiceThread& thread) {
    ASSERT_TRUE(fakes::eventually([&] { return started(); }));
    EXPECT_TRUE(module_.Timer1().enabled());
    std::filesystem::remove(dir_.path() / "log.txt");
    // A directory where the log was, so log writes fail from here on.
    std::filesystem::create_directory(dir_.path() / "log.txt");
    thread.request_stop();
  }));
  // The stop still turns the timer off.
  EXPECT_FALSE(module_.Timer1().enabled());
}

}  // namespace
}  // namespace hw::service
