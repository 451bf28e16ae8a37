/*
 * Greedy decoding in which a second model proposes tokens and the target confirms them.
 * greedy_extdraft loads the draft model on first use, runs the prompt through it and then loops
 * over rounds, or hands the request to greedy_ngram when the pair cannot work together. In each
 * round the draft model guesses a few tokens, the target checks them, and extdraft_align brings
 * the draft model's state back in line with the accepted history. Both models share the
 * process-wide arch state, so draft work runs under DraftSeqGuard and puts back what the target
 * left there. The cached verdicts hold until extdraft_model_loaded clears them.
 */
#include "win-tarvo-server/generate/engine/draft_external.h"

#include <cstdio>

#include "win-tarvo-server/generate/draft_governor.h"
#include "win-tarvo-server/generate/speculative_sources.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/model_dir.h"
#include "win-tarvo-server/model/weight_loading.h"
#include "win-tarvo-server/sample/draft_argmax.h"

namespace quon {
namespace spec {
namespace {

// The name must equal the string that extdraft_round passes to the governor. greedy_extdraft_run
// repeats the 35% and 16 figures as its own per-request limit, so change them together.
const DraftPolicyRegistrar kExtdraft(
    {"extdraft", 0.35, 16, "second-model draft: 4B GDN rewind on miss; selfspec-tier 35%/16"});

// -1 undecided, 0 incompatible, 1 compatible.
int32_t& verdict() {
  static int32_t cached = -1;
  return cached;
}

// Whether the loaded draft may serve the loaded target: one snapshot pair is in force at a time
// and it belongs to one architecture family, so the draft must be of the target's.
int32_t& family_verdict() {
  static int32_t cached = -1;
  return cached;
}

// Needs a loaded slot, because before loading slot.config holds no real architecture;
// greedy_extdraft tests loaded first for that reason. The answer is cached, so the message is
// printed once per verdict and not once per request.
bool draft_family_matches(const ModelConfig& target) {
  if (family_verdict() >= 0) return family_verdict() == 1;
  const DraftModelSlot& slot = extdraft_slot();
  family_verdict() = slot.config.arch == target.arch ? 1 : 0;
  if (family_verdict() == 0) {
    std::fprintf(stderr,
                 "[mlx-tarvo] extdraft: disabled — draft arch=%s differs from target arch=%s; "
                 "one attention-state snapshot pair cannot serve both\n",
                 slot.config.arch.c_str(), target.arch.c_str());
  }
  return family_verdict() == 1;
}

// Copies the half-open range [from, to) of v into a one-dimensional token array; the caller keeps
// to within v.size().
mx::array ids(const std::vector<int32_t>& v, size_t from, size_t to) {
  return mx::array(v.begin() + static_cast<std::ptrdiff_t>(from), {static_cast<int32_t>(to - from)},
                   mx::int32);
}

}  // namespace

DraftModelSlot& extdraft_slot() {
  static DraftModelSlot* slot = new DraftModelSlot();
  return *slot;
}

// The draft's ids reach the target without translation, so one differing id would change the
// meaning of a proposal.
bool extdraft_vocab_compatible() {
  int32_t& cached = verdict();
  if (cached >= 0) return cached == 1;
  const std::string target = loaded_model_dir();
  const std::optional<std::string> path = extdraft_env_path();
  // This result is not cached: a missing target or path may be filled in later, and the comparison
  // then still has to run.
  if (target.empty() || !path) return false;
  try {
    const std::string draft = resolve_model_dir(*path);
    const int32_t vt = extdraft_cfg_vocab(target);
    const int32_t vd = extdraft_cfg_vocab(draft);
    // Cheap checks come first, and the tokenizer files are compared only when sizes and special
    // tokens agree. The vt > 0 test stops two absent sizes, 0 and 0, from passing as a match.
    const bool ok = vt == vd && vt > 0 &&
                    extdraft_cfg_specials(target) == extdraft_cfg_specials(draft) &&
                    extdraft_tok_json_equal(target + "/tokenizer.json", draft + "/tokenizer.json");
    cached = ok ? 1 : 0;
    if (!ok) {
      std::fprintf(stderr,
                   "[mlx-tarvo] extdraft: disabled — vocab/specials mismatch (target vocab=%d "
                   "draft vocab=%d); refusing id remap\n",
                   vt, vd);
    }
  } catch (...) {
    // A failed read counts as incompatible and is cached, so the files are not read again until
    // the next model load.
    cached = 0;
    std::fprintf(stderr, "[mlx-tarvo] extdraft: disabled — tokenizer/config unreadable\n");
  }
  return cached == 1;
}

bool extdraft_available() { return extdraft_env_path().has_value() && extdraft_vocab_compatible(); }

// Clears the verdicts but leaves the slot alone, so a draft model already in memory is kept and
// compared with the new target.
void extdraft_model_loaded() {
  verdict() = -1;
  family_verdict() = -1;
}

void extdraft_try_load() {
  DraftModelSlot& slot = extdraft_slot();
  if (slot.tried) return;
  // Set before anything can fail, so a missing path or a failed load is not attempted again by
  // later requests.
  slot.tried = true;
  const std::optional<std::string> path = extdraft_env_path();
  if (!path) return;
  const std::string dir = resolve_model_dir(*path);
  // The loaded directory must go on naming the target, since extdraft_vocab_compatible reads it as
  // such; it is put back on both the success and the failure path.
  const std::string target_dir = loaded_model_dir();
  try {
    // Everything is loaded into locals first, so an exception here leaves the slot without a
    // half-filled model.
    ModelConfig config = load_config(dir);
    WeightMap weights = load_weights(dir);
    ArchForwardFn forward = ArchRegistry::instance().get(config.arch);
    slot.config = std::move(config);
    slot.weights = std::move(weights);
    slot.forward = std::move(forward);
  } catch (...) {
    set_loaded_model_dir(target_dir);
    throw;
  }
  set_loaded_model_dir(target_dir);
  // Must precede extdraft_eval_after_load, which returns at once for a slot that is not loaded.
  slot.loaded = true;
  std::fprintf(stderr, "[mlx-tarvo] extdraft: loaded %s arch=%s tensors=%zu\n", dir.c_str(),
               slot.config.arch.c_str(), slot.weights.size());
  extdraft_eval_after_load();
}

// Evaluates the draft weights with the CPU as default device, then returns to the previous device
// and stream, also when evaluation throws; otherwise later target work would run on the CPU.
void extdraft_eval_after_load() {
  DraftModelSlot& slot = extdraft_slot();
  if (!slot.loaded) return;
  const mx::Device device = mx::default_device();
  const mx::Stream stream = mx::default_stream(device);
  mx::set_default_device(mx::Device(mx::Device::cpu));
  mx::set_default_stream(mx::default_stream(mx::Device(mx::Device::cpu)));
  try {
    preload_weights(slot.weights);
  } catch (...) {
    mx::set_default_device(device);
    mx::set_default_stream(stream);
    throw;
  }
  mx::set_default_device(device);
  mx::set_default_stream(stream);
  mx::synchronize();
  std::fprintf(stderr, "[mlx-tarvo] extdraft: cpu-eval + gpu-sync tensors=%zu\n",
               slot.weights.size());
}

// The largest uint64_t value serves as the draft model's sequence id. The destructor puts the
// previous id back even when a forward throws, and nested guards unwind correctly.
DraftSeqGuard::DraftSeqGuard() : saved_(arch_active_seq()) { arch_active_seq() = ~uint64_t{0}; }

DraftSeqGuard::~DraftSeqGuard() { arch_active_seq() = saved_; }

// One draft forward that leaves the target's sequence id and recorded hidden state as they were.
mx::array extdraft_fwd(const mx::array& tokens) {
  std::optional<mx::array> kept = arch_last_hidden();
  DraftModelSlot& slot = extdraft_slot();
  mx::array logits = [&] {
    DraftSeqGuard guard;
    mx::array l = slot.forward(tokens, slot.weights, slot.config);
    // MLX is lazy, so the evaluation is forced here, while the guard still has the draft sequence
    // active.
    mx::eval(l);
    return l;
  }();
  if (kept) arch_set_last_hidden(*kept);
  return logits;
}

std::shared_ptr<ArchCacheSnapshot> extdraft_cache_snap() {
  DraftSeqGuard guard;
  return arch_snapshot();
}

void extdraft_cache_restore(std::shared_ptr<ArchCacheSnapshot> snap) {
  DraftSeqGuard guard;
  arch_restore(std::move(snap));
}

// Runs the prompt through the draft model in chunks, so that it starts from the same tokens as the
// target. With 1000 tokens and a chunk of 512 the ranges are [0, 512) and [512, 1000). The
// target's snapshot is restored at the end and on failure.
void extdraft_prefill(const std::vector<int32_t>& tokens) {
  if (tokens.empty()) return;
  mx::synchronize();
  std::shared_ptr<ArchCacheSnapshot> target = arch_snapshot();
  // Raised so that the first chunk starts a new context instead of extending that of an earlier
  // request.
  arch_reset_flag() = true;
  const size_t chunk = static_cast<size_t>(extdraft_prefill_chunk());
  try {
    for (size_t at = 0; at < tokens.size(); at += chunk) {
      (void)extdraft_fwd(ids(tokens, at, std::min(tokens.size(), at + chunk)));
    }
  } catch (...) {
    arch_reset_flag() = false;
    arch_restore(target);
    throw;
  }
  arch_restore(target);
}

std::vector<int32_t> extdraft_draft_tokens(mx::array x, int32_t k,
                                           std::vector<std::shared_ptr<ArchCacheSnapshot>>* snaps) {
  std::vector<int32_t> drafts;
  if (k <= 0 || !extdraft_slot().loaded) return drafts;
  for (int32_t i = 0; i < k; ++i) {
    // snaps[i] is the state before input i, which lets extdraft_align rewind to any point. For k =
    // 3 the inputs are g, d0, d1 and the result is d0, d1, d2; the last draft is never fed here.
    if (snaps != nullptr) snaps->push_back(extdraft_cache_snap());
    x = argmax1(extdraft_fwd(x));
    drafts.push_back(token_id(x));
  }
  return drafts;
}

// One target step without drafts. The next token starts computing before g is emitted, so text
// output and computation overlap. The draft model is fed g as well, to keep pace with the history
// for a later drafting round.
bool extdraft_plain(GreedyRun& run, int32_t g) {
  mx::array next = argmax1(run.step(run.cur));
  mx::async_eval(next);
  if (!emit_text(run, g)) return false;
  run.history.push_back(g);
  ++run.emitted;
  run.cur = next;
  (void)extdraft_fwd(mx::array({g}, {1}, mx::int32));
  return true;
}

void extdraft_align(const std::vector<std::shared_ptr<ArchCacheSnapshot>>& snaps,
                    const std::vector<int32_t>& history, uint64_t base,
                    const std::vector<int32_t>& fed) {
  // Example: fed is 5, 7, 8 and the history from base is 5, 7, 4. Two tokens match, so c = 2,
  // snaps[2] takes back the 8, and 4 is fed. If all of fed matches, nothing is rewound and only
  // the tokens after it are fed.
  const size_t k = fed.size();
  const size_t avail = history.size() > base ? history.size() - base : 0;
  size_t c = 0;
  while (c < std::min(k, avail) && fed[c] == history[base + c]) ++c;
  if (c < k) extdraft_cache_restore(snaps[c]);
  if (history.size() > base + c) (void)extdraft_fwd(ids(history, base + c, history.size()));
}

bool extdraft_round(GreedyRun& run, int32_t g, int32_t k) {
  if (k > 0 && DraftGovernor::instance().should_draft("extdraft") && target_can_snapshot()) {
    std::vector<std::shared_ptr<ArchCacheSnapshot>> snaps;
    std::vector<int32_t> drafts = extdraft_draft_tokens(run.cur, k, &snaps);
    // Must come before g is pushed, because extdraft_plain pushes it itself; it also guarantees
    // that drafts.end() - 1 below is valid.
    if (drafts.empty()) return extdraft_plain(run, g);
    const uint64_t base = run.history.size();
    run.history.push_back(g);
    std::vector<int32_t> fed{g};
    fed.insert(fed.end(), drafts.begin(), drafts.end() - 1);
    const bool r = ngram_apply_verify(run, g, drafts, nullptr, 0, "extdraft");
    // A false result ends the decode loop, so the draft state is not needed again.
    if (r) extdraft_align(snaps, run.history, base, fed);
    return r;
  }
  return extdraft_plain(run, g);
}

void greedy_extdraft_run(const GenerateRequest& request, const WeightMap&, const ModelConfig&,
                         const Tokenizer& tokenizer, const StepForward& step,
                         mx::array prefill_logits, const std::vector<int32_t>& prefilled,
                         const OnText& on_text) {
  mx::array cur = argmax1(prefill_logits);
  mx::async_eval(cur);
  GreedyRun run(tokenizer, step, on_text, request.max_tokens, cur, prefilled);
  const auto start = std::chrono::steady_clock::now();
  while (run.emitted < run.limit) {
    // With 16 proposals, 5 accepted (31%) stops drafting and 6 (37.5%) continues. Plain steps
    // propose nothing, so once off it stays off for this request. The -1 leaves room for g: with 4
    // tokens left, 3 are drafted.
    const int32_t k = run.proposed > 15 && static_cast<double>(run.accepted) / run.proposed < 0.35
                          ? 0
                          : std::min(run.limit - run.emitted - 1, 6);
    const int32_t g = token_id(run.cur);
    if (tokenizer.is_end(g)) break;
    if (!extdraft_round(run, g, k)) break;
  }
  if (run.proposed > 0) {
    std::fprintf(stderr, "  [extdraft: %ld/%ld = %.0f%% acc]\n", static_cast<long>(run.accepted),
                 static_cast<long>(run.proposed), 100.0 * run.accepted / run.proposed);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (run.emitted > 0 && s > 0) {
    std::fprintf(stderr, "[mlx-tarvo] extdraft: %d tok in %.3fs = %.1f tok/s\n", run.emitted, s,
                 run.emitted / s);
  }
}

void greedy_extdraft(const GenerateRequest& request, const WeightMap& weights,
                     const ModelConfig& config, const Tokenizer& tokenizer, const StepForward& step,
                     mx::array prefill_logits, const std::vector<int32_t>& prefilled,
                     const OnText& on_text) {
  extdraft_try_load();
  if (extdraft_slot().loaded && draft_family_matches(config)) {
    extdraft_prefill(prefilled);
    greedy_extdraft_run(request, weights, config, tokenizer, step, std::move(prefill_logits),
                        prefilled, on_text);
    return;
  }
  greedy_ngram(request, weights, config, tokenizer, step, std::move(prefill_logits), prefilled,
               on_text);
}

}  // namespace spec
}  // namespace quon
