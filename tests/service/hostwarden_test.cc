#include "service/hostwarden.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alerts/activity_log.h"
#include "platform/main_loop.h"
#include "service/event_window.h"
#include "service/settings.h"
#include "tests/fakes/eventually.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_system_info.h"
#include "tests/fakes/fake_system_state.h"
#include "tests/fakes/log_texts.h"
#include "tests/fakes/temp_dir.h"

namespace hw::service {
namespace {

struct Delivered {
  std::uint32_t message;
  std::string ip;
  std::thread::id thread;
};

std::unique_ptr<frames::tentry> record(std::string ip) {
  auto r = std::make_unique<frames::tentry>();
  r->IP = std::move(ip);
  r->MAC = "00005E-005301";
  return r;
}

TEST(EventWindowTest, DeliversRecordsInOrderOnTheLoopThread) {
  const auto loop = platform::make_main_loop();
  std::vector<Delivered> delivered;
  EventWindow window(*loop, [&](std::uint32_t message, std::unique_ptr<frames::tentry> r) {
    delivered.push_back({message, r->IP, std::this_thread::get_id()});
  });
  std::thread capture([&] {
    EXPECT_TRUE(window.post(frames::WM_ARP_EVENT, record("10.0.0.1")));
    EXPECT_TRUE(window.post(frames::WM_CDP_EVENT, record("10.0.0.2")));
    loop->post(platform::make_task([&] { loop->quit(); }));
  });
  loop->run();
  capture.join();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].message, frames::WM_ARP_EVENT);
  EXPECT_EQ(delivered[0].ip, "10.0.0.1");
  EXPECT_EQ(delivered[1].message, frames::WM_CDP_EVENT);
  EXPECT_EQ(delivered[1].ip, "10.0.0.2");
  EXPECT_EQ(delivered[0].thread, std::this_thread::get_id());
}

TEST(EventWindowTest, FullQueueRefusesThePost) {
  const auto loop = platform::make_main_loop(/*capacity=*/1);
  int delivered = 0;
  EventWindow window(*loop, [&](std::uint32_t, std::unique_ptr<frames::tentry>) { ++delivered; });
  EXPECT_TRUE(window.post(frames::WM_ARP_EVENT, record("10.0.0.1")));
  // Refused: the record is released here (the leak checker of the sanitizer build sees it).
  EXPECT_FALSE(window.post(frames::WM_ARP_EVENT, record("10.0.0.2")));
  loop->quit();
  loop->run();
  EXPECT_EQ(delivered, 0);
}

class THostwardenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::setlocale(LC_TIME, "C");
    system_.program_dir_ = dir_.path().string();
  }

  std::string log() const { return dir_.read("log.txt"); }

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
        module_.ServiceExecute(thread);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    while_running(thread);
    service.join();
    if (failure) std::rethrow_exception(failure);
    return thread.start_failure();
  }

  fakes::TempDir dir_;
  fakes::FakeSystemInfo system_;
  alerts::ActivityLog log_{dir_.path() / "log.txt"};
  std::shared_ptr<SettingsStore> settings_ = std::make_shared<SettingsStore>();
  const std::unique_ptr<platform::MainLoop> loop_ = platform::make_main_loop();
  fakes::FakeClock clock_{std::chrono::system_clock::now()};
  fakes::FakeSystemState state_;
  THostwarden module_{{.loop = *loop_,
                       .settings = settings_,
                       .system = system_,
                       .system_state = state_,
                       .clock = clock_,
                       .log = log_}};
};

TEST_F(THostwardenTest, RoutesSightingsAndIgnoresMessagesThatAreNotFrameEvents) {
  module_.ServiceCreate();
  for (std::uint32_t message : {0x465u, 0x46Au, 0u, 0x466u}) {
    EXPECT_TRUE(module_.event_window().post(message, record("10.0.0.1")));
  }
  loop_->post(platform::make_task([&] { loop_->quit(); }));
  loop_->run();
  // Only the sighting (0x466) left a trace.
  const std::string content = log();
  EXPECT_TRUE(content.ends_with(":new entry added. (1) 00005E-005301 - 10.0.0.1\r\n")) << content;
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1);
  EXPECT_EQ(module_.HostTable().lock().size(), 1u);
  module_.ServiceDestroy();
}

TEST_F(THostwardenTest, CaptureHandlerPassesNoMoreThanTheCapturedBytes) {
  // An ARP frame with hardware type 6 from 00-A0-C9-14-C8-29: the dispatcher logs a warning
  // only when it may read all 42 bytes the ARP rule needs.
  std::uint8_t frame[60] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00, 0xa0, 0xc9, 0x14,
                            0xc8, 0x29, 0x08, 0x06, 0x00, 0x06, 0x08, 0x00, 0x06, 0x04};
  const auto* ethernet = reinterpret_cast<const capture::ETHERNET_HDR*>(frame);
  module_.ServiceCreate();
  struct Case {
    std::uint32_t caplen;
    std::uint32_t len;
    bool warned;
  } cases[] = {{60, 60, true}, {41, 60, false}, {60, 41, false}, {42, 1500, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.caplen) + "/" + std::to_string(c.len));
    std::filesystem::remove(dir_.path() / "log.txt");
    clock_.advance(std::chrono::seconds(1));  // the same warning again is held back for a second
    const capture::PCAP_PKTHDR header{.ts_sec = 0, .ts_usec = 0, .caplen = c.caplen, .len = c.len};
    module_.HandleSnoopCapture(&header, ethernet);
    EXPECT_EQ(log().ends_with(":bad hardware_type from 00A0C9-14C829\r\n"), c.warned) << log();
  }
  module_.ServiceDestroy();
}

