// The Qwen 3 mixture-of-experts forward, its layers, the sparse expert block and the streamed
// form of the expert tensors.
#include "win-tarvo-server/arch/qwen3moe.h"

#include <cstdio>
#include <stdexcept>

#include "win-tarvo-server/arch/layers.h"
#include "win-tarvo-server/arch/quant_shape.h"
#include "win-tarvo-server/arch/qwen3_layers.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/stream/moe/moe_routing.h"
#include "win-tarvo-server/stream/ram_budget.h"
#include "win-tarvo-server/train/lora.h"

namespace quon::qwen3moe {

// Runs the mixture-of-experts forward and its sparse block, with the expert tensors either
// resident or streamed. For each layer moe_mlp routes the tokens, optionally has stream_experts
// load just the routed experts, and lets moe_gather compute and mix their outputs. Streaming
// renumbers the experts: the stacks hold the batch's distinct experts, and local_inds replaces
// expert ids with positions in them. The attention cache, the expert cache and the weight map its
// loader reads are process-wide state, and expert_cache must have been given a map before
// load_one_expert can run.
std::vector<mx::array> k_caches;
std::vector<mx::array> v_caches;
int32_t cache_len = 0;
// A raw pointer, because the loader is called with just layer, suffix and expert. The map must
// stay alive as long as experts may still be loaded from it.
const WeightMap* g_expert_weights = nullptr;

namespace {

arch_detail::KvCache cache() { return {k_caches, v_caches, cache_len}; }

// Bits and group of a packed tensor read against an input of `width` features. A zero-length
// feature axis anywhere would make the shape rule divide by zero, so it is refused first.
QuantShape quant_shape_of(int64_t width, const mx::array& w, const mx::array& scales,
                          const std::string& name) {
  if (w.ndim() == 0 || scales.ndim() == 0) {
    throw std::out_of_range(name + ": packed weight and scales need a feature axis");
  }
  if (width <= 0 || w.shape(-1) <= 0 || scales.shape(-1) <= 0) {
    throw std::runtime_error(name + ": empty feature axis (input " + std::to_string(width) +
                             ", packed words " + std::to_string(w.shape(-1)) + ", scales " +
                             std::to_string(scales.shape(-1)) + ")");
  }
  // The shape rule knows no tensor names, so its error is rethrown with the name in front, as a
  // runtime_error like the empty-axis case.
  try {
    return infer_quant_shape(width, w.shape(-1), scales.shape(-1));
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(name + ": " + e.what());
  }
}

// Refuses a rank-zero input; a width of zero passes here and is refused by quant_shape_of.
int64_t feature_width(const mx::array& x) {
  if (x.ndim() == 0) throw std::out_of_range("qwen3moe: the block input has no feature axis");
  return x.shape(-1);
}

}  // namespace

// --- family functions -------------------------------------------------------------------------

mx::array qlinear(const mx::array& x, const WeightMap& weights, const std::string& name,
                  const ModelConfig& config) {
  return arch_detail::qwen3_linear(x, weights, name, config);
}

mx::array embed_tokens(const WeightMap& weights, const mx::array& tokens,
                       const ModelConfig& config) {
  // Both lookups come before the shared embedding so that an unpacked table fails here, with the
  // missing tensor's name in the error.
  arch_detail::need(weights, "model.embed_tokens.weight");
  arch_detail::need(weights, "model.embed_tokens.scales");
  return arch_detail::embed_tokens(weights, tokens, config);
}

mx::array rms_norm(const mx::array& x, const mx::array& weight) {
  return arch_detail::qwen3_rms_norm(x, weight);
}

void reset_cache(int n_layers) { arch_detail::reset_cache(cache(), n_layers); }

mx::array attention(const mx::array& x, const WeightMap& weights, int layer,
                    const ModelConfig& config) {
  return arch_detail::qwen3_attention(x, weights, layer, config, cache(), "qwen3moe");
}

mx::array forward_output(const mx::array& h, const WeightMap& weights, const ModelConfig& config,
                         int32_t n_tokens) {
  return arch_detail::qwen3_output(h, weights, config, n_tokens, cache_len);
}

mx::array forward(const mx::array& tokens, const WeightMap& weights, const ModelConfig& config) {
  // The cache lists are rebuilt on the flag alone, so a caller sets it before the first token of a
  // new sequence.
  if (arch_reset_flag()) reset_cache(config.num_hidden_layers);
  const int32_t n_tokens = tokens.shape(0);
  mx::array h = arch_detail::qwen3_layers(embed_tokens(weights, tokens, config), weights, config,
                                          n_tokens, &attention, &moe_mlp, nullptr);
  return forward_output(h, weights, config, n_tokens);
}

// --- the expert block -------------------------------------------------------------------------

std::string moe_prefix(const WeightMap& weights, int32_t layer) {
  const std::string base = arch_detail::layer_prefix(layer);
  // The router's weight alone decides. A layer with neither router also gets "mlp." and fails
  // later, when the named tensor is looked up.
  if (arch_detail::find(weights, base + "block_sparse_moe.gate.weight") != nullptr) {
    return base + "block_sparse_moe.";
  }
  return base + "mlp.";
}

MoeRoute moe_route(const mx::array& x, const WeightMap& weights, int32_t layer,
                   const ModelConfig& config) {
  const std::string name = moe_prefix(weights, layer) + "gate";
  std::optional<mx::array> biases;
  if (const mx::array* b = arch_detail::find(weights, name + ".biases")) biases = *b;
  const mx::array& w = arch_detail::need(weights, name + ".weight");
  const mx::array& scales = arch_detail::need(weights, name + ".scales");
  // The format is read from the shapes: 64 features against 8 packed 32-bit words and 1 scale per
  // row give 4 bits in groups of 64.
  const QuantShape qs = quant_shape_of(feature_width(x), w, scales, name);
  mx::array logits =
      mx::quantized_matmul(x, w, scales, biases, true, qs.group_size, qs.bits, config.quant_mode);
  // The adapter acts before the softmax, so it can change which experts are chosen and not just
  // their weights.
  if (LoRAState* state = lora_active(); state != nullptr && state->has(name)) {
    logits = mx::add(logits, lora_delta_for(x, state, name));
  }
  const mx::array probs = mx::softmax(logits, -1, false);
  // argsort is ascending, so the negation puts the likeliest expert first: (0.1, 0.4, 0.3, 0.2)
  // gives 1, 2, 3, 0.
  const mx::array order = mx::argsort(mx::negative(probs), -1);
  const int32_t rows = x.shape(0);
  const int32_t k = config.num_experts_per_tok;
  // The weights get the whole order, not the k-column slice, because the denominator may span more
  // experts than are used: with k = 2 and a width of 3, 0.4 becomes 0.4 / 0.9.
  MoeRoute route{mx::slice(order, {0, 0}, {rows, k}),
                 moe_topk_weights(probs, order, k, moe_denom_k()), rows, k};
  return route;
}

// Applies the routed experts' gate, up and down projections to each row and sums their outputs by
// routing weight. The lambdas hide whether a tensor comes from the streamed stacks, keyed by bare
// suffix, or from the weight map, keyed by full name.
mx::array moe_gather(const mx::array& x, const WeightMap& weights, int32_t layer,
                     const ModelConfig& config, const MoeRoute& route,
                     const std::optional<StreamedExperts>& streamed) {
  const std::string base = moe_prefix(weights, layer) + "switch_mlp.";
  // The indices must match the stacks they select from: positions for streamed stacks, expert ids
  // for resident ones.
  const mx::array& idx = streamed ? streamed->local_inds : route.inds;
  mx::Shape xshape = x.shape();
  // [N, H] becomes [N, 1, 1, H], so each row is a one-row matrix whose batch axes broadcast
  // against the [N, k] indices.
  xshape.insert(xshape.end() - (xshape.empty() ? 0 : 1), {1, 1});
  const mx::array xe = mx::reshape(x, xshape);
  const LoRAState* lora = lora_active();
  auto lookup = [&](const std::string& suffix) -> const mx::array* {
    if (streamed) {
      auto it = streamed->stacked.find(suffix);
      return it == streamed->stacked.end() ? nullptr : &it->second;
    }
    return arch_detail::find(weights, base + suffix);
  };
  auto required = [&](const std::string& suffix) -> const mx::array& {
    if (streamed) return streamed->stacked.at(suffix);
    return arch_detail::need(weights, base + suffix);
  };
  auto operands = [&](int64_t width, const std::string& p, QuantShape& qs) {
    std::optional<mx::array> biases;
    if (const mx::array* b = lookup(p + ".biases")) biases = *b;
    const mx::array& w = required(p + ".weight");
    const mx::array& s = required(p + ".scales");
    qs = quant_shape_of(width, w, s, base + p);
    return mx::QuantizedWeights{w, s, biases};
  };
  auto project = [&](const mx::array& in, int64_t width, const std::string& p) {
    QuantShape qs;
    const mx::QuantizedWeights q = operands(width, p, qs);
    mx::array y = mx::gather_qmm(in, q.w, q.scales, q.biases, std::nullopt, idx, true,
                                 qs.group_size, qs.bits, config.quant_mode, false);
    if (lora == nullptr) return y;
    // Adapters are keyed by the real expert, so they take route.inds even when idx holds stack
    // positions.
    return mx::add(y, lora_expert_delta(in, lora, base + p, route.inds));
  };
  const int64_t hidden = feature_width(x);
  // Without adapters the gate and up products of one format are one node: in a decode step
  // their experts share one pass over the threads.
  QuantShape gq, uq;
  // Both formats must be known before choosing between the joint product and two separate ones.
  const mx::QuantizedWeights gw = operands(hidden, "gate_proj", gq);
  const mx::QuantizedWeights uw = operands(hidden, "up_proj", uq);
  std::optional<mx::array> gate, up;
  if (lora == nullptr && gq.bits == uq.bits && gq.group_size == uq.group_size) {
    std::vector<mx::array> gu = mx::gather_qmm_group(xe, {gw, uw}, std::nullopt, idx, gq.group_size,
                                                     gq.bits, config.quant_mode);
    gate = gu[0];
    up = gu[1];
  } else {
    gate = project(xe, hidden, "gate_proj");
    up = project(xe, hidden, "up_proj");
  }
  // One node for silu(gate) * up, with the bits of the three ops.
  const mx::array act = mx::silu_gate(*gate, *up);
  // The product is [N, k, 1, H]; the squeeze drops the one-row axis that the reshape of x added.
  const mx::array down = mx::squeeze(project(act, act.shape(-1), "down_proj"), -2);
  // The extra last axis spreads each expert's weight over its H outputs; summing axis 1 then
  // leaves [N, H].
  const mx::array w = mx::reshape(route.scores, {route.rows, route.top_k, 1});
  return mx::sum(mx::multiply(w, down), 1, false);
}

mx::array moe_mlp(const mx::array& x, const WeightMap& weights, int32_t layer,
                  const ModelConfig& config) {
  const MoeRoute route = moe_route(x, weights, layer, config);
  std::optional<StreamedExperts> streamed;
  // Routing has to come first, since its ids say which experts to load. Without streaming the
  // optional stays empty and moe_gather reads the resident stacks.
  if (moe_stream_config().stream) streamed = stream_experts(weights, layer, route.inds, config);
  return moe_gather(x, weights, layer, config, route, streamed);
}

// --- streamed experts -------------------------------------------------------------------------

namespace {
// Stays null until expert_cache first runs, so clearing before then does not create the cache and
// thereby fix its capacity.
ExpertCache* g_cache = nullptr;
}  // namespace

// The order matters: stream_experts matches the cache's results to these names by index.
std::vector<std::string> expert_suffixes(const WeightMap& weights, const std::string& base) {
  std::vector<std::string> out;
  for (const char* p : {"gate_proj", "up_proj", "down_proj"}) {
    const std::string stem(p);
    out.push_back(stem + ".weight");
    out.push_back(stem + ".scales");
    if (arch_detail::find(weights, base + stem + ".biases") != nullptr) {
      out.push_back(stem + ".biases");
    }
  }
  return out;
}

ExpertCache& expert_cache(const WeightMap& weights) {
  // Set on every call, outside the one-time initialiser, so that misses after a model change read
  // the new map.
  g_expert_weights = &weights;
  // The capacity is settled here once; a budget plan applied later does not resize the cache.
  static ExpertCache cache = [] {
    const RamBudgetPlan* plan = applied_ram_budget();
    const int32_t cap = plan != nullptr ? plan->ecap : moe_stream_config().expert_cap;
    std::fprintf(stderr, "[expert-cache] %d experts per layer (%s)\n", cap <= 0 ? 1 : cap,
                 plan != nullptr ? "applied RAM budget plan" : "QETA_MOE_ECAP or default");
    return ExpertCache(cap, &load_one_expert);
  }();
  g_cache = &cache;
  return cache;
}

void clear_expert_cache() {
  if (g_cache != nullptr) g_cache->clear();
}

mx::array load_one_expert(int32_t layer, const std::string& suffix, int32_t expert) {
  if (g_expert_weights == nullptr) {
    throw std::logic_error("qwen3moe: expert loader called before any weight map was given");
  }
  const WeightMap& weights = *g_expert_weights;
  const std::string name = moe_prefix(weights, layer) + "switch_mlp." + suffix;
  mx::array slice = mx::leading_slice(arch_detail::need(weights, name), expert);
  // Evaluated now so that the cache keeps the expert's data and not a pending read of the whole
  // stack.
  slice.eval();
  return slice;
}

StreamedExperts stream_experts(const WeightMap& weights, int32_t layer, const mx::array& inds,
                               const ModelConfig& config) {
  const std::string base = moe_prefix(weights, layer) + "switch_mlp.";
  // As int32, an id too large for the type turns negative and fails the range check below.
  mx::array ids = mx::astype(inds, mx::int32);
  ids.eval();
  // The ids may be a slice of a wider order array whose rows are not adjacent in memory, so they
  // are packed before the linear read through a raw pointer.
  mx::array flat = mx::contiguous(mx::reshape(ids, {-1}));
  flat.eval();
  const int32_t* p = flat.data<int32_t>();
  const std::vector<int32_t> routed(p, p + flat.size());
  const int32_t experts = config.num_experts;
  // Checked before any load, because the ids also index the table below, which has one entry per
  // expert.
  for (int32_t id : routed) {
    if (id < 0 || id >= experts) {
      throw std::runtime_error("qwen3moe: layer " + std::to_string(layer) + " routed expert id " +
                               std::to_string(id) + ", but the model has " +
                               std::to_string(experts) + " experts");
    }
  }
  const ExpertBatch batch = expert_batch_union(routed);
  const std::vector<std::string> suffixes = expert_suffixes(weights, base);
  const auto slices = expert_cache(weights).resolve(layer, batch.ids, suffixes);
  // The placeholder is replaced once the position table is built.
  StreamedExperts out{mx::array(0), {}};
  for (size_t s = 0; s < suffixes.size(); ++s) {
    // Stacking on a new leading axis makes an expert's place in batch.ids its index in every
    // stack.
    out.stacked.emplace(suffixes[s], mx::stack(slices[s], 0));
  }
  // Maps id to position: for routed ids 5, 2, 5, 9 entries 2, 5 and 9 hold 0, 1 and 2. Other
  // entries stay 0 and are not looked up, since ids contains routed experts only.
  std::vector<int32_t> table(static_cast<size_t>(experts), 0);
  for (const auto& [id, pos] : batch.index) table[static_cast<size_t>(id)] = pos;
  out.local_inds = mx::take(mx::array(table, {experts}, mx::int32), ids, 0);
  return out;
}

}  // namespace quon::qwen3moe
