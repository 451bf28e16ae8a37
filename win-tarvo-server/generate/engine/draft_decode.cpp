/*
 * Decodes one sequence greedily, guessing several tokens ahead and checking the guesses in a
 * single target forward. Drafts come from the run's history, a grammar walker or a shallow run of
 * the same model. Both entry points build a GreedyRun from the prefill logits and loop until the
 * limit, an end id, a refusing callback or a handover stops them. A round either takes a plain
 * step or passes its drafts to the shared verification, which restores and replays the saved state
 * when a draft is rejected. Acceptance counts go to a shared governor that can stop a source.
 */
#include "win-tarvo-server/generate/engine/draft_decode.h"

#include <cstdio>
#include <cstdlib>

#include "win-tarvo-server/accounting/eval_accounting.h"
#include "win-tarvo-server/generate/draft_governor.h"
#include "win-tarvo-server/generate/engine/handover.h"
#include "win-tarvo-server/generate/speculative_sources.h"
#include "win-tarvo-server/sample/draft_argmax.h"
#include "win-tarvo-server/sample/draft_verify.h"
#include "win-tarvo-server/sample/sampler.h"

namespace quon {
namespace spec {
namespace {

// Gives `first` and then the first n of `rest`; n must not exceed rest.size(). With first = 7,
// rest = {3, 9, 4} and n = 2 the array is [7, 3, 9].
mx::array ids_array(int32_t first, const std::vector<int32_t>& rest, size_t n) {
  std::vector<int32_t> v;
  v.reserve(n + 1);
  v.push_back(first);
  v.insert(v.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
  return mx::array(v.begin(), {static_cast<int32_t>(v.size())}, mx::int32);
}

mx::array one_id(int32_t id) { return mx::array({id}, {1}, mx::int32); }

double seconds(SteadyTime start, SteadyTime end) {
  return std::chrono::duration<double>(end - start).count();
}

// The next current token after a forward: masked arg-max, evaluation started.
mx::array next_after(const mx::array& logits) {
  mx::array next = argmax1(logits);
  // Starts the work without waiting, so the caller can emit the current token's text meanwhile;
  // token_id later blocks for the value.
  mx::async_eval(next);
  return next;
}

// Runs the forward on the current token; on a refused text the current token stays.
bool plain_step_emitting(GreedyRun& run, int32_t g, bool append) {
  // g must be the id held in run.cur, already checked by the caller for being an end id. `append`
  // is false when the caller has put g into the history itself, since a second push would break
  // the match between history and state.
  mx::array next = next_after(run.step(run.cur));
  eval_note(EvalReason::sampling);
  if (append) run.history.push_back(g);
  if (!emit_text(run, g)) return false;
  ++run.emitted;
  run.cur = next;
  return true;
}

}  // namespace

int32_t token_id(mx::array& a) {
  if (a.size() != 1) throw std::runtime_error("token array must hold exactly one id");
  return a.item<int32_t>();
}

// Takes a real snapshot and drops it; null means that the state cannot be saved.
bool target_can_snapshot() { return arch_snapshot() != nullptr; }

bool emit_text(GreedyRun& run, int32_t id) { return run.on_text(run.tokenizer.decode({id})); }

bool ngram_local_allowed(bool ngram_off, int32_t proposed, int32_t accepted) {
  if (ngram_off) return false;
  if (!DraftGovernor::instance().should_draft("ngram")) return false;
  // The first seven proposals of a run are not judged. From the eighth on, half must have been
  // accepted: 4 of 8 goes on, 3 of 8 stops. This looks at one run, while the governor asked above
  // has its own say.
  if (proposed > 7) return static_cast<double>(accepted) / proposed >= 0.5;
  return true;
}

bool greedy_ngram_plain_token(GreedyRun& run) {
  // The forward is started before the id of `cur` is read, so the next choice is already being
  // computed while this one is awaited. If `cur` proves to be an end id, the run is over and the
  // extra step does not matter.
  mx::array next = next_after(run.step(run.cur));
  eval_note(EvalReason::sampling);
  const int32_t g = token_id(run.cur);
  // Every end id the row decoder stops at, so drafting on and off end the answer alike.
  if (run.tokenizer.is_end(g)) return false;
  run.history.push_back(g);
  if (!emit_text(run, g)) return false;
  ++run.emitted;
  run.cur = next;
  return true;
}

bool greedy_ngram_emit_cur(GreedyRun& run, int32_t g) {
  return plain_step_emitting(run, g, /*append=*/false);
}

// Returns false at an end id or a refused text, which ends the run; that id does not enter the
// history.
bool ngram_emit_draft_prefix(GreedyRun& run, const std::vector<int32_t>& drafts, int32_t c) {
  for (int32_t i = 0; i < c && run.emitted < run.limit; ++i) {
    const int32_t d = drafts[static_cast<size_t>(i)];
    if (run.tokenizer.is_end(d)) return false;
    if (!emit_text(run, d)) return false;
    run.history.push_back(d);
    ++run.emitted;
  }
  return true;
}

bool ngram_apply_verify(GreedyRun& run, int32_t g, const std::vector<int32_t>& drafts,
                        GrammarWalker* walker, int32_t grammar_count, const std::string& source) {
  const int32_t k = static_cast<int32_t>(drafts.size());
  run.proposed += k;
  // Must come before the forward below, which moves the state past drafts that may turn out wrong.
  std::shared_ptr<ArchCacheSnapshot> snap = arch_snapshot();
  // Asks for logits at every position instead of the last only, as each draft is checked against
  // the row before it. It is reset straight after the forward so that plain steps are not
  // affected.
  arch_all_logits_flag() = true;
  mx::array logits = run.step(ids_array(g, drafts, drafts.size()));
  arch_all_logits_flag() = false;
  // Masked first: plain decoding never picks a row without token text, so neither may this.
  const std::vector<int32_t> target = argmax_rows(mask_unrenderable(logits));
  // k drafts give k + 1 target rows. With drafts {5, 8, 2} and targets {5, 8, 4, 6}, two drafts
  // are accepted and next_token is 4, the target's choice where they part.
  const GreedyVerifyResult v = verify_greedy(drafts, target);
  const int32_t a = v.accepted;
  run.accepted += a;
  DraftGovernor::instance().record(source, k, a);
  if (grammar_count >= 1) {
    // Counts the grammar drafts as the front of the list: with 3 of them, 2 accepted drafts give 2
    // and 5 accepted give 3.
    const int32_t ga = std::min(grammar_count, a);
    if (walker != nullptr) walker->record(grammar_count, ga);
    run.grammar_proposed += grammar_count;
    run.grammar_accepted += ga;
  }
  if (!emit_text(run, g)) return false;
  ++run.emitted;
  // With every draft confirmed the state already holds g and all drafts, so nothing is restored,
  // and the last target row supplies the next token without another forward.
  if (a == k) {
    if (!ngram_emit_draft_prefix(run, drafts, k)) return false;
    run.cur = one_id(v.next_token);
    return true;
  }
  arch_restore(snap);
  return ngram_verify_partial(run, g, a, v.next_token, drafts);
}

// Expects the state as it was before g. With g = 3, drafts {5, 8, 2}, a = 2 and t = 4, it emits 5,
// 8 and 4, then replays [3, 5, 8, 4] so that state and history agree again; `cur` becomes the
// choice after 4.
bool ngram_verify_partial(GreedyRun& run, int32_t g, int32_t a, int32_t t,
                          const std::vector<int32_t>& drafts) {
  if (!ngram_emit_draft_prefix(run, drafts, a)) return false;
  if (run.emitted < run.limit) {
    if (run.tokenizer.is_end(t)) return false;
    if (!emit_text(run, t)) return false;
    run.history.push_back(t);
    ++run.emitted;
  }
  std::vector<int32_t> replay(drafts.begin(), drafts.begin() + a);
  replay.push_back(t);
  run.cur = next_after(run.step(ids_array(g, replay, replay.size())));
  return true;
}

void ngram_greedy_log_stats(int32_t n, SteadyTime start, SteadyTime end, int64_t proposed,
                            int64_t accepted, int64_t grammar_proposed, int64_t grammar_accepted) {
  if (n <= 0) return;
  const double s = seconds(start, end);
  char buf[160];
  int len = std::snprintf(buf, sizeof(buf), "[mlx-tarvo] decode: %d tok in %.3fs = %.1f tok/s", n,
                          s, n / s);
  std::string out(buf, static_cast<size_t>(len));
  // The acceptance parts appear only when something was proposed, which also keeps the divisor
  // above zero.
  if (proposed > 0) {
    len = std::snprintf(buf, sizeof(buf), "  [ngram: %ld/%ld = %.0f%% acc]",
                        static_cast<long>(accepted), static_cast<long>(proposed),
                        static_cast<double>(accepted) * 100.0 / static_cast<double>(proposed));
    out.append(buf, static_cast<size_t>(len));
  }
  if (grammar_proposed > 0) {
    len = std::snprintf(
        buf, sizeof(buf), "  [grammar: %ld/%ld = %.0f%% acc]", static_cast<long>(grammar_accepted),
        static_cast<long>(grammar_proposed),
        static_cast<double>(grammar_accepted) * 100.0 / static_cast<double>(grammar_proposed));
    out.append(buf, static_cast<size_t>(len));
  }
  out += '\n';
  std::fputs(out.c_str(), stderr);
}

NgramSwitches ngram_switches(const ModelConfig& config) {
  NgramSwitches sw;
  sw.experts = config.num_experts >= 1;
  // With experts the loop takes only plain steps, so the walker is left out too.
  sw.grammar = grammar_draft_enabled() && !sw.experts;
  sw.ngram_off = std::getenv("QETA_NO_NGRAM") != nullptr;
  return sw;
}

bool greedy_ngram_loop(GreedyRun& run, const NgramSwitches& sw, GrammarWalker& walker) {
  // Drafts are verified against a saved state; without one every step is plain.
  const bool can_snapshot = target_can_snapshot();
  SingleHandover* handover = active_single_handover();
  while (run.emitted < run.limit) {
    if (handover != nullptr && !handover->greedy(run, sw.grammar ? &walker : nullptr)) {
      return run.emitted >= run.limit;
    }
    const int32_t r = run.limit - run.emitted;
    // A round emits g and at most k more tokens, so k stays below what is left: r = 4 allows 3
    // drafts, r = 20 allows 8.
    const int32_t kmax = std::min(r - 1, 8);
    bool drafting = false;
    if (r >= 4 && !sw.experts && can_snapshot) {
      // Only probes whether the history offers a draft. `cur` is not read yet, since that would
      // wait for it and cost the plain step its head start.
      drafting = ngram_local_allowed(sw.ngram_off, run.proposed, run.accepted) &&
                 !ngram_draft(run.history, 4, kmax, 3).empty();
      if (!drafting && sw.grammar) drafting = walker.armed();
    }
    if (!drafting) {
      if (!greedy_ngram_plain_token(run)) return false;
      continue;
    }
    const int32_t g = token_id(run.cur);
    if (run.tokenizer.is_end(g)) return false;
    run.history.push_back(g);
    const bool topup = ngram_local_allowed(sw.ngram_off, run.proposed, run.accepted);
    // The walker is fed by the text callback, which has not seen g yet, so its text is passed
    // separately.
    const std::string pending = run.tokenizer.decode({g});
    ComposedDrafts d = compose_drafts(sw.grammar ? &walker : nullptr, run.tokenizer, pending,
                                      run.history, kmax, topup);
    const bool ok = d.tokens.empty()
                        ? greedy_ngram_emit_cur(run, g)
                        : ngram_apply_verify(run, g, d.tokens, sw.grammar ? &walker : nullptr,
                                             d.grammar_count, "ngram");
    if (!ok) return false;
  }
  return true;
}

void greedy_ngram(const GenerateRequest& request, const WeightMap&, const ModelConfig& config,
                  const Tokenizer& tokenizer, const StepForward& step, mx::array prefill_logits,
                  const std::vector<int32_t>& prefilled, const OnText& on_text) {
  const NgramSwitches sw = ngram_switches(config);
  GrammarWalker walker(request.policy.tool_name);
  OnText wrapped = [&](const std::string& text) {
    walker.feed(text);
    return on_text(text);
  };
  // The run keeps references to the callback and the step, so `wrapped` has to outlive the loop.
  GreedyRun run(tokenizer, step, sw.grammar ? wrapped : on_text, request.max_tokens,
                next_after(prefill_logits), prefilled);
  const SteadyTime start = std::chrono::steady_clock::now();
  greedy_ngram_loop(run, sw, walker);
  const SteadyTime end = std::chrono::steady_clock::now();
  ngram_greedy_log_stats(run.emitted, start, end, run.proposed, run.accepted, run.grammar_proposed,
                         run.grammar_accepted);
}

// Each shallow step writes drafts into the target's state, so the snapshot is restored on success
// and on a throw alike. `x` is a copy, which leaves the caller's `cur` as it was for the
// verification.
std::vector<int32_t> selfspec_draft_tokens(mx::array x, int32_t exit_layer, int32_t k,
                                           const StepForward& step) {
  std::shared_ptr<ArchCacheSnapshot> snap = arch_snapshot();
  if (!snap) return {};
  std::vector<int32_t> drafts;
  try {
    for (int32_t i = 0; i < k; ++i) {
      arch_draft_exit_layer() = exit_layer;
      mx::array logits = step(x);
      // A forward that does not honour the hook leaves it set; the next one runs at full depth.
      arch_draft_exit_layer() = -1;
      x = next_after(logits);
      drafts.push_back(token_id(x));
    }
  } catch (...) {
    arch_draft_exit_layer() = -1;
    arch_restore(snap);
    throw;
  }
  arch_restore(snap);
  return drafts;
}

bool greedy_selfspec_loop(GreedyRun& run, int32_t exit_layer) {
  if (run.emitted >= run.limit) return true;
  SingleHandover* handover = active_single_handover();
  for (;;) {
    if (handover != nullptr && !handover->greedy(run)) return run.emitted >= run.limit;
    const int32_t g = token_id(run.cur);
    if (run.tokenizer.is_end(g)) return false;
    const int32_t r = run.limit - run.emitted;
    // With one token left only g fits, so no draft is made. Otherwise g enters the history before
    // drafting, which is why the plain step after an empty draft must not append it again.
    if (r != 1 && DraftGovernor::instance().should_draft("selfspec")) {
      run.history.push_back(g);
      std::vector<int32_t> drafts =
          selfspec_draft_tokens(run.cur, exit_layer, std::min(r - 1, 6), run.step);
      if (drafts.empty()) {
        if (!plain_step_emitting(run, g, /*append=*/false)) return false;
      } else if (!ngram_apply_verify(run, g, drafts, nullptr, 0, "selfspec")) {
        return false;
      }
    } else if (!plain_step_emitting(run, g, /*append=*/true)) {
      return false;
    }
    if (run.emitted >= run.limit) return true;
  }
}

void greedy_selfspec(const GenerateRequest& request, const WeightMap&, const ModelConfig&,
                     const Tokenizer& tokenizer, const StepForward& step, mx::array prefill_logits,
                     const std::vector<int32_t>& prefilled, const OnText& on_text) {
  const int32_t n = selfspec_exit_layer();
  GreedyRun run(tokenizer, step, on_text, request.max_tokens, next_after(prefill_logits),
                prefilled);
  const SteadyTime start = std::chrono::steady_clock::now();
  greedy_selfspec_loop(run, n);
  if (run.proposed > 0) {
    std::fprintf(stderr, "  [selfspec: %ld/%ld = %.0f%% acc]\n", static_cast<long>(run.accepted),
                 static_cast<long>(run.proposed), run.accepted * 100.0 / run.proposed);
  }
  const double s = seconds(start, std::chrono::steady_clock::now());
  if (run.emitted > 0 && s > 0) {
    std::fprintf(stderr, "[mlx-tarvo] selfspec: %d tok in %.3fs = %.1f tok/s\n", run.emitted, s,
                 run.emitted / s);
  }
}

}  // namespace spec
}  // namespace quon
