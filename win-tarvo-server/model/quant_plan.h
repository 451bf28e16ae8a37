// Per-tensor quantisation plans: tensors classified by name into roles and sensitivity tiers,
// bit widths chosen towards a bits-per-weight target, and the plan written as TOML text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quon {

// Describes the input, the classifications and the result of plan authoring. Tensors with a name
// and a shape go in; an author function classifies them, chooses a width for each and returns a
// QuantPlan, which plan_to_toml turns into text. Functions taking several vectors match them by
// index, so those must be equally long.
struct QTensorInfo {
  std::string name;
  int64_t rows = 0;
  int64_t cols = 0;
};

// The values index the name table in role_name, so a new or moved role needs the same change
// there.
enum class TensorRole : int32_t {
  norm = 0,
  bias = 1,
  embedding = 2,
  lm_head = 3,
  router_gate = 4,
  routed_expert = 5,
  attention = 6,
  dense_mlp = 7,
  vision = 8,
  other = 9,
};

enum class SensitivityTier : int32_t { standard = 0, sensitive = 1, critical = 2 };

struct QuantRule {
  std::string tensor;
  int32_t bits = 0;
  std::string codec;
  std::string role;
  std::string tier;
};

struct QuantPlan {
  std::vector<QuantRule> rules;
  double target_bpw = 0;
  // Estimated average storage bits per weight, including the per-row cost of widths below 16.
  double effective_bpw = 0;
  // True when target_bpw is at least effective_bpw.
  bool fits = false;
};

TensorRole classify_role(const std::string& name);
int32_t layer_of(const std::string& name);
SensitivityTier sensitivity_tier(const QTensorInfo& tensor, TensorRole role, int32_t num_layers);
const char* role_name(TensorRole role);
const char* tier_name(SensitivityTier tier);
double estimate_effective_bpw(const std::vector<QTensorInfo>& tensors,
                              const std::vector<int32_t>& bits);

namespace qauthor {
QuantPlan build_plan(const std::vector<QTensorInfo>& tensors, const std::vector<TensorRole>& roles,
                     const std::vector<SensitivityTier>& tiers, const std::vector<int32_t>& bits,
                     double target_bpw);
}  // namespace qauthor

QuantPlan author_mixed_plan(const std::vector<QTensorInfo>& tensors, int32_t num_layers,
                            double target_bpw);
// Critical tensors get 16 bits whatever width is passed.
QuantPlan author_uniform_plan(const std::vector<QTensorInfo>& tensors, int32_t num_layers,
                              int32_t bits);
bool quant_author_mixed_enabled();
QuantPlan author_plan_select(const std::vector<QTensorInfo>& tensors, int32_t num_layers,
                             double target_bpw);
std::string plan_to_toml(const QuantPlan& plan);

}  // namespace quon
