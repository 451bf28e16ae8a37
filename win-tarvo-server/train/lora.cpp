// The thread-local adapter slot, the low-rank deltas, adapter targets and fresh adapters.
#include "win-tarvo-server/train/lora.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace quon {

// Keeps a model's low-rank adapters and computes what they add to a layer's output.
// LoRAState::init picks modules from target_keys that the weight map holds, sizes their factors
// with lora_proj_dims and creates them; the two delta functions later multiply an input through a
// module's pair. The delta functions take the set as an argument and do not look at the active
// slot, so a caller passes lora_active() or a set of its own. Both slots are per thread and hold
// plain pointers: the owner must keep the object alive until it sets the slot to null.
thread_local LoRAState* g_lora_active = nullptr;
thread_local std::unordered_set<std::string>* g_lora_reads = nullptr;

bool LoRAState::has(const std::string& name) const {
  return lora_a.find(name) != lora_a.end() && lora_b.find(name) != lora_b.end();
}

// The order comes from targets, not from the maps, whose iteration order is unspecified, so entry
// i here belongs to entry i of trainable_names. A target without both factors makes at() throw.
std::vector<mx::array> LoRAState::trainable_arrays() const {
  std::vector<mx::array> out;
  out.reserve(2 * targets.size());
  for (const std::string& t : targets) {
    out.push_back(lora_a.at(t));
    out.push_back(lora_b.at(t));
  }
  return out;
}

std::vector<std::string> LoRAState::trainable_names() const {
  std::vector<std::string> out;
  out.reserve(2 * targets.size());
  for (const std::string& t : targets) {
    out.push_back(t + ".lora_a");
    out.push_back(t + ".lora_b");
  }
  return out;
}

LoRAState* lora_active() { return g_lora_active; }
void lora_set_active(LoRAState* state) { g_lora_active = state; }
void lora_record_reads(std::unordered_set<std::string>* into) { g_lora_reads = into; }

namespace {

mx::array scaled(const mx::array& u, const LoRAState& s) {
  const float scale = s.alpha / static_cast<float>(s.rank);
  // The factor takes u's type so that the product is not promoted; alpha 16 with rank 8 multiplies
  // by 2.
  return mx::multiply(u, mx::array(scale, u.dtype()));
}

// True when `packed` 32-bit words per row hold `width` values at a bit width the quantised
// products support.
bool bits_fit(int64_t packed, int64_t width) {
  // For example 128 words hold 4096 bits: a width of 1024 fits at 4 bits, while 1536 does not
  // divide them and is refused.
  if (packed <= 0 || width <= 0 || (32 * packed) % width != 0) return false;
  const int64_t b = 32 * packed / width;
  // Seven bits is the gap: 224 words for 1024 values divide evenly but are still refused.
  return (b >= 1 && b <= 6) || b == 8;
}

// The group size of `packed` words and `groups` scales per row: the first bit width (1 to 8) at
// which the row splits into groups of 32, 64 or 128 values, as the forwards read such shapes;
// 0 when none does.
int64_t group_from_shapes(int64_t packed, int64_t groups) {
  if (packed <= 0 || groups <= 0) return 0;
  // For 96 words and 16 scales the groups come to 192 at 1 bit, 96 at 2 and 64 at 3, so 64 is
  // returned. A later width that also fits is not considered.
  for (int64_t b : {1, 2, 3, 4, 5, 6, 8}) {
    if ((32 * packed) % b != 0 || (32 * packed / b) % groups != 0) continue;
    const int64_t g = 32 * packed / b / groups;
    if (g == 32 || g == 64 || g == 128) return g;
  }
  return 0;
}

// The adapter's A factor takes rows of the layer's input width; anything else would fail deep in
// the product, far from the layer at fault.
void check_input_width(const mx::array& x, const mx::array& a, const std::string& name) {
  if (x.ndim() == 0 || a.ndim() < 2 || x.shape(-1) == a.shape(-2)) return;
  throw std::runtime_error("LoRA: the adapter of " + name + " takes inputs of width " +
                           std::to_string(a.shape(-2)) + " but the layer's input has width " +
                           std::to_string(x.shape(-1)));
}

}  // namespace

mx::array lora_delta_for(const mx::array& x, const LoRAState* state, const std::string& name) {
  // A scalar zero of x's own type broadcasts in the caller's sum without changing its shape or
  // type.
  if (state == nullptr) return mx::array(0.0f, x.dtype());
  auto a = state->lora_a.find(name);
  auto b = state->lora_b.find(name);
  if (a == state->lora_a.end() || b == state->lora_b.end()) return mx::array(0.0f, x.dtype());
  if (g_lora_reads != nullptr) g_lora_reads->insert(name);
  check_input_width(x, a->second, name);
  const mx::array t = mx::matmul(x, a->second);
  return scaled(mx::matmul(t, b->second), *state);
}

