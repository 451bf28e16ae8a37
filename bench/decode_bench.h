// Pieces the decode benchmarks share: a timed prefill and greedy decode over a forward, our model
// loaded as a server loads it and run through its registered forward, and llama.cpp's side on the
// synthetic Llama that matches it (loading it, warming it up and timing a greedy decode).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "bench/llama_peer.h"
#include "bench/op_profile.h"
#include "bench/synthetic_llama.h"
#include "bench/synthetic_qwen35.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"
#include "win-tarvo-server/sample/sampler.h"

namespace bench {

// Tokens per second of `forward` (which evaluates its logits) over `ids` from the state as it
// is; with a profile its wall time is added there.
template <typename Forward>
double timed_prefill(const Forward& forward, const std::vector<int32_t>& ids, OpProfile* profile) {
  const auto t0 = Clock::now();
  mx::array logits = forward(ids);
  const int64_t ns = ns_since(t0);
  if (profile) profile->add_forward_wall(ns);
  return static_cast<double>(ids.size()) / (static_cast<double>(ns) * 1e-9);
}

// Tokens per second of `steps` greedy steps of `forward` from the state as it is, the server's
// sampler choosing each next token; with a profile the forwards' and the sampling's wall times
// are added there, and the sampling's ops are marked as such.
template <typename Forward>
double timed_decode(const Forward& forward, int32_t first, int steps, OpProfile* profile) {
  int32_t tok = first;
  const auto t0 = Clock::now();
  for (int i = 0; i < steps; ++i) {
    const auto f0 = Clock::now();
    mx::array logits = forward({tok});
    if (profile) {
      profile->add_forward_wall(ns_since(f0));
      profile->set_sampling(true);
    }
    const auto s0 = Clock::now();
    tok = quon::sample_token(logits, 1, 0.0f, 1.0f, 0.0f);
    if (profile) {
      profile->add_sampling_wall(ns_since(s0));
      profile->set_sampling(false);
    }
  }
  return steps / seconds_since(t0);
}

// A checkpoint loaded as a model load does (its weights paged in first with `preload`), the
// family's check of the weights, then its registered forward.
struct RegisteredModel {
  quon::ModelConfig cfg;
  quon::WeightMap w;
  const quon::ArchForwardFn* fn = nullptr;
  OpProfile* profile = nullptr;  // where the timed runs add their wall times, when set

  void load(const std::string& dir, bool preload) {
    cfg = quon::load_config(dir);
    w = quon::load_weights(dir);
    if (preload) quon::preload_weights(w);
    quon::arch_check_weights(cfg.arch, w, cfg);
    fn = &quon::ArchRegistry::instance().get(cfg.arch);
  }
  mx::array forward(const std::vector<int32_t>& ids) {
    const mx::array tokens(ids, {static_cast<int>(ids.size())}, mx::int32);
    mx::array logits = (*fn)(tokens, w, cfg);
    logits.eval();
    return logits;
  }
  void reset() { quon::arch_reset_flag() = true; }
  // Tokens per second of a prefill from an empty state.
  double prefill(const std::vector<int32_t>& ids) {
    reset();
    return timed_prefill([this](const std::vector<int32_t>& t) { return forward(t); }, ids,
                         profile);
  }
  // Greedy steps from the state as it is.
  double decode(int32_t first, int steps) {
    return timed_decode([this](const std::vector<int32_t>& t) { return forward(t); }, first, steps,
                        profile);
  }
};

// The synthetic Q4_0 Llama of `shape`, written once under `base` beside the other peer models,
// loaded into llama.cpp from `lib_dir` with a short-run context of `short_ctx` positions.
// `bytes` gets the weight bytes a decoded token reads (all but an untied head's table).
// `cpu_variant` and `rows`, `row_ctx` are LlamaPeer's.
inline std::unique_ptr<LlamaPeer> open_llama_peer(const char* lib_dir, const LlamaShape& shape,
                                                  const std::string& base, int short_ctx,
                                                  double& bytes,
                                                  const std::string& cpu_variant = "", int rows = 0,
                                                  int row_ctx = 0) {
  char name[96];
  std::snprintf(name, sizeof name, "/llama_h%d_l%d_ffn%d_v%d%s", shape.hidden, shape.layers,
                shape.inter, shape.vocab, shape.tied ? "_tied" : "");
  const SyntheticModel files = ensure_synthetic_llama(shape, base + name, /*with_ours=*/false);
  auto peer = std::make_unique<LlamaPeer>(lib_dir, files.gguf, short_ctx, 64, 512, cpu_variant,
                                          rows, row_ctx);
  bytes = static_cast<double>(peer->model_bytes());
  if (!shape.tied) {
    bytes -= static_cast<double>(packed_q4_bytes(uint64_t(shape.vocab), uint64_t(shape.hidden)));
  }
  std::printf("llama.cpp: node-llama-cpp 3.21.1 prebuilt CPU libraries, backend %s\n",
              peer->backend().c_str());
  return peer;
}

// The peer's pool set to `threads` and a prefill of `prompt` with a few decode steps after it
// (llama.cpp's first decode steps after its first batch are slow); the pool sleeps after.
inline void warm_peer(LlamaPeer& peer, int threads, const std::vector<int32_t>& prompt) {
  using Ctx = LlamaPeer::Ctx;
  peer.set_threads(threads);
  peer.truncate(Ctx::short_run, 0);
  peer.feed(Ctx::short_run, prompt);
  peer.decode(Ctx::short_run, 1, 8);
  peer.truncate(Ctx::short_run, 0);
  peer.pause();
}

// Tokens per second of `steps` greedy steps after `prompt` in the emptied short-run context,
// which is emptied again after.
inline double peer_decode_rate(LlamaPeer& peer, const std::vector<int32_t>& prompt, int steps) {
  using Ctx = LlamaPeer::Ctx;
  peer.truncate(Ctx::short_run, 0);
  peer.feed(Ctx::short_run, prompt);
  const auto t0 = Clock::now();
  peer.decode(Ctx::short_run, 2, steps);
  const double rate = steps / seconds_since(t0);
  peer.truncate(Ctx::short_run, 0);
  return rate;
}

}  // namespace bench
