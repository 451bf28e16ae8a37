// The end-of-stream message of the malformed-event tally.
#include "vesk/provider/sse_tally.h"

#include <fmt/format.h>

namespace vesk::provider {

std::optional<std::string> SseTally::end_error() const {
  if (malformed == 0 || completed) return std::nullopt;
  return fmt::format("SSE stream ended after {} malformed event(s) without a completion frame",
                     malformed);
}

}  // namespace vesk::provider
