#pragma once

#include <string>

namespace hw::tools {

// Why this test process is not in a network namespace of its own; empty when it is. The
// program's main unshares the namespace before anything else, so a test that sends frames
// never touches the host's interfaces.
const std::string& private_network_problem();

}  // namespace hw::tools
