#pragma once

#include <cstdint>

namespace hw::frames {

// How many times this thread has called operator new since it started: frames_test replaces
// the global allocation functions to count them.
std::uint64_t allocations_on_this_thread();

}  // namespace hw::frames
