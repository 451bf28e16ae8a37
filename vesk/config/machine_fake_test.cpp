// Installs the stand-in machine for the configuration tests.
#include "vesk/config/machine_fake_test.h"

#include <stdlib.h>

#include "vesk/config/defaults_file.h"

namespace vesk::config::testing {
namespace {

struct Installed {
  provider::mlx::FakeLocalStack fake;
  provider::mlx::ScopedLocalStack scope{fake};
  Installed() { config::detail::volume_roots().clear(); }
};

Installed& installed() {
  static Installed i;
  return i;
}

// Before main: no test may reach the real machine, whatever it calls.
[[maybe_unused]] const bool kInstalled = (installed(), true);

}  // namespace

provider::mlx::FakeLocalStack& machine() { return installed().fake; }

void ConfigTest::SetUp() {
  machine() = provider::mlx::FakeLocalStack{};
  config::detail::volume_roots().clear();
  ::setenv("USER", "tester", 1);
}

void ConfigTest::TearDown() { machine() = provider::mlx::FakeLocalStack{}; }

}  // namespace vesk::config::testing
