// gtest main for tests of the simulated EM pair: they run on the host
// (they create network namespaces in /run/netns), not in the test sandbox.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char **argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "em-sim tests must run as root\n");
    return 2;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
