// Older tool results shortened in the copy of the conversation sent to a local provider, once
// the newer results have used up a byte budget.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "vesk/provider/wire.h"

namespace vesk::engine::result_elision {

struct Settings {
  std::uint64_t budget = 18000;
  std::uint64_t head = 400;
  std::uint64_t keep = 1;
};

namespace config {
// Nothing when VESK_ELIDE is exactly "off".
std::optional<Settings> load();
}  // namespace config

namespace elide {
std::vector<provider::ApiMessage> elide(const std::vector<provider::ApiMessage>& messages,
                                        const Settings& settings);
}  // namespace elide

// The elided copy for a local provider with elision on; nothing means "send as they are".
std::optional<std::vector<provider::ApiMessage>> apply(
    std::string_view provider_id, const std::vector<provider::ApiMessage>& messages);

}  // namespace vesk::engine::result_elision
