#pragma once

// The real adapters: every Ethernet interface of the host, opened as "\Device\" + its name,
// through an AF_PACKET socket bound to it with a memory-mapped TPACKET_V3 receive ring.
//
// Opening answers at once (never NDIS_STATUS_PENDING). Each open adapter has one receive
// thread, which makes every indication, always as a whole packet that points into the ring; a
// block of the ring goes back to the kernel once every packet of it has been destroyed. When
// fewer than a quarter of the blocks are free, packets are indicated with resources() true.
// The packet filter is applied as frames arrive, in the kernel: frames it excludes take no
// space in the ring. OID_GEN_RCV_NO_BUFFER answers the frames the kernel dropped since the open
// because the ring was full. Requests and sends answer on the caller's thread and must not overlap
// Close; after Close they fail. Packets may outlive their adapter and its layer. Needs
// CAP_NET_RAW.

#include <memory>

#include "driver/adapter.h"

namespace hw::driver {

std::unique_ptr<AdapterLayer> make_packet_socket_layer();

}  // namespace hw::driver
