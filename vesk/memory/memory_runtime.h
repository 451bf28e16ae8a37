// Long-term memory of a conversation: the notes recalled once when it opens, the ranked context
// of every request, and the capture of finished turns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/config/types.h"
#include "vesk/memory/store.h"
#include "vesk/util/error.h"

namespace vesk::memory {

struct MemoryContext {
  std::vector<MemoryHit> hits;
  // Two line ends, "<memory>", one "- [scope:id] body" line per hit, "</memory>".
  std::string render() const;
};

class MemoryRuntime {
 public:
  // No runtime when memory is off; an error when the directories cannot be made.
  static Result<std::optional<MemoryRuntime>> open(const config::MemoryConfig& config);
  // Recalls the notes again.
  void refresh();
  // The cached hits ranked for the query, at most `inject_limit`.
  MemoryContext context_for(std::string_view query) const;
  // The first `inject_limit` cached hits, unranked.
  MemoryContext context() const;
  // Writes the turn into <root>/turns when capture is on; errors are dropped.
  void capture_turn_now(std::string_view session_id, std::uint64_t turn, std::string_view text);

  std::filesystem::path root;
  std::vector<MemoryHit> hits;
  std::uint64_t inject_limit = 5;
  std::uint64_t distill_threshold = 16000;
  std::uint64_t truncate_buffer = 8000;
  std::uint64_t max_distill_failures = 3;
  std::uint64_t distill_failures = 0;
  bool capture = false;
  bool inject = false;
  bool auto_distill_disabled = false;
};

}  // namespace vesk::memory