TEST_F(THostwardenTest, StartUpThatCannotGoOnStopsTheRunItself) {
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
       {"init_", "IsOnline: False...Stopping", stopped, banner}},
      {"safe mode",
       "[capture]\nmode=0\n",
       true,
       1,
       {"init_", "GetWindowsBootMode: SafeMode...Stopping", stopped, banner}},
      {"layer 3",
       "[capture]\nmode=1\n",
       true,
       0,
       {"init_", "You need to use a layer 2 capture mode...Stopping", stopped, banner}},
      {"no capture",
       "[capture]\nmode=2\n",
       true,
       0,
       {"init_", "no adapters found", stopped, banner}},
      {"packet driver",
       "[capture]\nmode=3\nindex=0\n",
       true,
       0,
       {"init_", "mode_layer=mode_ndis5pkt", "found adapters (index->description)",
        "0->e1000 82540EM", "1->eth1", "start_", "adapter index: 0",
        "start_ exception: this build has no packet driver (capture/mode=3); use "
        "capture/mode=0 (libpcap)",
        stopped, banner}},
  };
  state_.adapters = {{"eth0", "e1000 82540EM", 2}, {"eth1", "eth1", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.path() / "log.txt");
    dir_.write("config.INI", c.config);
    state_.online = c.online;
    state_.boot_mode = c.boot_mode;
    // No stop request: the run ends by itself, as a failed start, with the reason logged last.
    const auto failure = run_service([](platform::ServiceThread&) {});
    std::vector<std::string> texts = log_texts();
    ASSERT_GE(texts.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 5, texts.end()), c.lines);
    ASSERT_GE(c.lines.size(), 3u);
    EXPECT_EQ(failure, c.lines[c.lines.size() - 3]);
    EXPECT_FALSE(module_.Timer1().enabled());
  }
}

TEST_F(THostwardenTest, RunWithoutCaptureWaitsForTheStop) {
  // Index -2 opens no adapter: the save timer runs and the service waits, with no root needed.
  dir_.write("config.INI", "[capture]\nmode=0\nindex=-2\n[web]\nstart=0\n");
  EXPECT_FALSE(module_.Timer1().enabled());  // as the module is loaded
  bool timer_ran = false;
  const auto failure = run_service([&](platform::ServiceThread& thread) {
    ASSERT_TRUE(fakes::eventually([&] {
      const auto texts = log_texts();
      return !texts.empty() && texts.back() == "started";
    })) << log();
    timer_ran = module_.Timer1().enabled();
    thread.request_stop();
  });
  EXPECT_TRUE(timer_ran);
  EXPECT_EQ(failure, std::nullopt);  // a stop that was asked for
  EXPECT_FALSE(module_.Timer1().enabled());
  const auto texts = log_texts();
  const std::vector<std::string> start(texts.begin() + 5, texts.begin() + 8);
  EXPECT_EQ(start, (std::vector<std::string>{"init_", "mode_layer=mode_snoop",
                                             "found adapters (index->description)"}));
  const std::vector<std::string> tail(texts.end() - 5, texts.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"start_", "adapter index: -2", "started", "stopped",
                                            std::string(51, '*')}));
}

TEST_F(THostwardenTest, ConfigurationFailureLeavesTheRunWithoutStopping) {
  dir_.write("config.INI", "[options]\nsyslog=yes\n");
  EXPECT_THROW(run_service([](platform::ServiceThread&) {}), ConfigError);
  const std::string content = log();
  EXPECT_EQ(content.find("stopped"), std::string::npos);
  EXPECT_EQ(content.find("localhostname: "), std::string::npos);
}

TEST_F(THostwardenTest, FailingReloadIsLoggedAndKeepsTheOldSettings) {
  dir_.write("config.INI", "[web]\nport=8080\n");
  module_.ServiceReload();
  dir_.write("config.INI", "[options]\ndns=maybe\n[web]\nport=8081\n");
  module_.ServiceReload();
  EXPECT_TRUE(
      log().ends_with(":ReadConfig exception: options/dns: 'maybe' is not a valid "
                      "boolean value\r\n"))
      << log();
  EXPECT_EQ(settings_->get()->web_port, 8080);
}

TEST_F(THostwardenTest, StopSurvivesAnUnwritableLog) {
  std::filesystem::create_directory(dir_.path() / "log.txt");
  module_.Timer1().set_enabled(true);
  EXPECT_NO_THROW(module_.StopService(0));
  EXPECT_FALSE(module_.Timer1().enabled());
}

}  // namespace
}  // namespace hw::service
