/*
 * Translates budget labels into byte counts, separately from the toggle that offers them.
 */
#include <array>
#include <cstdint>
#include <utility>

#include "vesk/settings_registry/controls/controls.h"
#include "vesk/settings_registry/def.h"

namespace vesk::settings_registry::controls {
namespace {

// The 64-bit operand matters: 4 * 2^30 already exceeds 32 bits.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::array<std::pair<std::string_view, std::uint64_t>, 8> kPresets{{
    {"4 GB", 4 * kGiB},
    {"8 GB", 8 * kGiB},
    {"16 GB", 16 * kGiB},
    {"24 GB", 24 * kGiB},
    {"32 GB", 32 * kGiB},
    {"48 GB", 48 * kGiB},
    {"64 GB", 64 * kGiB},
    {"96 GB", 96 * kGiB},
}};

}  // namespace

// The match needs the whole label, space included, so "16GB" finds nothing.
std::optional<std::string> env_bytes_for(std::string_view state) {
  for (const auto& [label, bytes] : kPresets)
    if (def::equals_ignore_ascii_case(label, state)) return std::to_string(bytes);
  return std::nullopt;
}

}  // namespace vesk::settings_registry::controls
