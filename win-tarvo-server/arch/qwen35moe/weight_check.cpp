// Load-time checks of the expert blocks: router, stacked packed experts, shared expert.
#include "win-tarvo-server/arch/qwen35moe/weight_check.h"

#include <stdexcept>
#include <string>

#include "win-tarvo-server/arch/qwen35/weight_check.h"
#include "win-tarvo-server/arch/weight_check.h"

namespace quon::qwen35moe {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

std::string shape_text(const mx::Shape& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// The rows of a projection: of its low-rank pair, or of its weight.
int rows_of(const WeightMap& w, const std::string& base) {
  // The low-rank pair is tried first, so a projection stored only as a pair still yields its row
  // count. With neither tensor present the load fails here.
  if (auto it = w.find(base + ".lr_a"); it != w.end()) return it->second.shape(0);
  auto it = w.find(base + ".weight");
  if (it == w.end()) fail("checkpoint lacks tensor " + base + ".weight");
  return it->second.shape(0);
}

// The products read the stacks whole, packed, one entry per expert.
void check_stacks(const WeightMap& w, const std::string& stem, int experts) {
  for (const char* p : {"gate_proj", "up_proj", "down_proj"}) {
    const std::string base = stem + p;
    if (!w.contains(base + ".weight")) {
      // The per-expert layout is recognised by its first entry alone, so the error can explain the
      // layout instead of reporting a missing tensor.
      if (w.contains(base + ".weight.e000")) {
        fail("expert stack " + base + ".weight is stored one tensor per expert (" + base +
             ".weight.e000, ...); expert layers are served from stacked experts only");
      }
      fail("checkpoint lacks tensor " + base + ".weight");
    }
    if (!w.contains(base + ".scales")) {
      fail("expert stack " + base + ".weight " + shape_text(w.at(base + ".weight").shape()) +
           " is not quantised (the checkpoint lacks " + base +
           ".scales); expert layers are served from packed experts only");
    }
    for (const char* suffix : {".weight", ".scales", ".biases"}) {
      auto it = w.find(base + suffix);
      if (it == w.end()) continue;  // biases are optional
      const mx::array& a = it->second;
      // The rank is tested first because the reads after it need three axes. With 64 experts a
      // stack [64, 128, 8] passes, while [32, 128, 8] and a flat [64, 8] fail.
      if (a.ndim() != 3 || a.shape(0) != experts || a.shape(1) <= 0 || a.shape(2) <= 0) {
        fail("tensor " + base + suffix + " has shape " + shape_text(a.shape()) +
             " where the configuration gives a stack of " + std::to_string(experts) +
             " packed experts");
      }
    }
  }
}

// The layer prefix comes without a trailing dot. Counts are checked before tensors, and the first
// fault throws, so later ones go unreported.
void check_block(const WeightMap& w, const std::string& layer, const ModelConfig& c) {
  const int E = c.num_experts, k = c.num_experts_per_tok, H = c.hidden_size;
  // With 8 experts, choosing 8 per token passes and 9 fails.
  if (E < 1 || k < 1 || k > E) {
    fail("config.json: num_experts_per_tok (" + std::to_string(k) +
         ") must be between 1 and the expert count (" + std::to_string(E) + ")");
  }
  const std::string m = layer + ".mlp.";
  arch_detail::check_linear(w, m + "gate", E, H);
  check_stacks(w, m + "switch_mlp.", E);
  const std::string s = m + "shared_expert.";
  // The shared expert's width is read from gate_proj, not from the configuration, and the other
  // two projections must agree with it: 512 rows here ask for 512 rows in up_proj and 512 inputs
  // in down_proj.
  const int width = rows_of(w, s + "gate_proj");
  arch_detail::check_linear(w, s + "gate_proj", width, H);
  arch_detail::check_linear(w, s + "up_proj", width, H);
  arch_detail::check_linear(w, s + "down_proj", H, width);
  arch_detail::check_linear(w, m + "shared_expert_gate", 1, H);
}

}  // namespace

void check_weights(const WeightMap& weights, const ModelConfig& config) {
  qwen35::check_hybrid_weights(weights, config, &check_block);
}

}  // namespace quon::qwen35moe
