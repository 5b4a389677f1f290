#pragma once

#include <memory>

#include "capture/capture_source.h"

namespace hw::platform {
class MainLoop;
class SystemState;
}  // namespace hw::platform

namespace hw::capture {

// Capture through libpcap (capture/mode 0): the adapters are pcap's devices that are Ethernet
// interfaces other than loopback (pcap also lists "any", netlink, D-Bus, Bluetooth and USB
// monitors, whose frames are not Ethernet), in pcap's order; each capture is a TSnoop whose
// reader thread hands frames on. The loop and system state must outlive the factory and its
// captures.
std::unique_ptr<CaptureSourceFactory> make_pcap_source_factory(platform::MainLoop& loop,
                                                               const platform::SystemState& system);

}  // namespace hw::capture
