// Gathered quantised products over the routed experts, the expert-sorted row plan, and the
// per-slot formulation of the same block.
#include "win-tarvo-server/arch/qwen35moe/experts.h"

#include <array>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <utility>

#include "win-tarvo-server/arch/qwen35/qlinear.h"
#include "win-tarvo-server/arch/qwen35moe/calib_stats.h"
#include "win-tarvo-server/arch/qwen35moe/cpu_defaults.h"
#include "win-tarvo-server/backend/host_compute.h"

namespace quon::qwen35moe {

namespace {

// The answer of host_only_compute() is taken on the first call and kept for the life of the
// process.
bool calib_cpu() {
  static const bool on = host_only_compute();
  return on;
}

// Turns the width of the input, the packed width of a weight row and the number of scales per row
// into (group size, bits), in that order. The std::invalid_argument of infer_group_bits is
// rethrown as std::runtime_error with the tensor's name in front, so the message tells which
// projection has shapes that do not fit.
std::pair<int32_t, int32_t> group_bits(const std::string& name, int64_t K, int64_t P, int64_t G) {
  try {
    return qwen35::infer_group_bits(K, P, G);
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error(name + ": " + e.what());
  }
}

// Where one call's expert tensors come from: the streamed stacks, or the weight map.
class ExpertTensors {
 public:
  // Keeps references to the weight map and the optional, so both must outlive this object; the
  // stem is a copy of its own.
  ExpertTensors(const WeightMap& weights, std::string stem,
                const std::optional<StreamedExperts>& streamed)
      : weights_(weights), stem_(std::move(stem)), streamed_(streamed) {}

  // Streamed stacks are keyed by the bare suffix ("down_proj.scales"), the weight map by stem plus
  // suffix. Once streamed experts are given, the weight map is not asked at all.
  bool has(const std::string& suffix) const {
    if (streamed_) return streamed_->stacked_weights.contains(suffix);
    return weights_.contains(stem_ + suffix);
  }

  // The reference points into the map it was found in. A missing key throws std::out_of_range for
  // streamed stacks but std::runtime_error for the weight map, and callers can tell the two apart
  // by that.
  const mx::array& get(const std::string& suffix) const {
    if (streamed_) {
      const auto& stacked = streamed_->stacked_weights;
      auto it = stacked.find(suffix);
      if (it == stacked.end()) {
        std::fprintf(stderr,
                     "[moe-gather] CRASH: suffix=%s missing from StreamedExperts (have %zu keys)\n",
                     suffix.c_str(), stacked.size());
        throw std::out_of_range("streamed expert suffix missing");
      }
      return it->second;
    }
    auto it = weights_.find(stem_ + suffix);
    if (it == weights_.end()) throw std::runtime_error("weight missing: " + stem_ + suffix);
    return it->second;
  }

  // The gathered product of one projection; out [..., 1, W] before any squeeze.
  mx::array product(const mx::array& rows, const std::string& name, const MoeSortPlan& plan,
                    const ModelConfig& config) const {
    // Biases are optional here: without the tensor the product gets an empty optional, whereas a
    // missing weight or scales tensor throws.
    std::optional<mx::array> biases;
    if (has(name + ".biases")) biases = get(name + ".biases");
    const mx::array& w = get(name + ".weight");
    const mx::array& scales = get(name + ".scales");
    // Worked out anew for each projection from the width of its own input (H for gate and up, the
    // inner width for down), so the three may be packed differently.
    const auto [group, bits] =
        group_bits(stem_ + name, rows.shape(-1), w.shape(-1), scales.shape(-1));
    // No left indices are given, so the batch axes of rows broadcast against the expert ids:
    // unsorted [N, 1] against [N, k] gives [N, k, 1, W], sorted [N·k] against [N·k] gives [N·k, 1,
    // W]. plan.sorted must be true only for ascending ids, since the product relies on it.
    return mx::gather_qmm(rows, w, scales, biases, std::nullopt, plan.experts, true, group, bits,
                          config.quant_mode, plan.sorted);
  }

