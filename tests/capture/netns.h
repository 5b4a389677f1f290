#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

namespace hw::capture {

// The test interfaces: frames sent on kPeerInterface arrive on kCaptureInterface.
inline constexpr const char* kCaptureInterface = "hwcap0";
inline constexpr const char* kPeerInterface = "hwcap1";

// Gives the capture tests a network namespace of their own with the veth pair hwcap0/hwcap1 up
// and IPv6 off, so that no traffic but the tests' own appears. SetUp runs on the main thread
// before any test, so every thread the tests start is in the namespace; listing the tests runs
// no SetUp and needs no privilege.
class NetnsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
};

// Why the namespace could not be set up, or "" when it is ready.
const std::string& netns_unavailable();

// Runs a fixed iproute2 command line through the shell; true when it exits with 0.
bool run_ip(const std::string& arguments);

// Whether the interface has carrier (IFF_RUNNING).
bool is_running(const std::string& interface);

// Creates the veth pair name0/name1 (both up unless told otherwise, waiting for carrier) and
// deletes it again. For tests that take an interface away or change its addresses.
class ScopedVeth {
 public:
  ScopedVeth(std::string name0, std::string name1, bool up = true);
  ScopedVeth(const ScopedVeth&) = delete;
  ScopedVeth& operator=(const ScopedVeth&) = delete;
  ~ScopedVeth();

  bool ready() const { return ready_; }

 private:
  std::string name0_;
  bool ready_ = false;
};

// Sends one whole Ethernet frame out of the interface through an AF_PACKET socket.
bool send_frame(const std::string& interface, std::span<const std::uint8_t> frame);

}  // namespace hw::capture
