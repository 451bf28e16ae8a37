// The stand-in machine every configuration test runs against: no local model runtime and no
// volumes unless a test says otherwise, and a private home directory.
#pragma once

#include <gtest/gtest.h>

#include "testkit/temp_home.h"
#include "vesk/provider/mlx/fake_local_stack.h"

namespace vesk::config::testing {

// Installed for the whole test process before any test runs.
provider::mlx::FakeLocalStack& machine();

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  provider::mlx::FakeLocalStack& fake() { return machine(); }
  const std::filesystem::path& home() const { return home_.path(); }

  testkit::TempHome home_;
};

}  // namespace vesk::config::testing
