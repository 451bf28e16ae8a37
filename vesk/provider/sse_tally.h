// The malformed-event count and completion flag of one server-sent-event reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::provider {

struct SseTally {
  std::uint64_t malformed = 0;
  bool completed = false;

  // The message for a body that ended without its completion frame after malformed events;
  // none otherwise.
  std::optional<std::string> end_error() const;
};

}  // namespace vesk::provider
