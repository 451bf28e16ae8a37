// The model staging configuration as the end of a session reads it. Staging is not built yet:
// its configuration reads as disabled, so nothing is ever activated on idle.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "vesk/util/error.h"

namespace vesk::raziduvo {
namespace config::load {
struct RaziduvoConfig {
  bool enabled = false;
  std::optional<std::filesystem::path> pending_auto;
};
Result<RaziduvoConfig> load();
}  // namespace config::load
namespace ops::autotune::mode {
enum class Mode { Manual, Auto };
// Automatic exactly for "auto" after trimming, in any letter case.
Mode parse(std::string_view text);
}  // namespace ops::autotune::mode
}  // namespace vesk::raziduvo
