// Session restore, shared-prefix borrowing and snapshot publishing.
#include "win-tarvo-server/generate/engine/session_restore.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "win-tarvo-server/backend/host_compute.h"
#include "win-tarvo-server/generate/forward_path.h"
#include "win-tarvo-server/generate/state/session_store.h"
#include "win-tarvo-server/kvcache/chunk_accounting.h"

namespace quon {
namespace {

// Reuses stored attention state so that a prompt's known beginning need not be prefilled again.
// restore_session_prefix tries the request's own session, then a prefix borrowed from another one,
// and compares the stored tokens with the prompt before restoring. A probe carries its failure in
// reason, and null means no objection so far. After a hit the token list holds just the uncovered
// rest. store_session_snapshot supplies entries for later requests, and an active weight stream
// turns both directions off.
bool prefix_share_enabled() {
  const char* v = std::getenv("QETA_PREFIX_SHARE");
  if (v != nullptr && *v != '\0') {
    // The match is exact and case-sensitive, so "OFF" counts as on.
    for (const char* off : {"0", "no", "off", "false"}) {
      if (std::strcmp(v, off) == 0) return false;
    }
    return true;
  }
  return host_only_compute();
}

}  // namespace

SessionProbe lookup_session_prefix(const GenerateRequest& request) {
  SessionProbe p;
  if (g_weight_stream != nullptr) {
    p.reason = "weight-stream";
    return p;
  }
  if (request.session_id.empty()) {
    p.reason = "no-session-id";
    return p;
  }
  p.snapshot = SessionStore::instance().get(request.session_id, p.position, p.tokens);
  if (p.snapshot) {
    // The token list decides the length when there is one; a position-only entry at 40 gives 40.
    p.stored_len = p.tokens.empty() ? p.position : static_cast<int32_t>(p.tokens.size());
    if (p.stored_len < 1) {
      // The snapshot stays set here, so callers must go by reason and not by the pointer.
      p.position = 0;
      p.reason = "empty-prefix";
    }
  } else {
    p.position = 0;
    p.reason = "no-snap";
  }
  return p;
}

// Sharing that is switched off reports the same reason as an empty search; the caller drops either
// probe because it has no snapshot.
SessionProbe lookup_shared_prefix(const std::vector<int32_t>& prompt) {
  SessionProbe p;
  if (g_weight_stream != nullptr || !prefix_share_enabled()) {
    p.reason = "no-snap";
    return p;
  }
  p.snapshot = SessionStore::instance().best_prefix(prompt, p.position, p.tokens);
  if (!p.snapshot) {
    p.position = 0;
    p.reason = "no-snap";
    return p;
  }
  p.stored_len = static_cast<int32_t>(p.tokens.size());
  std::fprintf(stderr, "[mlx-tarvo] session-restore: shared prefix from another session (%d tok)\n",
               p.stored_len);
  return p;
}

// The stored prefix must be strictly shorter than the prompt, so that at least one token is left
// to run: 8 stored tokens fit a prompt of 9 but not one of 8. A length of zero or less fails
// without setting reason.
bool match_session_prefix(const RestoreProbe& probe, const std::vector<int32_t>& prompt,
                          const char*& reason) {
  const int32_t n = probe.stored_len;
  if (n <= 0) return false;
  if (static_cast<size_t>(n) < prompt.size()) {
    // A stored list shorter than the covered length cannot be compared: only an empty list
    // (position-only entry) is taken on trust.
    if (probe.tokens.empty()) return true;
    if (probe.tokens.size() == static_cast<size_t>(n) &&
        std::equal(probe.tokens.begin(), probe.tokens.end(), prompt.begin())) {
      return true;
    }
    reason = "prefix-mismatch";
    return false;
  }
  reason = "stored-not-shorter";
  return false;
}

void apply_session_restore(std::shared_ptr<ArchCacheSnapshot> snapshot,
                           std::vector<int32_t>& tokens, int32_t count, GenerateStats* stats) {
  arch_restore(std::move(snapshot));
  // Removes the covered front, so 60 restored of 100 leaves 40; the clamp keeps the erase inside
  // the list.
  tokens.erase(tokens.begin(), tokens.begin() + std::min<size_t>(count, tokens.size()));
  if (stats) stats->restored_tokens = count;
}

void report_session_restore(bool hit, int32_t skipped, int32_t stored, const char* reason,
                            GenerateStats* stats, int32_t prompt_len) {
  const int32_t prompt = stats ? static_cast<int32_t>(stats->prompt_tokens) : 0;
  if (stats) {
    chunk_accounting(stats->telemetry, prompt, hit ? skipped : 0, 256);
    stats->telemetry.tier = hit ? "session" : "none";
  }
  if (hit) {
    std::fprintf(stderr, "[mlx-tarvo] session-restore: hit skipped=%d prompt=%d\n", skipped,
                 prompt);
  } else {
    // Without stats the prompt count above is 0, so the miss line falls back to prompt_len.
    std::fprintf(stderr, "[mlx-tarvo] session-restore: miss (%s) prompt=%d stored=%d\n",
                 reason ? reason : "unknown", stats ? prompt : prompt_len, stored);
  }
}

int32_t restore_session_prefix(const GenerateRequest& request, std::vector<int32_t>& tokens,
                               GenerateStats* stats) {
  // Taken before a hit shortens the list, so the report gets the full length.
  const int32_t prompt_len = static_cast<int32_t>(tokens.size());
  SessionProbe probe = lookup_session_prefix(request);
  // Borrowing needs a session id with nothing stored under it; an entry rejected as "empty-prefix"
  // does not lead here.
  if (probe.reason != nullptr && std::strcmp(probe.reason, "no-snap") == 0 &&
      !request.session_id.empty()) {
    SessionProbe shared = lookup_shared_prefix(tokens);
    if (shared.snapshot) probe = std::move(shared);
  }
  const char* reason = probe.reason;
  bool hit = reason == nullptr && match_session_prefix(probe, tokens, reason);
  if (hit) apply_session_restore(probe.snapshot, tokens, probe.stored_len, stats);
  report_session_restore(hit, hit ? probe.stored_len : 0, probe.stored_len, reason, stats,
                         prompt_len);
  // A miss asks the next forward to start afresh; a hit must clear the flag to keep the state just
  // restored.
  arch_reset_flag() = !hit;
  return hit ? probe.stored_len : 0;
}

// The tokens must be exactly those the current attention state covers, because their count becomes
// the stored position and a later restore compares them with its prompt.
void store_session_snapshot(const GenerateRequest& request, const std::vector<int32_t>& tokens) {
  if (g_weight_stream != nullptr || request.session_id.empty() || tokens.empty()) return;
  std::shared_ptr<ArchCacheSnapshot> snap = arch_snapshot();
  // Without a snapshot nothing is put, and an earlier entry of the session is left alone.
  if (!snap) return;
  SessionStore::instance().put(request.session_id, std::move(snap),
                               static_cast<int32_t>(tokens.size()), tokens);
}

}  // namespace quon