mx::array lora_expert_delta(const mx::array& x, const LoRAState* state, const std::string& name,
                            const mx::array& idx) {
  if (state == nullptr) return mx::array(0.0f, x.dtype());
  auto a = state->lora_a.find(name);
  auto b = state->lora_b.find(name);
  if (a == state->lora_a.end() || b == state->lora_b.end()) return mx::array(0.0f, x.dtype());
  if (g_lora_reads != nullptr) g_lora_reads->insert(name);
  check_input_width(x, a->second, name);
  const mx::array xa = mx::astype(x, a->second.dtype());
  // Without left indices the inputs pair up by broadcasting: a batch shape of ... x 1 against idx
  // of ... x k gives one row per routed expert. The second product then matches each of these k
  // rows with the B of the same expert and does not expand again.
  const mx::array t = mx::gather_mm(xa, a->second, std::nullopt, idx, false);
  return scaled(mx::gather_mm(t, b->second, std::nullopt, idx, false), *state);
}

// Lists names by layout only and does not check that the model has them: dense and
// mixture-of-experts names appear side by side, and init drops those without a weight. An ordinary
// attention layer yields 11 names, or 14 with experts.
std::vector<std::string> LoRAState::target_keys(const ModelConfig& config, bool include_experts) {
  const bool nested = config.arch.find("Qwen3_5") != std::string::npos ||
                      config.arch.find("Qwen3_8") != std::string::npos;
  const std::string prefix = nested ? "language_model.model.layers." : "model.layers.";
  static const char* const kLinearAttn[] = {".linear_attn.in_proj_qkv", ".linear_attn.out_proj"};
  static const char* const kSelfAttn[] = {".self_attn.q_proj", ".self_attn.k_proj",
                                          ".self_attn.v_proj", ".self_attn.o_proj"};
  static const char* const kMlp[] = {".mlp.gate_proj",
                                     ".mlp.up_proj",
                                     ".mlp.down_proj",
                                     ".mlp.gate",
                                     ".mlp.shared_expert.gate_proj",
                                     ".mlp.shared_expert.up_proj",
                                     ".mlp.shared_expert.down_proj"};
  static const char* const kExperts[] = {".mlp.switch_mlp.gate_proj", ".mlp.switch_mlp.up_proj",
                                         ".mlp.switch_mlp.down_proj"};
  std::vector<std::string> out;
  for (int i = 0; i < config.num_hidden_layers; ++i) {
    const std::string p = prefix + std::to_string(i);
    if (config.layer_type(i) == "linear_attention") {
      for (const char* s : kLinearAttn) out.push_back(p + s);
    } else {
      for (const char* s : kSelfAttn) out.push_back(p + s);
    }
    for (const char* s : kMlp) out.push_back(p + s);
    if (include_experts) {
      for (const char* s : kExperts) out.push_back(p + s);
    }
  }
  return out;
}

std::pair<int32_t, int32_t> lora_proj_dims(const WeightMap& weights, const ModelConfig& config,
                                           const std::string& name) {
  auto w = weights.find(name + ".weight");
  if (w == weights.end()) throw std::runtime_error("LoRA init: missing weight for " + name);
  // Packing shortens only the last axis, so the output width can be read directly even from a
  // quantised weight. Counting axes from the end also skips the expert axis.
  const int32_t out_dim = static_cast<int32_t>(w->second.shape(-2));
  auto s = weights.find(name + ".scales");
  if (s == weights.end()) return {static_cast<int32_t>(w->second.shape(-1)), out_dim};
  const int64_t packed = w->second.shape(-1);
  const int64_t groups = s->second.shape(-1);
  int64_t group = config.quant_group_size;
  if (auto spec = config.quant_tensors.find(name); spec != config.quant_tensors.end()) {
    group = spec->second.group_size;
  } else if (!bits_fit(packed, group * groups)) {
    // Checkpoints mix widths from tensor to tensor without listing them all: one whose words do
    // not fit the configured group at any bit width takes its width from its shapes alone.
    group = group_from_shapes(packed, groups);
  }
  const int64_t in_dim = group * groups;
  // A group of 0, meaning that no layout matched, ends up here too. The upper bound protects the
  // narrowing to int32 below.
  if (in_dim <= 0 || in_dim > INT32_MAX) {
    throw std::runtime_error("LoRA init: bad unpacked in_dim for " + name);
  }
  return {static_cast<int32_t>(in_dim), out_dim};
}

void LoRAState::init(const WeightMap& weights, const ModelConfig& config, int32_t r, float a,
                     bool include_experts) {
  rank = r;
  alpha = a;
  targets.clear();
  lora_a.clear();
  lora_b.clear();
  for (const std::string& name : target_keys(config, include_experts)) {
    auto w = weights.find(name + ".weight");
    if (w == weights.end()) continue;
    const auto [in_dim, out_dim] = lora_proj_dims(weights, config, name);
    mx::Shape a_shape{in_dim, rank};
    mx::Shape b_shape{rank, out_dim};
    if (w->second.ndim() == 3) {
      const int32_t e = static_cast<int32_t>(w->second.shape(0));
      a_shape = {e, in_dim, rank};
      b_shape = {e, rank, out_dim};
    }
    targets.push_back(name);
    // The spread shrinks with the input width: 512 inputs give a deviation of 0.0625. A must be
    // random because B starts at zero; with both at zero neither factor would receive a gradient.
    const float std_dev = std::sqrt(2.0f / static_cast<float>(in_dim));
    lora_a.insert_or_assign(name, mx::multiply(mx::random::normal(a_shape), mx::array(std_dev)));
    lora_b.insert_or_assign(name, mx::zeros(b_shape, mx::float32));
  }
}

}  // namespace quon
