#include <gtest/gtest.h>

#include "tests/capture/netns.h"

// The capture tests need their own network namespace, entered before any thread starts: the
// environment does it on this thread before the first test.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new hw::capture::NetnsEnvironment);  // gtest owns it
  return RUN_ALL_TESTS();
}
