// The reasoning setters; both leave the process-wide values equal to what the file now holds.
#include "vesk/reasoning/keys.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>

#include "vesk/reasoning/flags.h"
#include "vesk/reasoning/store.h"

namespace vesk::reasoning::keys {
namespace {

constexpr std::array<std::string_view, 6> kEfforts = {"none", "low", "medium",
                                                      "high", "max", "xhigh"};
constexpr std::array<std::string_view, 3> kDisplays = {"off", "summary", "full"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view value) {
  return std::find(words.begin(), words.end(), value) != words.end();
}

std::expected<void, std::string> save_and_install(const ReasoningConfig& config) {
  auto saved = store::save_config(config);
  if (!saved) return saved;
  seed_flags(config);
  return {};
}

}  // namespace

std::expected<void, std::string> set_effort(std::string_view value) {
  if (!one_of(kEfforts, value)) {
    return std::unexpected(
        fmt::format("reasoning effort must be {}, got {}", fmt::join(kEfforts, "|"), value));
  }
  auto loaded = store::load_for_update();
  if (!loaded) return std::unexpected(loaded.error());
  loaded->effort = std::string(value);
  return save_and_install(*loaded);
}

std::expected<void, std::string> set_display(std::string_view value) {
  if (!one_of(kDisplays, value)) {
    return std::unexpected(
        fmt::format("reasoning display must be {}, got {}", fmt::join(kDisplays, "|"), value));
  }
  auto loaded = store::load_for_update();
  if (!loaded) return std::unexpected(loaded.error());
  loaded->display = std::string(value);
  return save_and_install(*loaded);
}

void seed_flags(const ReasoningConfig& config) {
  flags::set_display(config.display);
  flags::set_effort(config.effort);
}

}  // namespace vesk::reasoning::keys
