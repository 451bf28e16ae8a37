// Drafting with the checkpoint's multi-token-prediction head.
#include <cstdio>

#include "win-tarvo-server/generate/draft_governor.h"
#include "win-tarvo-server/generate/engine/draft_decode.h"
#include "win-tarvo-server/generate/engine/model_thread.h"
#include "win-tarvo-server/generate/speculative_sources.h"
#include "win-tarvo-server/sample/draft_argmax.h"
#include "win-tarvo-server/sample/draft_verify.h"
#include "win-tarvo-server/sample/sampler.h"

namespace quon {
namespace spec {
namespace mtp {

// Chains the head: each step takes the previous token and hidden state and yields logits,
// out.at(0), and the next hidden state, out.at(1). The head's draft state is reset first, so
// blocks do not build on each other. With k = 0 the block has no tokens and returns the given
// hidden state.
MtpDraftBlock draft_block(int32_t t, const mx::array& hidden, int32_t k, const WeightMap& weights,
                          const ModelConfig& config) {
  check_model_thread("mtp_draft_block");
  arch_reset_mtp_draft();
  MtpDraftBlock block;
  mx::array h = hidden;
  for (int32_t i = 0; i < k; ++i) {
    std::vector<mx::array> out = arch_mtp_draft(mx::array({t}, {1}, mx::int32), h, weights, config);
    mx::array id = argmax1(out.at(0));
    // The id is needed as a plain integer to build the next input, so each step has to be
    // evaluated before the following one.
    mx::eval(id);
    t = id.item<int32_t>();
    block.tokens.push_back(t);
    h = out.at(1);
  }
  block.hidden = h;
  return block;
}

// Feeds t and all drafts to the target in one pass. Row i is the target's choice after input i, so
// 3 drafts give 4 rows: three to compare with the drafts and one for the token that follows them.
std::vector<int32_t> verify_block(int32_t t, const std::vector<int32_t>& drafts,
                                  const StepForward& step) {
  check_model_thread("mtp_verify_block");
  std::vector<int32_t> ids{t};
  ids.insert(ids.end(), drafts.begin(), drafts.end());
  // Raised just for this step, because a row is needed for every position and not for the last one
  // alone.
  arch_all_logits_flag() = true;
  mx::array logits = step(mx::array(ids.begin(), {static_cast<int32_t>(ids.size())}, mx::int32));
  arch_all_logits_flag() = false;
  // Masked as plain decoding masks, so a padded vocabulary row is never confirmed.
  return argmax_rows(mask_unrenderable(logits));
}

}  // namespace mtp

namespace {

// hidden is the state the head starts its next block from, so it has to move along with run.cur.
// target_forwards counts target passes after the prefill, for the tokens-per-pass figure in the
// log.
struct MtpRun {
  GreedyRun run;
  mx::array hidden;
  int64_t target_forwards = 0;
};

// Below this many proposals a request's own acceptance says too little to judge.
constexpr int32_t kRequestMinProposals = 4;

// Whether this request's own drafts still pay: while judging is on, a request whose accepted
// share sits below the source's floor stops drafting at once instead of paying for rounds until
// the process-wide governor has seen enough of them.
bool request_drafts_pay(const GreedyRun& run) {
  if (!DraftGovernor::instance().enabled() || run.proposed < kRequestMinProposals) return true;
  const double floor = DraftPolicyRegistry::instance().get("mtp").floor;
  // Meeting the floor exactly still counts as paying: with a floor of 0.5, 2 of 4 accepted goes on
  // drafting and 1 of 4 stops it.
  return static_cast<double>(run.accepted) >= floor * run.proposed;
}

mx::array need_hidden() {
  if (!arch_last_hidden().has_value()) {
    throw std::runtime_error("mtp: the architecture did not record the last hidden state");
  }
  return *arch_last_hidden();
}

}  // namespace

// Returns false at an end token, which is not emitted, or when emit_text asks to stop. It does not
// count the token; callers raise emitted themselves.
bool mtp_greedy_emit_one(GreedyRun& run, int32_t id) {
  if (run.tokenizer.is_end(id)) return false;
  return emit_text(run, id);
}

// The caller adds t to emitted after a true result, whereas mtp_greedy_spec_round does its own
// counting.
bool mtp_greedy_plain_step(MtpRun& m, int32_t t) {
  mx::array next = argmax1(m.run.step(m.run.cur));
  mx::async_eval(next);
  ++m.target_forwards;
  if (!mtp_greedy_emit_one(m.run, t)) return false;
  m.run.cur = next;
  // Keeps the head's starting state with the target's when drafting resumes.
  if (arch_last_hidden().has_value()) m.hidden = *arch_last_hidden();
  return true;
}

// The verifying pass has already fed t and every draft, so the target state is right as it stands.
// The target's own next token o is not emitted here; it becomes run.cur and is emitted in the next
// round.
bool mtp_greedy_full_accept(MtpRun& m, const std::vector<int32_t>& drafts, int32_t o) {
  for (int32_t d : drafts) {
    if (m.run.emitted >= m.run.limit) break;
    if (!mtp_greedy_emit_one(m.run, d)) return false;
    ++m.run.emitted;
  }
  m.run.cur = mx::array({o}, {1}, mx::int32);
  m.hidden = need_hidden();
  return true;
}

// Expects the target to be back at the snapshot taken before t, so t has to be replayed too. With
// t = 5, drafts 7, 8, 9, one accepted and o = 4, it emits 7 and 4 and replays 5, 7, 4. Unlike a
// full accept, o is emitted here, and the replay costs a second target pass.
bool mtp_greedy_partial_accept(MtpRun& m, int32_t t, const std::vector<int32_t>& drafts,
                               int32_t accepted, int32_t o) {
  std::vector<int32_t> replay{t};
  for (int32_t i = 0; i < accepted && m.run.emitted < m.run.limit; ++i) {
    const int32_t d = drafts[static_cast<size_t>(i)];
    if (!mtp_greedy_emit_one(m.run, d)) return false;
    replay.push_back(d);
    ++m.run.emitted;
  }
  if (m.run.emitted < m.run.limit) {
    if (!mtp_greedy_emit_one(m.run, o)) return false;
    replay.push_back(o);
    ++m.run.emitted;
  }
  // Replays just what was emitted, so when the limit cuts the loop short the state still matches
  // the output.
  mx::array logits =
      m.run.step(mx::array(replay.begin(), {static_cast<int32_t>(replay.size())}, mx::int32));
  ++m.target_forwards;
  m.run.cur = argmax1(logits);
  mx::async_eval(m.run.cur);
  m.hidden = need_hidden();
  return true;
}

bool mtp_greedy_spec_round(MtpRun& m, int32_t t, int32_t k, GrammarWalker* walker,
                           const WeightMap& weights, const ModelConfig& config) {
  // Taken before verification, which feeds drafts that may turn out to be wrong.
  std::shared_ptr<ArchCacheSnapshot> snap = arch_snapshot();
  // The walker is fed as text is emitted, and t is emitted further down, so its text is passed in
  // here.
  ComposedDrafts composed =
      compose_drafts(walker, m.run.tokenizer, m.run.tokenizer.decode({t}), {}, k, false);
  std::vector<int32_t> drafts = composed.tokens;
  const int32_t g = composed.grammar_count;
  // The head drafts only when composing gave nothing. If both give nothing, verify_block feeds t
  // alone and the round amounts to a plain step.
  if (drafts.empty() && k > 0) drafts = mtp::draft_block(t, m.hidden, k, weights, config).tokens;
  const int32_t n = static_cast<int32_t>(drafts.size());
  m.run.proposed += n;
  const std::vector<int32_t> target = mtp::verify_block(t, drafts, m.run.step);
  ++m.target_forwards;
  const GreedyVerifyResult v = verify_greedy(drafts, target);
  m.run.accepted += v.accepted;
  DraftGovernor::instance().record("mtp", n, v.accepted);
  if (g > 0 && walker != nullptr) {
    // Grammar drafts are counted as the leading ones: with g = 3, 4 accepted drafts credit the
    // grammar with 3, and 2 accepted credit it with 2.
    const int32_t ga = std::min(v.accepted, g);
    walker->record(g, ga);
    m.run.grammar_proposed += g;
    m.run.grammar_accepted += ga;
  }
  if (!mtp_greedy_emit_one(m.run, t)) return false;
  ++m.run.emitted;
  if (v.accepted == n) return mtp_greedy_full_accept(m, drafts, v.next_token);
  // The target has consumed rejected tokens, so it goes back to before t and
  // mtp_greedy_partial_accept feeds the right ones.
  arch_restore(snap);
  return mtp_greedy_partial_accept(m, t, drafts, v.accepted, v.next_token);
}

// Prints nothing when no token was emitted. The factor is tokens per target pass, for example 30
// tokens in 12 passes gives 2.50x; plain decoding stays near 1.
void mtp_greedy_log_stats(const MtpRun& m, SteadyTime start, SteadyTime end) {
  const GreedyRun& r = m.run;
  if (r.emitted <= 0) return;
  const double s = std::chrono::duration<double>(end - start).count();
  std::fprintf(stderr,
               "[mlx-tarvo] decode: %d tok in %.3fs = %.1f tok/s  [mtp: %ld/%ld = %.0f%% acc, "
               "%.2fx = %d tok / %ld target-fwd]",
               r.emitted, s, r.emitted / s, static_cast<long>(r.accepted),
               static_cast<long>(r.proposed),
               r.proposed > 0 ? r.accepted * 100.0 / r.proposed : 0.0,
               m.target_forwards > 0 ? static_cast<double>(r.emitted) / m.target_forwards : 1.0,
               r.emitted, static_cast<long>(m.target_forwards));
  if (r.grammar_proposed > 0) {
    std::fprintf(stderr, "  [grammar: %ld/%ld = %.0f%% acc]", static_cast<long>(r.grammar_accepted),
                 static_cast<long>(r.grammar_proposed),
                 r.grammar_accepted * 100.0 / r.grammar_proposed);
  }
  std::fputs("\n", stderr);
}

void greedy_mtp(const GenerateRequest& request, const WeightMap& weights, const ModelConfig& config,
                const Tokenizer& tokenizer, const StepForward& step, mx::array prefill_logits,
                const std::vector<int32_t>&, const OnText& on_text) {
  check_model_thread("mtp_greedy_decode");
  const bool grammar = grammar_draft_enabled();
  GrammarWalker walker(request.policy.tool_name);
  // Feeds the walker with the emitted text, so grammar drafts follow the real output. It captures
  // locals by reference and must not outlive this call.
  OnText wrapped = [&](const std::string& text) {
    if (grammar) walker.feed(text);
    return on_text(text);
  };
  mx::array cur = argmax1(prefill_logits);
  mx::async_eval(cur);
  // The hidden state has to be read before another forward replaces the one left by the prefill;
  // if none was recorded, this throws.
  MtpRun m{GreedyRun(tokenizer, step, wrapped, request.max_tokens, cur, {}), need_hidden(), 0};
  // Rejected drafts can only be taken back out of a saved state: without a snapshot pair every
  // step is plain.
  bool drafting = target_can_snapshot();
  const SteadyTime start = std::chrono::steady_clock::now();
  while (m.run.emitted < m.run.limit) {
    if (drafting && !request_drafts_pay(m.run)) {
      drafting = false;
      std::fprintf(stderr,
                   "[mlx-tarvo] mtp: drafting off for this request — %d/%d drafts accepted\n",
                   m.run.accepted, m.run.proposed);
    }
    // The governor is asked at every step and may change its answer, while drafting, once false,
    // stays false for the request.
    const bool draft = drafting && DraftGovernor::instance().should_draft("mtp");
    const int32_t t = token_id(m.run.cur);
    // Checked before the round, so an end token costs no further target pass.
    if (tokenizer.is_end(t)) break;
    if (draft) {
      const int32_t k = mtp::draft_len(m.run.limit - m.run.emitted);
      if (!mtp_greedy_spec_round(m, t, k, grammar ? &walker : nullptr, weights, config)) break;
    } else {
      if (!mtp_greedy_plain_step(m, t)) break;
      ++m.run.emitted;
    }
  }
  mtp_greedy_log_stats(m, start, std::chrono::steady_clock::now());
}

}  // namespace spec
}  // namespace quon
