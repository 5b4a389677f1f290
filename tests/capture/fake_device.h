#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capture/driver_installer.h"
#include "driver/protocol.h"

namespace hw::capture {

// The packet driver's device played by a script: a Unix-domain socket whose connections are
// served, one request at a time, on threads of its own. The script answers each request with a
// status and output bytes, or with none, and then that request is never answered (a hung
// helper). Destroying it ends every connection. Any thread may call its methods.
class FakeDevice {
 public:
  struct Answer {
    std::uint32_t status = driver::STATUS_SUCCESS;
    std::vector<std::uint8_t> output;
  };
  using Script = std::function<std::optional<Answer>(const driver::RequestHeader& request,
                                                     std::span<const std::uint8_t> input)>;

  FakeDevice(std::string path, Script script);
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;
  ~FakeDevice();

  const std::string& path() const { return path_; }
  // The control codes of the requests received so far, in order (reads and cancels left out).
  std::vector<std::uint32_t> codes() const;

  // An installer whose helper is this device: its installation's Remove and Kill are counted.
  DriverInstaller installer();
  int removed() const;
  int killed() const;

 private:
  class Installation;
  void accept_connections();
  void serve(int fd);
  void count(bool killed);

  const std::string path_;
  const Script script_;
  int listener_ = -1;

  // Guards everything below.
  mutable std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::uint32_t> codes_;
  int removed_ = 0;
  int killed_ = 0;
  std::vector<std::jthread> servers_;

  std::jthread acceptor_;  // last, so that it starts once the members above exist
};

}  // namespace hw::capture
