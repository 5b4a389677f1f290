/*
 * Watches the kernel's routing netlink link group and reports a LinkChange whenever a non-loopback
 * Ethernet interface's up state flips. Subscribe first opens and binds the socket, sends a dump
 * request and reads on the calling thread until the answer to that request arrives, filling links_
 * while no handler is set so the starting states are not reported. Only then does it move the
 * socket, the stop eventfd and the handler into members and start the reader thread. The reader
 * polls both descriptors, passes each datagram through receive and handle_link, and asks for a
 * fresh dump after ENOBUFS.
 */
#include "platform/link_events.h"

#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace hw::platform {
namespace {

// receive reads at most this many bytes of one datagram into buffer_.
constexpr std::size_t kReceiveBytes = 64 * 1024;

// Must run straight after the failing call, before anything else can overwrite errno.
[[noreturn]] void throw_errno(const char* step) {
  throw std::system_error(errno, std::generic_category(), step);
}

// What is known of one interface, by its index.
struct Link {
  std::string name;
  bool up = false;
};

class NetlinkLinkEvents final : public LinkEvents {
 public:
  // Stops the reader first, so it never touches members that are being destroyed.
  ~NetlinkLinkEvents() override { Unsubscribe(); }

  void Subscribe(Handler on_change) override {
    // Assigning to reader_ while it is still joinable would call std::terminate, so a second
    // Subscribe ends the first one before anything else.
    Unsubscribe();
    // Kept local until the dump has succeeded: if a step throws, UniqueFd closes it and the
    // members stay at -1.
    UniqueFd socket_fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (socket_fd.get() < 0) throw_errno("netlink socket");
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK;
    if (bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
      throw_errno("netlink bind");
    }
    // The first answer comes at once; a kernel that keeps it back must not hang the start.
    const timeval patience{.tv_sec = 5, .tv_usec = 0};
    // The time-out also covers the reader's later reads; a timed-out read fails with EAGAIN, which
    // throws here and is retried in read_events.
    if (setsockopt(socket_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience) != 0) {
      throw_errno("netlink receive time-out");
    }
    UniqueFd stop_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stop_fd.get() < 0) throw_errno("eventfd");

    // The states as they are now: what the first event is compared with.
    links_.clear();
    // With no handler set, handle_link only records what the dump reports.
    on_change_ = nullptr;
    request_dump(socket_fd.get());
    // Only a DONE or ERROR message carrying this dump's sequence number ends the loop; link
    // broadcasts that arrive meanwhile are recorded too.
    while (dumping_) {
      if (!receive(socket_fd.get())) throw_errno("netlink receive");
    }

    socket_ = std::move(socket_fd);
    stop_ = std::move(stop_fd);
    on_change_ = std::move(on_change);
    // From here on only the reader touches links_, buffer_, sequence_ and dumping_.
    reader_ = std::thread([this] { read_events(); });
  }

  void Unsubscribe() override {
    if (!reader_.joinable()) return;
    const std::uint64_t one = 1;
    // Makes the stop descriptor readable, so the reader's poll returns.
    [[maybe_unused]] const auto written = write(stop_.get(), &one, sizeof one);
    reader_.join();
    // The descriptors are closed only after the join, so the reader never polls a closed
    // descriptor.
    socket_ = UniqueFd(-1);
    stop_ = UniqueFd(-1);
    on_change_ = nullptr;
  }

 private:
  // Each call takes a new sequence number, so only the answer to the latest dump clears dumping_.
  // If sendto fails it throws and leaves dumping_ unchanged.
  void request_dump(int fd) {
    struct {
      nlmsghdr header;
      ifinfomsg body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++sequence_;
    request.body.ifi_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 0) {
      throw_errno("netlink dump request");
    }
    dumping_ = true;
  }

