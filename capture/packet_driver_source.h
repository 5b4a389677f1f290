#pragma once

#include <memory>

#include "capture/capture_source.h"
#include "capture/driver_installer.h"

namespace hw::platform {
class SystemState;
}

namespace hw::capture {

// Capture through the packet driver (capture/mode 3): the adapters are the system's Ethernet
// interfaces, in interface-index order. Each capture installs and starts the driver's helper
// through installer (what it throws passes out of Open), binds the adapter through the
// helper's device and reads frames on the capture's reader thread. A helper that dies is
// installed again and the adapter bound again, a few times, before the capture gives up. The
// system state must outlive the factory.
std::unique_ptr<CaptureSourceFactory> make_packet_driver_source_factory(
    const platform::SystemState& system, DriverInstaller installer);

}  // namespace hw::capture
