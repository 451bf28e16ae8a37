// The per-session checkpoint store as the engine sees it: which tools mutate the workspace and
// the snapshot taken before they run. The store behind it is installed by the session's owner.
#pragma once

#include <cstdint>
#include <string_view>

#include "vesk/util/error.h"

namespace vesk::checkpoint {

class ShadowCheckpoint {
 public:
  virtual ~ShadowCheckpoint() = default;
  // Exact match against the store's list of mutating tools.
  virtual bool is_mutating(std::string_view tool_name) const = 0;
  // Records the working tree under `label` and `turn`; success also when nothing changed.
  virtual Result<void> snap(std::string_view label, std::uint64_t turn) = 0;
};

}  // namespace vesk::checkpoint
