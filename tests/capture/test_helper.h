#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/driver_installer.h"
#include "driver/device_host.h"
#include "driver/ndis5pkt.h"
#include "driver/scripted_adapter.h"

namespace hw::capture {

// The packet driver's helper as the capture tests run it, inside the test process: the real
// driver and device host, on a scripted adapter layer with one adapter, serving a socket of
// the test's own. Destroying it is the helper exiting: every connection ends and the socket
// goes.
class TestHelper {
 public:
  TestHelper(const std::string& socket_path, const std::string& device_name);
  TestHelper(const TestHelper&) = delete;
  TestHelper& operator=(const TestHelper&) = delete;

  driver::ScriptedAdapter& adapter() { return adapter_; }

 private:
  driver::ScriptedAdapterLayer layer_;
  driver::ScriptedAdapter& adapter_;
  driver::Driver driver_;
  driver::DeviceHost host_;
};

// Starts TestHelpers on one socket path, as the real installer starts the helper's process,
// and counts what was asked of it. Any thread; must outlive the installations it made.
class TestInstaller {
 public:
  TestInstaller(std::string socket_path, std::string device_name);
  TestInstaller(const TestInstaller&) = delete;
  TestInstaller& operator=(const TestInstaller&) = delete;

  // The installer to hand the code under test.
  DriverInstaller installer();

  // While failing, an install throws std::runtime_error("helper failed to start").
  void set_failing(bool failing);
  // While set, every helper started serves nothing: its socket path is one where no helper
  // listens.
  void set_wrong_path(bool wrong_path);
  // While set, the adapter of every helper started refuses to open.
  void set_adapter_fails(bool fails);

  // The helper running now; none once it was removed or killed. A test holding it keeps it
  // running.
  std::shared_ptr<TestHelper> running() const;
  // The running helper exits by itself; its installation stays until removed.
  void kill();

  int installs_tried() const;
  int installed() const;
  // Removals, those through Kill() included.
  int removed() const;
  // Removals through Kill(), for a helper found hung.
  int killed() const;

 private:
  class Installation;
  std::unique_ptr<DriverInstallation> install();
  void remove(const TestHelper* helper);
  void count_kill();

  const std::string socket_path_;
  const std::string device_name_;
  // Guards everything below.
  mutable std::mutex mutex_;
  bool failing_ = false;
  bool wrong_path_ = false;
  bool adapter_fails_ = false;
  std::shared_ptr<TestHelper> running_;
  int installs_tried_ = 0;
  int installed_ = 0;
  int removed_ = 0;
  int killed_ = 0;
};

}  // namespace hw::capture
