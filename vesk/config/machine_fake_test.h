// The stand-in machine every configuration test runs against: no local model runtime and no
// volumes unless a test says otherwise, and a private home directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testkit/temp_home.h"
#include "vesk/config/defaults_file.h"
#include "vesk/provider/mlx/fake_local_stack.h"

namespace vesk::config::testing {

namespace detail {

struct Installed {
  provider::mlx::FakeLocalStack fake;
  provider::mlx::ScopedLocalStack scope{fake};
  Installed() { config::detail::volume_roots().clear(); }
};

inline Installed& installed() {
  static Installed i;
  return i;
}

// Before main: no test may reach the real machine, whatever it calls.
inline const bool kInstalled = (installed(), true);

}  // namespace detail

inline provider::mlx::FakeLocalStack& machine() { return detail::installed().fake; }

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine() = provider::mlx::FakeLocalStack{};
    config::detail::volume_roots().clear();
    ::setenv("USER", "tester", 1);
  }
  void TearDown() override { machine() = provider::mlx::FakeLocalStack{}; }

  provider::mlx::FakeLocalStack& fake() { return machine(); }
  const std::filesystem::path& home() const { return home_.path(); }

  testkit::TempHome home_;
};

}  // namespace vesk::config::testing
