/*
 * Collects timings from two observers and turns them into a per-step table. While installed, the
 * evaluator reports each node's kernel time and each evaluation's totals to the profile object,
 * and the thread pool reports parallel sections to a free function that adds to file-wide totals.
 * The caller supplies the wall times of forward and sampling steps, and print() derives by
 * subtraction what no observer measures directly. The order is install, run the steps while adding
 * their wall times, then print; uninstalling keeps the totals, but the next install clears them.
 */
#include "bench/op_profile.h"

#include <algorithm>
#include <cstring>

#include "tensor/thread_pool.h"

namespace bench {

namespace {

struct SectionTotals {
  int64_t sections = 0, wall_ns = 0, wake_ns = 0, imbalance_ns = 0;
};
// File-wide because the section observer is a plain function with no object to write to. Every
// OpProfile therefore shares these totals.
SectionTotals g_sections;

// Splits a section's wall time around its longest chunk. With a wall of 100 ns and four chunks
// summing to 240 ns, the longest 80, wake-up gets 100 - 80 = 20 and imbalance 80 - 240 / 4 = 20. A
// section without chunks skips the division.
void on_section(const tensor::SectionTimes& t) {
  ++g_sections.sections;
  g_sections.wall_ns += t.wall_ns;
  g_sections.wake_ns += t.wall_ns - t.longest_chunk_ns;
  if (t.chunks > 0) g_sections.imbalance_ns += t.longest_chunk_ns - t.chunk_ns_sum / t.chunks;
}

// Maps a primitive's name to its table row: first the map, then the elementwise list, and "other"
// for a name in neither. The results are string literals, so the pointers stay valid for the whole
// run.
const char* kind_of(const char* name) {
  static const std::map<std::string, const char*> kinds = {
      {"QuantizedMatmul", "quantised products"},
      {"GatherQmm", "quantised products"},
      {"Matmul", "dense products"},
      {"AddMM", "dense products"},
      {"GatherMM", "dense products"},
      {"ScaledDotProductAttention", "attention"},
      {"Softmax", "attention"},
      {"RMSNorm", "norms"},
      {"LayerNorm", "norms"},
      {"AddRMSNorm", "norms"},
      {"RoPE", "rope"},
      {"GatedDeltaCpu", "gated-delta recurrence"},
      {"Convolution", "convolution"},
      {"Concatenate", "KV-cache append"},
      {"Dequantize", "embedding lookup"},
      {"TakeRows", "embedding lookup"},
      {"Gather", "embedding lookup"},
      {"GatherAxis", "embedding lookup"},
      {"Copy", "copies and views"},
      {"Contiguous", "copies and views"},
      {"Reshape", "copies and views"},
      {"Transpose", "copies and views"},
      {"Slice", "copies and views"},
      {"Broadcast", "copies and views"},
      {"AsStrided", "copies and views"},
      {"Repeat", "copies and views"},
      {"Split", "copies and views"},
      {"Load", "weight views"},
      {"Lazy", "weight views"},
  };
  static const char* const elementwise[] = {
      "Add",      "Subtract", "Multiply",  "Divide",       "Maximum",  "Minimum", "Power",
      "Negative", "Square",   "Abs",       "Sqrt",         "Rsqrt",    "Exp",     "Log",
      "Sigmoid",  "Tanh",     "Erf",       "AsType",       "Select",   "Equal",   "Less",
      "Greater",  "NotEqual", "LessEqual", "GreaterEqual", "SiluGate", "Fused"};
  auto it = kinds.find(name);
  if (it != kinds.end()) return it->second;
  for (const char* e : elementwise) {
    if (std::strcmp(e, name) == 0) return "elementwise";
  }
  return "other";
}

}  // namespace

// The evaluator holds a raw pointer to this object, which must be withdrawn before the object goes
// away.
OpProfile::~OpProfile() { uninstall(); }

// Assigning a fresh profile clears totals and flags alike, including the sampling flag. The
// temporary has installed_ false, so its destructor leaves the observers alone.
void OpProfile::install() {
  *this = OpProfile();
  g_sections = {};
  tensor::set_eval_observer(this);
  tensor::set_section_observer(&on_section);
  installed_ = true;
}

void OpProfile::uninstall() {
  // Without this check, destroying a profile that was never installed would remove the observers
  // of another one.
  if (!installed_) return;
  tensor::set_eval_observer(nullptr);
  tensor::set_section_observer(nullptr);
  installed_ = false;
}

void OpProfile::node(const char* name, const std::vector<tensor::array>&,
                     const std::vector<tensor::array>&, int64_t kernel_ns) {
  // Sampling changes only the kind. The per-primitive rows, kernel_ns_ and nodes_ take in sampling
  // nodes too, which print() has to allow for.
  const char* kind = sampling_ ? "sampling (its kernels)" : kind_of(name);
  Row& k = kinds_[kind];
  k.ns += kernel_ns;
  ++k.calls;
  Row& n = names_[name];
  n.ns += kernel_ns;
  ++n.calls;
  kernel_ns_ += kernel_ns;
  ++nodes_;
}

// Sampling evaluations are kept out of walk_ns_ and eval_ns_, so that these describe forward steps
// only and can be subtracted from the forward wall time.
void OpProfile::evaluated(int64_t walk_ns, int64_t total_ns, size_t) {
  if (sampling_) {
    sampling_eval_ns_ += total_ns;
    return;
  }
  walk_ns_ += walk_ns;
  eval_ns_ += total_ns;
}

void OpProfile::print(std::FILE* out, const std::string& title, int steps) const {
  // Turns a total in nanoseconds into milliseconds per step: 32,000,000 ns over 16 steps gives 2
  // ms. A step count below 1 is taken as 1.
  const double per = 1e-6 / std::max(1, steps);
  const double wall = static_cast<double>(forward_wall_ns_ + sampling_wall_ns_);
  std::fprintf(out, "%s: %.3f ms per step (%d steps), %.0f nodes per step\n", title.c_str(),
               wall * per, steps, static_cast<double>(nodes_) / std::max(1, steps));
  auto line = [&](const std::string& what, double ns, double calls) {
    std::fprintf(out, "  %-44s %9.3f ms %6.1f %%", what.c_str(), ns * per,
                 wall > 0 ? 100.0 * ns / wall : 0.0);
    if (calls > 0) std::fprintf(out, "  %7.1f calls", calls / std::max(1, steps));
    std::fprintf(out, "\n");
  };
  std::vector<std::pair<std::string, Row>> kinds(kinds_.begin(), kinds_.end());
  std::sort(kinds.begin(), kinds.end(),
            [](const auto& a, const auto& b) { return a.second.ns > b.second.ns; });
  for (const auto& [kind, row] : kinds) {
    // Sampling appears below as one row of wall time, which already contains its kernels; listing
    // them here would count them twice.
    if (kind.rfind("sampling", 0) == 0) continue;
    line(kind, static_cast<double>(row.ns), static_cast<double>(row.calls));
  }
  int64_t sampling_kernels = 0;
  if (auto it = kinds_.find("sampling (its kernels)"); it != kinds_.end()) {
    sampling_kernels = it->second.ns;
  }
  const int64_t forward_kernels = kernel_ns_ - sampling_kernels;
  line("evaluator: ordering the graph", static_cast<double>(walk_ns_), 0);
  // What remains of evaluation after ordering and kernels. With 12 ms of forward wall, 10 ms of
  // evaluation, 1 ms of ordering and 8 ms of kernels, this row gets 1 ms and graph building 2 ms.
  // The kind rows, both evaluator rows, graph building and sampling thus add up to the wall time.
  line("evaluator: per-node dispatch and freeing",
       static_cast<double>(eval_ns_ - walk_ns_ - forward_kernels), 0);
  line("graph building (outside evaluation)", static_cast<double>(forward_wall_ns_ - eval_ns_), 0);
  line("sampling", static_cast<double>(sampling_wall_ns_), 0);
  // The next two rows are parts of kernel time already listed, not additions to the sum, and they
  // include sections run while sampling.
  std::fprintf(out, "  inside the kernels above, over %.1f parallel sections per step:\n",
               static_cast<double>(g_sections.sections) / std::max(1, steps));
  line("  thread wake-up and join (wall - longest chunk)", static_cast<double>(g_sections.wake_ns),
       0);
  line("  load imbalance (longest - mean chunk)", static_cast<double>(g_sections.imbalance_ns), 0);
  std::vector<std::pair<std::string, Row>> names(names_.begin(), names_.end());
  std::sort(names.begin(), names.end(),
            [](const auto& a, const auto& b) { return a.second.ns > b.second.ns; });
  std::fprintf(out, "  by primitive:");
  for (size_t i = 0; i < names.size() && i < 10; ++i) {
    std::fprintf(out, "%s %s %.3f ms (%.0f)", i ? "," : "", names[i].first.c_str(),
                 static_cast<double>(names[i].second.ns) * per,
                 static_cast<double>(names[i].second.calls) / std::max(1, steps));
  }
  std::fprintf(out, "\n");
}

}  // namespace bench
