// gtest main for tests that run in a private EM sandbox.
#include <gtest/gtest.h>

#include "testing/em_sandbox.h"

int main(int argc, char **argv) {
  em_sandbox::enter();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
