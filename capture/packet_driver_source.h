#pragma once

#include <chrono>
#include <memory>

#include "capture/capture_source.h"
#include "capture/device_file.h"
#include "capture/driver_installer.h"

namespace hw::platform {
class SystemState;
}

namespace hw::capture {

// Capture through the packet driver (capture/mode 3): the adapters are the system's Ethernet
// interfaces in the system's order, each shown as its name followed by its description in
// brackets (the name alone when that is all the description says). Each capture installs and starts
// the driver's helper through installer (what it throws passes out of Open), binds the adapter
// through the helper's device and reads frames on the capture's reader thread. A helper that dies,
// or does not answer a request within kRequestTimeLimit (it is killed then), is installed again and
// the adapter bound again, a few times, before the capture gives up; the capture's counts add up
// the helpers' counts. The system state must outlive the factory. request_time_limit bounds
// each request to the helper (tests shorten it).
std::unique_ptr<CaptureSourceFactory> make_packet_driver_source_factory(
    const platform::SystemState& system, DriverInstaller installer,
    std::chrono::milliseconds request_time_limit = kRequestTimeLimit);

}  // namespace hw::capture
