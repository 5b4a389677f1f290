// ndis5pkt: the packet driver's helper. Holds the raw-socket capability, binds to Ethernet
// interfaces when a client asks, and serves the driver's device on a Unix-domain socket until
// SIGTERM. Its debug output goes to standard error.

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "driver/device_host.h"
#include "driver/ndis5pkt.h"
#include "driver/packet_socket_adapter.h"
#include "driver/protocol.h"

namespace {

// One write(2) per text, so lines from several threads never interleave.
void debug_output(std::string_view text) {
  [[maybe_unused]] const auto written = write(STDERR_FILENO, text.data(), text.size());
}

int usage() {
  std::cerr << "usage: ndis5pkt [--socket PATH]   (default " << hw::driver::kDevicePath << ")\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path = hw::driver::kDevicePath;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) {
      socket_path = argv[++i];
    } else {
      return usage();
    }
  }

  // Every thread inherits the mask; the main thread waits for the signals below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A peer that goes away mid-reply must not end the helper.
  signal(SIGPIPE, SIG_IGN);

  try {
    const auto ndis = hw::driver::make_packet_socket_layer();
    hw::driver::Driver driver(*ndis, debug_output);
    {
      const hw::driver::DeviceHost host(driver, socket_path);
      // Nothing binds by itself here: every adapter has been offered once the host listens.
      driver.BindsComplete();
      int signal_number = 0;
      sigwait(&stop_signals, &signal_number);
    }
    // The driver unloads here: every binding shut down.
  } catch (const std::exception& e) {
    std::cerr << "ndis5pkt: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
