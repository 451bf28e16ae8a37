// Test entry point: every test process runs with its own temporary HOME.
#include <gtest/gtest.h>
#include <signal.h>

#include "testkit/temp_home.h"

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  testkit::TempHome home;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
