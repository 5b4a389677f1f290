#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/tools/private_network.h"

namespace hw::tools {
namespace {

std::string problem = "not checked";

}  // namespace

const std::string& private_network_problem() { return problem; }

}  // namespace hw::tools

int main(int argc, char** argv) {
  // Before any thread starts, so the whole process moves into the new namespace.
  if (geteuid() != 0) {
    hw::tools::problem = "needs root to create a network namespace";
  } else if (unshare(CLONE_NEWNET) != 0) {
    hw::tools::problem = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  } else {
    hw::tools::problem.clear();
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
