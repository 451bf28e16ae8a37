// Quantisation plan authoring.
#include "win-tarvo-server/model/quant_plan.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

namespace quon {

namespace {

// Turns tensor names and shapes into a plan of bit widths and writes that plan as TOML. A name
// gives a role, the role and layer give a tier, and the tier gives the starting width. The mixed
// planner then lowers widths until the estimate meets the target, while the uniform planner uses
// one width for all but critical tensors. Roles, tiers and bits are vectors parallel to the tensor
// list, so they must keep its length and order until build_plan merges them into sorted rules.
bool has(const std::string& name, const char* text) { return name.find(text) != std::string::npos; }

bool ends(const std::string& name, const char* text) {
  const size_t n = std::strlen(text);
  return name.size() >= n && name.compare(name.size() - n, n, text) == 0;
}

const char* codec_of(int32_t bits) {
  switch (bits) {
    case 4:
      return "int4";
    case 8:
      return "int8";
    case 2:
      return "int2";
    // Every width other than 2, 4 and 8 is named f16, including the 16 given to critical tensors.
    default:
      return "f16";
  }
}

// Tensor names come from checkpoint files: a quote or a line break must not end the string and
// start keys or tables of its own, so such characters are escaped as TOML basic strings want.
std::string quoted(const std::string& v) {
  std::string out = "\"";
  // As unsigned values, UTF-8 bytes from 0x80 up take the last branch and pass through unchanged;
  // as negative chars they would be caught by the control-character test.
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

// The first match wins, so the order of the tests is part of the rules. "input_layernorm.bias" is
// a bias although it contains "norm", and a q_norm inside self_attn is a norm. Experts and gates
// must come before the plain ".mlp." test, which would also match them. "mlp.gate_proj" is no
// router gate, because a dot or the end of the name must follow "gate".
TensorRole classify_role(const std::string& n) {
  if (ends(n, ".bias")) return TensorRole::bias;
  if (has(n, "norm")) return TensorRole::norm;
  if (has(n, "embed_tokens")) return TensorRole::embedding;
  if (has(n, "lm_head")) return TensorRole::lm_head;
  if (has(n, "visual.") || has(n, "vision_") || has(n, ".vision.")) return TensorRole::vision;
  if (has(n, ".mlp.switch_mlp.") || has(n, ".experts.")) return TensorRole::routed_expert;
  if (has(n, ".mlp.gate.") || ends(n, ".mlp.gate")) return TensorRole::router_gate;
  if (has(n, ".self_attn.")) return TensorRole::attention;
  if (has(n, ".mlp.")) return TensorRole::dense_mlp;
  return TensorRole::other;
}

int32_t layer_of(const std::string& name) {
  const size_t at = name.find("layers.");
  if (at == std::string::npos) return -1;
  // The 7 skips "layers."; strtol then stops at the first non-digit, so "layers.12.mlp" gives 12.
  // With no digits it gives 0, and the tensor is treated as part of the first layer.
  return static_cast<int32_t>(std::strtol(name.c_str() + at + 7, nullptr, 10));
}

SensitivityTier sensitivity_tier(const QTensorInfo& t, TensorRole role, int32_t num_layers) {
  switch (role) {
    case TensorRole::router_gate:
    case TensorRole::norm:
    case TensorRole::bias:
      return SensitivityTier::critical;
    case TensorRole::embedding:
    case TensorRole::lm_head:
    case TensorRole::vision:
      return SensitivityTier::sensitive;
    default:
      break;
  }
  const int32_t layer = layer_of(t.name);
  // Without the num_layers > 0 guard, a count of 0 would make the last layer -1, which is what
  // layer_of returns for names without a layer. With 10 layers, layers 0 and 9 are sensitive.
  if (layer == 0 || (num_layers > 0 && layer == num_layers - 1) || has(t.name, "down_proj")) {
    return SensitivityTier::sensitive;
  }
  return SensitivityTier::standard;
}

const char* role_name(TensorRole role) {
  static const char* kNames[] = {"norm",      "bias",        "embedding",
                                 "lm_head",   "router_gate", "routed_expert",
                                 "attention", "dense_mlp",   "vision"};
  const int32_t v = static_cast<int32_t>(role);
  // The table is indexed by the enum's numeric value, so its order must follow TensorRole; 9 and
  // values outside the enum become "other".
  return (v >= 0 && v <= 8) ? kNames[v] : "other";
}

const char* tier_name(SensitivityTier tier) {
  switch (tier) {
    case SensitivityTier::sensitive:
      return "sensitive";
    case SensitivityTier::critical:
      return "critical";
    default:
      return "standard";
  }
}

double estimate_effective_bpw(const std::vector<QTensorInfo>& tensors,
                              const std::vector<int32_t>& bits) {
  double w = 0, b = 0;
  for (size_t i = 0; i < tensors.size(); ++i) {
    const double rows = static_cast<double>(tensors[i].rows);
    const double n = rows * static_cast<double>(tensors[i].cols);
    w += n;
    // Widths below 16 cost an extra 32 bits per row. A 2x8 tensor at 4 bits takes 16 * 4 + 2 * 32
    // = 128 bits, or 8 bits per weight, twice its nominal width.
    b += bits[i] > 15 ? n * 16 : n * bits[i] + rows * 32;
  }
  // An empty list or one with no weights gives 0 instead of a division by zero.
  return w > 0 ? b / w : 0.0;
}

namespace qauthor {
QuantPlan build_plan(const std::vector<QTensorInfo>& tensors, const std::vector<TensorRole>& roles,
                     const std::vector<SensitivityTier>& tiers, const std::vector<int32_t>& bits,
                     double target_bpw) {
  QuantPlan p;
  p.target_bpw = target_bpw;
  p.effective_bpw = estimate_effective_bpw(tensors, bits);
  p.fits = target_bpw >= p.effective_bpw;
  p.rules.reserve(tensors.size());
  for (size_t i = 0; i < tensors.size(); ++i) {
    p.rules.push_back(QuantRule{tensors[i].name, bits[i], codec_of(bits[i]), role_name(roles[i]),
                                tier_name(tiers[i])});
  }
  // Sorting by name makes the plan independent of the input order. It must come after the loop,
  // which pairs the vectors by index.
  std::sort(p.rules.begin(), p.rules.end(),
            [](const QuantRule& a, const QuantRule& b) { return a.tensor < b.tensor; });
  return p;
}
}  // namespace qauthor

namespace {
void classify_all(const std::vector<QTensorInfo>& tensors, int32_t num_layers,
                  std::vector<TensorRole>& roles, std::vector<SensitivityTier>& tiers) {
  roles.resize(tensors.size());
  tiers.resize(tensors.size());
  for (size_t i = 0; i < tensors.size(); ++i) {
    roles[i] = classify_role(tensors[i].name);
    // The tier depends on the role set just above.
    tiers[i] = sensitivity_tier(tensors[i], roles[i], num_layers);
  }
}
}  // namespace

QuantPlan author_mixed_plan(const std::vector<QTensorInfo>& tensors, int32_t num_layers,
                            double target_bpw) {
  std::vector<TensorRole> roles;
  std::vector<SensitivityTier> tiers;
  classify_all(tensors, num_layers, roles, tiers);
  std::vector<int32_t> bits(tensors.size());
  for (size_t i = 0; i < tensors.size(); ++i) {
    bits[i] = tiers[i] == SensitivityTier::critical    ? 16
              : tiers[i] == SensitivityTier::sensitive ? 8
                                                       : 4;
  }
  std::vector<size_t> order(tensors.size());
  std::iota(order.begin(), order.end(), 0);
  // Large tensors come first because lowering them saves the most, so fewer tensors lose
  // precision. Equal sizes go by name, which keeps the choice independent of input order.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const int64_t na = tensors[a].rows * tensors[a].cols, nb = tensors[b].rows * tensors[b].cols;
    if (na != nb) return na > nb;
    return tensors[a].name < tensors[b].name;
  });
  for (size_t i : order) {
    // The target is tested before each change, so lowering stops at the first tensor that brings
    // the estimate down to it.
    if (target_bpw >= estimate_effective_bpw(tensors, bits)) break;
    // Routed experts stay at 4 bits even when the target is then missed.
    if (tiers[i] == SensitivityTier::standard && bits[i] == 4 &&
        roles[i] != TensorRole::routed_expert) {
      bits[i] = 2;
    }
  }
  // Sensitive tensors are touched just when the first pass was not enough. Critical ones stay at
  // 16, so an unreachable target ends with fits false.
  for (size_t i : order) {
    if (target_bpw >= estimate_effective_bpw(tensors, bits)) break;
    if (tiers[i] == SensitivityTier::sensitive && bits[i] == 8) bits[i] = 4;
  }
  return qauthor::build_plan(tensors, roles, tiers, bits, target_bpw);
}

QuantPlan author_uniform_plan(const std::vector<QTensorInfo>& tensors, int32_t num_layers,
                              int32_t width) {
  std::vector<TensorRole> roles;
  std::vector<SensitivityTier> tiers;
  classify_all(tensors, num_layers, roles, tiers);
  std::vector<int32_t> bits(tensors.size());
  for (size_t i = 0; i < tensors.size(); ++i) {
    bits[i] = tiers[i] == SensitivityTier::critical ? 16 : width;
  }
  // The 0.0 is a placeholder: the plan has no outside target, so its own estimate becomes the
  // target and it fits by definition.
  QuantPlan p = qauthor::build_plan(tensors, roles, tiers, bits, 0.0);
  p.target_bpw = p.effective_bpw;
  p.fits = true;
  return p;
}

bool quant_author_mixed_enabled() {
  const char* v = std::getenv("QETA_QUANT_AUTHOR_MIXED");
  // Anything but empty or exactly "0" switches it on, so "00" and "false" do too.
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

QuantPlan author_plan_select(const std::vector<QTensorInfo>& tensors, int32_t num_layers,
                             double target_bpw) {
  const char* v = std::getenv("QETA_QUANT_AUTHOR_MIXED");
  // This condition has to stay the same as in quant_author_mixed_enabled, or the two would
  // disagree on which planner runs.
  if (v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0) {
    return author_mixed_plan(tensors, num_layers, target_bpw);
  }
  // The lower bounds are inclusive: 2.99 gives 2 bits, 3.0 gives 4, 5.99 gives 4 and 6.0 gives 8.
  // The target serves just to pick the width; the resulting plan reports its own estimate as
  // target.
  const int32_t width = target_bpw < 3.0 ? 2 : target_bpw < 6.0 ? 4 : 8;
  return author_uniform_plan(tensors, num_layers, width);
}

std::string plan_to_toml(const QuantPlan& plan) {
  char buf[64];
  std::string s = "# mlx-tarvo quant plan \u2014 authored by quant-author (PLAN12 12.12)\n";
  // The plan-wide keys must precede the first [[rule]], since TOML assigns keys after a table
  // header to that table.
  std::snprintf(buf, sizeof buf, "target_bpw = %.4f\n", plan.target_bpw);
  s += buf;
  std::snprintf(buf, sizeof buf, "effective_bpw = %.4f\n", plan.effective_bpw);
  s += buf;
  s += plan.fits ? "fits = true\n" : "fits = false\n";
  for (const QuantRule& r : plan.rules) {
    s += "\n[[rule]]\n";
    s += "tensor = " + quoted(r.tensor) + "\n";
    s += "bits = " + std::to_string(r.bits) + "\n";
    s += "codec = " + quoted(r.codec) + "\n";
    s += "role = " + quoted(r.role) + "\n";
    s += "tier = " + quoted(r.tier) + "\n";
  }
  return s;
}

}  // namespace quon
