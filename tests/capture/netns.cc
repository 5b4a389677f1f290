/*
 * Puts the test process into a network namespace of its own, turns IPv6 off there and brings up a
 * veth pair, remembering why whenever a step fails. The reason starts as a default message, is
 * overwritten by the first step that fails, and is cleared only once every step has passed. So
 * netns_unavailable returns "" only after a complete SetUp, and keeps the default when SetUp never
 * ran. Interfaces are created and removed by running ip through the shell, and one counts as up
 * once IFF_RUNNING shows. ScopedVeth manages extra pairs the same way, and send_frame writes raw
 * frames out through AF_PACKET.
 */
#include "tests/capture/netns.h"

#include <linux/if_packet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/unique_fd.h"
#include "tests/fakes/eventually.h"

namespace hw::capture {
namespace {

using namespace std::chrono_literals;

// A function-local static, so the message exists before SetUp and lasts for the whole run.
std::string& unavailable_reason() {
  static std::string reason = "the network namespace was not set up";
  return reason;
}

bool wait_running(const std::string& interface) {
  // Polls is_running for up to 10 s, the time named in SetUp's failure message.
  return fakes::eventually([&] { return is_running(interface); }, 10'000ms);
}

}  // namespace

void NetnsEnvironment::SetUp() {
  std::string& reason = unavailable_reason();
  // unshare moves only the calling thread, and threads created afterwards inherit its namespace.
  if (unshare(CLONE_NEWNET) != 0) {
    reason = errno == EPERM
                 ? "needs root: creating a network namespace (unshare CLONE_NEWNET) was refused"
                 : std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
    return;
  }
  // Router solicitations and the like would mix with the tests' frames. Kernels without IPv6
  // have no such files, and then nothing to silence.
  for (const char* path : {"/proc/sys/net/ipv6/conf/all/disable_ipv6",
                           "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
    // A temporary stream that fails to open writes nothing and reports no error, so an absent file
    // is passed over.
    std::ofstream(path) << "1\n";
  }
  if (!run_ip(std::string("link add ") + kCaptureInterface + " type veth peer name " +
              kPeerInterface)) {
    reason = "cannot create the veth pair (is iproute2's ip installed?)";
    return;
  }
  // Short-circuits: the first command or wait that fails skips the rest.
  if (!run_ip(std::string("link set ") + kCaptureInterface + " up") ||
      !run_ip(std::string("link set ") + kPeerInterface + " up") ||
      !wait_running(kCaptureInterface) || !wait_running(kPeerInterface)) {
    reason = "the veth pair did not come up within 10 s";
    return;
  }
  reason.clear();
}

const std::string& netns_unavailable() { return unavailable_reason(); }

bool run_ip(const std::string& arguments) {
  // The arguments reach the shell unquoted, so the names in them must not contain shell
  // metacharacters.
  const std::string command = "ip " + arguments + " >/dev/null 2>&1";
  // std::system returns -1 when no shell could run, and a non-zero status otherwise, so only a
  // clean exit 0 counts.
  return std::system(command.c_str()) == 0;
}

bool is_running(const std::string& interface) {
  const platform::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  ifreq request{};
  // The zero-initialised request and the IFNAMSIZ - 1 limit keep the name terminated; a longer
  // name is truncated.
  std::strncpy(request.ifr_name, interface.c_str(), IFNAMSIZ - 1);
  return ioctl(fd.get(), SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_RUNNING) != 0;
}

ScopedVeth::ScopedVeth(std::string name0, std::string name1, bool up) : name0_(std::move(name0)) {
  // When the add fails, ready_ stays false, but the destructor still tries the delete.
  if (!run_ip("link add " + name0_ + " type veth peer name " + name1)) return;
  if (up) {
    ready_ = run_ip("link set " + name0_ + " up") && run_ip("link set " + name1 + " up") &&
             wait_running(name0_) && wait_running(name1);
  } else {
    // Without bringing the ends up there is nothing to wait for, so the pair is ready as soon as
    // it exists.
    ready_ = true;
  }
}

ScopedVeth::~ScopedVeth() {
  // Deleting one end takes the peer with it; a test may have deleted it already.
  run_ip("link del " + name0_);
}

bool send_frame(const std::string& interface, std::span<const std::uint8_t> frame) {
  const platform::UniqueFd fd(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  sockaddr_ll to{};
  to.sll_family = AF_PACKET;
  // if_nametoindex returns 0 for an unknown name, which the next line turns into failure.
  to.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
  if (to.sll_ifindex == 0) return false;
  const auto sent = sendto(fd.get(), frame.data(), frame.size(), 0,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to);
  // A short write counts as failure, since only a whole frame is wanted.
  return sent == static_cast<ssize_t>(frame.size());
}

}  // namespace hw::capture