  void read_events() {
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The stop is checked first, so it wins over pending link events.
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      if (receive(socket_.get())) continue;
      if (errno == ENOBUFS) {
        // The kernel dropped events: ask for every state again and report what changed.
        try {
          request_dump(socket_.get());
        } catch (const std::system_error&) {
          // Without a dump request sent, the reader ends, and no further changes are reported.
          return;
        }
        continue;
      }
      // EINTR or EAGAIN is retried; any other read error ends the reader.
      if (errno != EINTR && errno != EAGAIN) return;
    }
  }

  // Reads one datagram and handles its messages; false when the read failed (errno says why).
  bool receive(int fd) {
    sockaddr_nl from{};
    socklen_t from_size = sizeof from;
    const ssize_t size = recvfrom(fd, buffer_.data(), buffer_.size(), 0,
                                  reinterpret_cast<sockaddr*>(&from), &from_size);
    if (size < 0) return false;
    // Only the kernel speaks for the links.
    if (from.nl_pid != 0) return true;
    // The messages one after the other, each whole within what was read (NLMSG_OK and
    // NLMSG_NEXT, spelt out without their int arithmetic).
    const char* at = buffer_.data();
    for (auto left = static_cast<std::size_t>(size); left >= sizeof(nlmsghdr);) {
      const auto* header = reinterpret_cast<const nlmsghdr*>(at);
      // A length smaller than a header, or larger than the bytes left, ends the parse: for example
      // nlmsg_len 20 with 16 bytes left.
      if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > left) break;
      // The clamp covers a last message whose padding was not read: nlmsg_len 1022 with 1022 left
      // aligns to 1024, so the step becomes 1022 and left becomes 0.
      const std::size_t step = std::min<std::size_t>(NLMSG_ALIGN(header->nlmsg_len), left);
      at += step;
      left -= step;
      switch (header->nlmsg_type) {
        case NLMSG_DONE:
        case NLMSG_ERROR:
          // An error reply to the dump request also ends dumping_, so Subscribe cannot loop
          // forever; the error code itself is not examined.
          if (header->nlmsg_seq == sequence_) dumping_ = false;
          break;
        case RTM_NEWLINK:
        case RTM_DELLINK:
          handle_link(*header);
          break;
        default:
          break;
      }
    }
    return true;
  }

  void handle_link(const nlmsghdr& header) {
    if (header.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(&header));
    if (info->ifi_type != ARPHRD_ETHER || (info->ifi_flags & IFF_LOOPBACK) != 0) return;
    std::string name;
    // Walks the attributes that follow ifinfomsg. If IFLA_IFNAME appears more than once, the last
    // one wins, and strnlen keeps a name without a NUL inside its payload.
    int length = static_cast<int>(IFLA_PAYLOAD(&header));
    for (auto* attribute = IFLA_RTA(info); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
      if (attribute->rta_type == IFLA_IFNAME) {
        const auto* text = static_cast<const char*>(RTA_DATA(attribute));
        name.assign(text, strnlen(text, RTA_PAYLOAD(attribute)));
      }
    }
    // RTM_DELLINK always counts as down, so an interface removed while up is reported down.
    const bool up = header.nlmsg_type == RTM_NEWLINK &&
                    (info->ifi_flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING);
    const auto known = links_.find(info->ifi_index);
    const bool was_up = known != links_.end() && known->second.up;
    if (header.nlmsg_type == RTM_DELLINK) {
      if (known != links_.end()) links_.erase(known);
    } else {
      Link& link = links_[info->ifi_index];
      // A message without IFLA_IFNAME keeps the stored name, and the report then uses that name.
      if (!name.empty()) link.name = name;
      link.up = up;
      name = link.name;
    }
    // Example: an RTM_NEWLINK with IFF_UP but not IFF_RUNNING gives up false; for an interface
    // already down, nothing is reported.
    if (up != was_up && on_change_ && !name.empty()) on_change_({name, up});
  }

  UniqueFd socket_{-1};
  UniqueFd stop_{-1};
  std::thread reader_;
  Handler on_change_;
  // The reader's own once it runs; Subscribe's before.
  std::map<int, Link> links_;
  // One buffer, reused by every receive; only one thread reads at a time.
  std::vector<char> buffer_ = std::vector<char>(kReceiveBytes);
  std::uint32_t sequence_ = 0;
  bool dumping_ = false;
};

}  // namespace

std::unique_ptr<LinkEvents> make_link_events() { return std::make_unique<NetlinkLinkEvents>(); }

}  // namespace hw::platform
