// Fuzzes the layered-file reader and the overlay: whatever a file sets must survive a save, that
// is render to TOML and read back as a whole document to the same configuration.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vesk/config/overlay.h"
#include "vesk/config/save.h"
#include "vesk/provider/mlx/fake_local_stack.h"

namespace {

using namespace vesk::config;

// The whole-document reader would probe the machine for a missing section.
vesk::provider::mlx::FakeLocalStack& machine() {
  static vesk::provider::mlx::FakeLocalStack fake;
  static vesk::provider::mlx::ScopedLocalStack scope(fake);
  return fake;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  machine();
  if (size == 0 || size > 4096) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const char* name = data[0] % 2 == 0 ? "config.toml" : "config.yaml";
  auto partial = read_partial(name, text);
  if (!partial) return 0;
  AppConfig config;
  apply_partial(config, std::move(*partial));
  // NaN never equals itself; everything else must come back exactly.
  if (std::isnan(config.session.auto_compact_ratio)) return 0;
  auto rendered = render_toml(config);
  if (!rendered) return 0;  // text TOML cannot hold is refused, never written
  auto back = read_toml(*rendered);
  if (!back || !(*back == config)) std::abort();
  return 0;
}