 private:
  const WeightMap& weights_;
  std::string stem_;
  const std::optional<StreamedExperts>& streamed_;
};

mx::array gather_block(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                       const ModelConfig& config, const MoeRoute& route,
                       const std::optional<StreamedExperts>& streamed, int32_t layer) {
  const ExpertTensors experts(weights, prefix + ".switch_mlp.", streamed);
  const mx::array xe = mx::expand_dims(mx::expand_dims(x, -2), -2);
  const int32_t N = route.tokens, k = route.top_k;
  // Streamed stacks hold their experts at local positions, so the products must be indexed by
  // local ids; global ids would pick the wrong rows.
  const MoeSortPlan plan =
      moe_sort_plan(xe, streamed ? streamed->local_indices : route.indices, N, k);
  const mx::array gate = mx::squeeze(experts.product(plan.rows, "gate_proj", plan, config), -2);
  const mx::array up = mx::squeeze(experts.product(plan.rows, "up_proj", plan, config), -2);
  const mx::array act = mx::multiply(mx::multiply(gate, mx::sigmoid(gate)), up);
  // The activations already stand one per (token, slot) pair in the plan's order, so the same plan
  // serves again once the one-row matrix axis is put back.
  const mx::array out = experts.product(mx::expand_dims(act, -2), "down_proj", plan, config);
  const mx::array y = moe_unsort(out, plan, N, k);
  // Statistics see the global ids, and every expert's output before its router weight.
  reap_record(layer, config.num_hidden_layers, route.indices, route.weights, y);
  hope_record(layer, config.num_hidden_layers, config.num_experts, route.indices, route.weights, y);
  // Weights of shape [N, k, 1] scale whole expert outputs, and the sum over the slot axis leaves
  // [N, H].
  return mx::sum(mx::multiply(mx::reshape(route.weights, {N, k, 1}), y), 1, false);
}

}  // namespace

mx::array moe_gather(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                     const ModelConfig& config, const MoeRoute& route,
                     const std::optional<StreamedExperts>& streamed, int32_t layer) {
  if (calib_cpu()) {
    // Lives until gather_block has returned, so the whole block is built while it exists.
    detail::CpuDefaults cpu;
    return gather_block(x, weights, prefix, config, route, streamed, layer);
  }
  return gather_block(x, weights, prefix, config, route, streamed, layer);
}

MoeSortPlan moe_sort_plan(const mx::array& x, const mx::array& expert_ids, int32_t n, int32_t k) {
  MoeSortPlan plan;
  // 21 tokens with k = 3 make 63 pairs and stay unsorted; 32 tokens with k = 2 make 64 and are
  // sorted.
  if (n * k <= 63) {
    plan.rows = x;
    plan.experts = expert_ids;
    return plan;
  }
  const mx::array flat = mx::flatten(expert_ids);
  // With k = 2 and flat ids 5, 1, 3, 1, order is 1, 3, 2, 0 and its argsort, the inverse, is 3, 0,
  // 2, 1: pair 0 (id 5) ends up at sorted position 3. Equal ids may come in either order, because
  // the inverse is taken from this very order.
  const mx::array order = mx::argsort(flat);
  const mx::array inverse = mx::argsort(order);
  // Pairs are flattened token by token, so pair p belongs to token p / k. The divisor takes the
  // type of order, which keeps the result an integer index.
  const mx::array tok = mx::floor_divide(order, mx::array(k, order.dtype()));
  plan.rows = mx::take(mx::reshape(x, {n, 1, x.shape(-1)}), tok, 0);
  plan.experts = mx::take(flat, order, 0);
  plan.inverse_order = inverse;
  plan.sorted = true;
  return plan;
}

mx::array moe_unsort(const mx::array& y, const MoeSortPlan& plan, int32_t n, int32_t k) {
  if (!plan.sorted) return mx::squeeze(y, -2);
  // Entry p of inverse_order is the sorted position of pair p, so the take puts the outputs back
  // in token order; the reshape then splits the pairs and drops the one-row axis.
  return mx::reshape(mx::take(y, *plan.inverse_order, 0), {n, k, y.shape(-1)});
}

mx::array moe_switch(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                     const ModelConfig& config, const MoeRoute& route) {
  const std::string stem = prefix + ".switch_mlp";
  // The order matters: below, 0 to 2 are gate, 3 to 5 up and 6 to 8 down, each as weight, scales,
  // biases.
  static const std::array<const char*, 9> kNames = {
      ".gate_proj.weight", ".gate_proj.scales", ".gate_proj.biases",
      ".up_proj.weight",   ".up_proj.scales",   ".up_proj.biases",
      ".down_proj.weight", ".down_proj.scales", ".down_proj.biases"};
  std::vector<mx::array> t;
  for (const char* name : kNames) {
    auto it = weights.find(stem + name);
    if (it == weights.end()) throw std::runtime_error("weight missing: " + stem + name);
    t.push_back(it->second);
  }
  // The up products use this result too, so up_proj has to be packed like gate_proj; down_proj
  // gets its own.
  const auto [gs, bits] =
      group_bits(stem + ".gate_proj", x.shape(-1), t[0].shape(-1), t[1].shape(-1));
  const int32_t N = route.tokens, k = route.top_k;
  const int32_t H = x.shape(-1);
  mx::array out = mx::zeros_like(x);
  const std::string& mode = config.quant_mode;
  for (int32_t j = 0; j < k; ++j) {
    const mx::array ids = mx::squeeze(mx::slice(route.indices, {0, j}, {N, j + 1}), -1);
    // Keeps its last axis, [N, 1], so that it broadcasts over the output width.
    const mx::array wj = mx::slice(route.weights, {0, j}, {N, j + 1});
    std::vector<mx::array> e;
    // Picks along the expert axis, giving token n its own copy of the weights of its j-th expert
    // as batch entry n.
    for (const mx::array& a : t) e.push_back(mx::take(a, ids, 0));
    const mx::array xr = mx::reshape(x, {N, 1, H});
    const mx::array g =
        mx::squeeze(mx::quantized_matmul(xr, e[0], e[1], e[2], true, gs, bits, mode), 1);
    const mx::array u =
        mx::squeeze(mx::quantized_matmul(xr, e[3], e[4], e[5], true, gs, bits, mode), 1);
    const mx::array a = mx::multiply(mx::multiply(g, mx::sigmoid(g)), u);
    const int32_t I = a.shape(-1);
    const auto [gs2, bits2] =
        group_bits(stem + ".down_proj", a.shape(-1), e[6].shape(-1), e[7].shape(-1));
    const mx::array d = mx::squeeze(
        mx::quantized_matmul(mx::reshape(a, {N, 1, I}), e[6], e[7], e[8], true, gs2, bits2, mode),
        1);
    out = out + mx::multiply(d, wj);
  }
  return out;
}

}  // namespace quon::qwen35moe
