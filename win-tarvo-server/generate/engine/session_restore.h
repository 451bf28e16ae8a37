// Reuse of saved attention state across the turns of a session: look up the session's own
// snapshot (or borrow the longest matching prefix of another session), check that it covers a
// strict prefix of the prompt, restore it and prefill only the tail; and publish snapshots.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/sample/generate_request.h"

namespace quon {

struct RestoreProbe {
  std::shared_ptr<ArchCacheSnapshot> snapshot;
  std::vector<int32_t> tokens;
  int32_t position = 0;
  int32_t stored_len = 0;
};

struct SessionProbe : RestoreProbe {
  // Why nothing can be restored: "weight-stream", "no-session-id", "no-snap", "empty-prefix",
  // "stored-not-shorter" or "prefix-mismatch"; null when a restore may follow.
  const char* reason = nullptr;
};

// Restored token count (0 on a miss); a hit drops the restored prefix from `tokens`. Sets the
// reset flag for the first forward: true on a miss, false on a hit.
int32_t restore_session_prefix(const GenerateRequest& request, std::vector<int32_t>& tokens,
                               GenerateStats* stats);
SessionProbe lookup_session_prefix(const GenerateRequest& request);
SessionProbe lookup_shared_prefix(const std::vector<int32_t>& prompt);
bool match_session_prefix(const RestoreProbe& probe, const std::vector<int32_t>& prompt,
                          const char*& reason);
void apply_session_restore(std::shared_ptr<ArchCacheSnapshot> snapshot,
                           std::vector<int32_t>& tokens, int32_t count, GenerateStats* stats);
void report_session_restore(bool hit, int32_t skipped, int32_t stored, const char* reason,
                            GenerateStats* stats, int32_t prompt_len);
// Saves the current attention state as covering exactly `tokens` for the request's session.
void store_session_snapshot(const GenerateRequest& request, const std::vector<int32_t>& tokens);

}  // namespace quon
