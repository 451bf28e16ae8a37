// Expert slabs of the hybrid mixture-of-experts layers and the process-wide expert cache.
#include "win-tarvo-server/arch/qwen35moe/expert_slabs.h"

#include <cstdio>
#include <stdexcept>

#include "win-tarvo-server/arch/qwen35moe/expert_pilot.h"
#include "win-tarvo-server/stream/prepare_weights.h"
#include "win-tarvo-server/stream/ram_budget.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon::qwen35moe {

// Serves single experts' tensors out of a loaded weight map and joins a batch's experts into one
// array per suffix. expert_cache publishes the map's address and hands out the one cache;
// cached_slab_stacks resolves through it, and load_one_expert, the cache's loader, reads the map
// back through this pointer. The map must therefore be published before a load and stay alive
// until forget_expert_weights has run.
std::atomic<const WeightMap*> g_expert_weights{nullptr};

namespace {

constexpr const char* kProjections[] = {"gate_proj", "up_proj", "down_proj"};

const mx::Device kCpu(mx::Device::cpu, 0);

// Set once the cache exists, so a load can empty it without building it.
std::atomic<ExpertCache*> g_cache{nullptr};

// The map is let go of before the server frees or moves it, and at every model load (a load
// outside the server's model thread, as the benchmarks do, replaces the map too).
const bool kForgetAtRelease = [] {
  add_weights_release_hook(&forget_expert_weights);
  add_model_load_hook(&forget_expert_weights);
  return true;
}();

}  // namespace

std::string expert_prefix(int32_t layer) {
  return "language_model.model.layers." + std::to_string(layer) + ".mlp.switch_mlp.";
}

std::string expert_tag(int32_t expert) {
  // Room for ".e", five digits and the terminator, so 99999 is the largest id written whole.
  char tag[8];
  std::snprintf(tag, sizeof tag, ".e%03d", expert);
  return tag;
}

std::vector<std::string> expert_suffixes(const WeightMap& weights, const std::string& prefix) {
  std::vector<std::string> out;
  out.reserve(9);
  for (const char* projection : kProjections) {
    const std::string name(projection);
    out.push_back(name + ".weight");
    // Listed without a lookup, unlike the biases, so a layer lacking scales fails in
    // load_one_expert rather than being shortened here.
    out.push_back(name + ".scales");
    const std::string biases = name + ".biases";
    if (weights.count(prefix + biases) != 0 || weights.count(prefix + biases + ".e000") != 0) {
      out.push_back(biases);
    }
  }
  return out;
}

mx::array load_one_expert(int32_t layer, const std::string& suffix, int32_t expert) {
  const WeightMap* weights = g_expert_weights.load(std::memory_order_acquire);
  const std::string name = expert_prefix(layer) + suffix;
  if (weights == nullptr) throw std::runtime_error("weight missing: " + name);
  if (auto own = weights->find(name + expert_tag(expert)); own != weights->end()) {
    return mx::contiguous(own->second, false, kCpu);
  }
  if (auto stack = weights->find(name); stack != weights->end()) {
    return mx::leading_slice(stack->second, expert, kCpu);
  }
  throw std::runtime_error("weight missing: " + name);
}

int32_t expert_cache_capacity(const RamBudgetPlan* plan, const MoeStreamConfig& stream) {
  // A plan replaces the stream setting even when its cap is 0: plan 0 with stream cap 8 gives 1,
  // not 8.
  const int32_t cap = plan != nullptr ? plan->ecap : stream.expert_cap;
  return cap <= 0 ? 1 : cap;
}

ExpertCache& expert_cache(const WeightMap& weights) {
  // Stored on every call, so the cache, built only once, loads from the latest map.
  g_expert_weights.store(&weights, std::memory_order_release);
  static ExpertCache cache(expert_cache_capacity(applied_ram_budget(), moe_stream_config()),
                           &load_one_expert);
  g_cache.store(&cache, std::memory_order_release);
  return cache;
}

std::vector<mx::array> cached_slab_stacks(const WeightMap& weights, int32_t layer,
                                          const std::vector<int32_t>& experts,
                                          const std::vector<std::string>& suffixes,
                                          const mx::Device& device) {
  // The outer index is the suffix and the inner one the expert: experts {1, 3} with six suffixes
  // and 4 by 2 weight slabs give six arrays, the weight ones shaped [2, 4, 2].
  const std::vector<std::vector<mx::array>> slabs =
      expert_cache(weights).resolve(layer, experts, suffixes);
  std::vector<mx::array> out;
  out.reserve(slabs.size());
  for (const std::vector<mx::array>& per_suffix : slabs) {
    out.push_back(mx::stack(per_suffix, 0, device));
  }
  return out;
}

void forget_expert_weights() {
  // Cleared before the drain: a hint starting later finds null, and the drain waits for those that
  // already hold the pointer. In the reverse order a hint could pick up the old map after the
  // wait.
  g_expert_weights.store(nullptr, std::memory_order_release);
  drain_expert_pilot();
  if (ExpertCache* cache = g_cache.load(std::memory_order_acquire)) cache->clear();
}

}  // namespace quon::qwen35moe
