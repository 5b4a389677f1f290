#include "service/hostwarden.h"

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "alerts/activity_log.h"
#include "platform/main_loop.h"
#include "platform/settings.h"
#include "service/event_window.h"
#include "tests/fakes/fake_clock.h"
#include "tests/fakes/fake_system_info.h"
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

  // Runs ServiceExecute on its own thread, as the framework does, until it returns.
  void run_service(const std::function<void(platform::ServiceThread&)>& while_running) {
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
  }

  fakes::TempDir dir_;
  fakes::FakeSystemInfo system_;
  alerts::ActivityLog log_{dir_.path() / "log.txt"};
  platform::SettingsStore settings_;
  const std::unique_ptr<platform::MainLoop> loop_ = platform::make_main_loop();
  fakes::FakeClock clock_{std::chrono::system_clock::now()};
  THostwarden module_{*loop_, settings_, system_, clock_, log_};
};

TEST_F(THostwardenTest, IgnoresMessagesThatAreNotFrameEvents) {
  module_.ServiceCreate();
  for (std::uint32_t message : {0x465u, 0x466u, 0x467u, 0x468u, 0x469u, 0x46Au, 0u}) {
    EXPECT_TRUE(module_.event_window().post(message, record("10.0.0.1")));
  }
  loop_->post(platform::make_task([&] { loop_->quit(); }));
  loop_->run();
  // None of them writes a line yet; the foreign numbers never will.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "log.txt"));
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
    const capture::PCAP_PKTHDR header{.ts_sec = 0, .ts_usec = 0, .caplen = c.caplen, .len = c.len};
    module_.HandleSnoopCapture(&header, ethernet);
    EXPECT_EQ(log().ends_with(":bad hardware_type from 00A0C9-14C829\r\n"), c.warned) << log();
  }
  module_.ServiceDestroy();
}

TEST_F(THostwardenTest, Timer1IsDisabledWhenTheModuleIsLoaded) {
  EXPECT_FALSE(module_.Timer1().enabled());
}

TEST_F(THostwardenTest, RunReadsConfigurationWaitsAndStops) {
  dir_.write("config.INI", "[capture]\nmode=2\n");
  run_service([&](platform::ServiceThread& thread) {
    // The request loop is reached once the configuration lines are written.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (log().find("localhostname: watcher\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    module_.Timer1().set_enabled(true);
    thread.request_stop();
  });
  EXPECT_EQ(settings_.get()->capture_mode, 2);
  EXPECT_FALSE(module_.Timer1().enabled());
  const std::string content = log();
  const std::string tail = ":stopped\r\n";
  const auto stopped = content.find(tail);
  ASSERT_NE(stopped, std::string::npos) << content;
  EXPECT_TRUE(content.ends_with(":" + std::string(51, '*') + "\r\n")) << content;
  EXPECT_LT(content.find("localhostname: "), stopped);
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
  EXPECT_EQ(settings_.get()->web_port, 8080);
}

TEST_F(THostwardenTest, StopSurvivesAnUnwritableLog) {
  std::filesystem::create_directory(dir_.path() / "log.txt");
  module_.Timer1().set_enabled(true);
  EXPECT_NO_THROW(module_.StopService(0));
  EXPECT_FALSE(module_.Timer1().enabled());
}

}  // namespace
}  // namespace hw::service
