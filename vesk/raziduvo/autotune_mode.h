// How the training section's `self_update_mode` text is read.
#pragma once

#include <string_view>

namespace vesk::raziduvo::ops::autotune::mode {
enum class Mode { Manual, Auto };
// Automatic exactly for "auto" after trimming, in any letter case.
Mode parse(std::string_view text);
}  // namespace vesk::raziduvo::ops::autotune::mode
