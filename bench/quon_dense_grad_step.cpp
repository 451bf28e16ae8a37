// One step of value and gradient of the masked next-token cross-entropy through the generated
// Qwen 3 dense model, with rank-4 adapters on every projection (and, on the float32 base, the
// projection weights themselves as arguments), beside torch's autograd in float32 on the same
// weights and the same thread count, alternating in one run: milliseconds per step and the
// peak memory of each.
// usage: quon_dense_grad_step [VARIANT [THREADS]]   (VARIANT qwen3_f32 or qwen3_q4_f32)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "tensor/thread_pool.h"
#include "win-tarvo-server/arch/qwen3dense.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"
#include "win-tarvo-server/train/lora.h"

namespace {

// Flattens one level of nesting in row order, so the same helper serves the one-dimensional mask
// and the two-dimensional factors: [[1,2],[3,4]] gives 1,2,3,4. An element without children is
// read as a number.
std::vector<float> flat(const quon::json::Value& v) {
  std::vector<float> out;
  for (const quon::json::Value& row : v.arr) {
    if (row.arr.empty()) {
      out.push_back(static_cast<float>(row.num));
      continue;
    }
    for (const quon::json::Value& x : row.arr) out.push_back(static_cast<float>(x.num));
  }
  return out;
}

// The shape comes from the row count and the length of the first row, so the value needs at least
// one row and rows of equal length.
mx::array matrix(const quon::json::Value& v) {
  return mx::array(flat(v), {static_cast<int>(v.arr.size()), static_cast<int>(v.arr[0].arr.size())},
                   mx::float32);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string variant = argc > 1 ? argv[1] : "qwen3_f32";
  const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
  mx::detail::set_thread_count(threads);
  char tmpl[] = "/tmp/quon_dense_grad_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl, model = dir + "/model", ref_path = dir + "/ref.json";
  const std::string script =
      std::string(QETA_SOURCE_DIR) + "/win-tarvo-server/arch/testdata/dense_grad_reference.py";
  const int steps = 20;
  const std::string torch_cmd = "/usr/bin/python3 '" + script + "' " + variant + " '" + model +
                                "' '" + ref_path + "' --time " + std::to_string(steps) + " " +
                                std::to_string(threads);
  // Blocks until the script has exited, since pclose waits for it, so torch never runs during a
  // timed step of ours. False means that the process did not start or its output did not begin
  // with two numbers.
  auto run_torch = [&](double& ms, double& mb) {
    FILE* p = popen(torch_cmd.c_str(), "r");
    const bool ok = p != nullptr && std::fscanf(p, "%lf %lf", &ms, &mb) == 2;
    if (p != nullptr) pclose(p);
    return ok;
  };
  double tms = 0, tmb = 0;
  // Has to come before the loads below, which read what it writes. Its timing enters no median.
  if (!run_torch(tms, tmb)) return 1;  // also writes the model and its factors

  const quon::ModelConfig config = quon::load_config(model);
  const quon::WeightMap weights = quon::load_weights(model);
  const quon::json::Value ref = quon::json::parse_file(ref_path);
  const bool quantised = weights.count("model.layers.0.mlp.up_proj.scales") != 0;
  std::vector<int32_t> ids;
  for (const quon::json::Value& t : ref["tokens"].arr) ids.push_back(static_cast<int32_t>(t.num));
  const int n = static_cast<int>(ids.size());
  const mx::array tokens(ids, {n}, mx::int32);
  // Position i predicts token i + 1, so ids 5,7,9 give the targets 7,9. The column shape is what
  // take_along_axis needs to pick one logit per row.
  const mx::array targets(std::vector<int32_t>(ids.begin() + 1, ids.end()), {n - 1, 1}, mx::int32);
  const mx::array mask(flat(ref["mask"]), {n - 1}, mx::float32);
  std::vector<std::string> stems;
  for (const auto& [stem, _] : ref["factors"].obj) stems.push_back(stem);
  // Stride of one stem in the argument list: a, b and, when unquantised, the weight. Stem 2 then
  // sits at 6, 7 and 8, or at 4 and 5 when quantised; the loss relies on this same order.
  const size_t per = quantised ? 2 : 3;
  std::vector<mx::array> args;
  for (const std::string& s : stems) {
    args.push_back(matrix(ref["factors"][s]["a"]));
    args.push_back(matrix(ref["factors"][s]["b"]));
    if (!quantised) args.push_back(weights.at(s + ".weight"));
  }
  quon::LoRAState lora;
  lora.rank = static_cast<int32_t>(ref["rank"].num);
  lora.alpha = static_cast<float>(ref["alpha"].num);
  lora.targets = stems;
  // forward takes no adapter argument, so the factors reach it through this registered state,
  // which the loss refills on every call.
  quon::lora_set_active(&lora);
  auto loss = [&](const std::vector<mx::array>& p) {
    // Works on a copy of the map, so putting the differentiated weights in leaves the loaded map
    // as it was.
    quon::WeightMap w = weights;
    for (size_t i = 0; i < stems.size(); ++i) {
      lora.lora_a.insert_or_assign(stems[i], p[per * i]);
      lora.lora_b.insert_or_assign(stems[i], p[per * i + 1]);
      if (!quantised) w.insert_or_assign(stems[i] + ".weight", p[per * i + 2]);
    }
    quon::arch_reset_flag() = true;
    // The loss needs logits for every position, not just the last.
    quon::arch_all_logits_flag() = true;
    mx::array logits = quon::qwen3dense::forward(tokens, w, config);
    // Drops the last row, which has no next token to be scored against.
    mx::array head = mx::slice(logits, {0, 0}, {n - 1, logits.shape(1)});
    // Negative log-softmax of the target: two equal logits of 0 give log 2 - 0 = 0.693.
    mx::array nll = mx::subtract(mx::logsumexp(head, -1),
                                 mx::squeeze(mx::take_along_axis(head, targets, 1), 1));
    // Mean over the masked positions, so the mask must not sum to zero: losses 2,5,4 under mask
    // 1,0,1 give 6 / 2 = 3.
    return std::vector<mx::array>{mx::divide(mx::sum(mx::multiply(nll, mask)), mx::sum(mask))};
  };
  std::vector<int> argnums(args.size());
  for (size_t i = 0; i < args.size(); ++i) argnums[i] = static_cast<int>(i);
  auto vg = mx::value_and_grad(loss, argnums);

  std::vector<double> ours, theirs, our_mb, their_mb;
  for (int cycle = 0; cycle < 3; ++cycle) {
    std::vector<double> t;
    size_t peak = 0;
    // One extra pass warms up: pass 0 is left out of the times but still counts towards the peak.
    for (int i = 0; i < steps + 1; ++i) {
      const size_t before = mx::get_active_memory();
      mx::reset_peak_memory();
      const auto t0 = bench::Clock::now();
      {
        // Evaluation is lazy, so both evals belong inside the timed span. The enclosing scope
        // frees the results before the next pass takes its memory baseline.
        auto [v, g] = vg(args);
        mx::eval(v);
        mx::eval(g);
      }
      if (i > 0) t.push_back(bench::seconds_since(t0) * 1e3);
      peak = std::max(peak, mx::get_peak_memory() - before);
    }
    ours.push_back(bench::spread(t).mid);
    our_mb.push_back(peak / 1048576.0);
    // A failed torch run adds no sample, so its median may rest on fewer cycles than ours.
    if (run_torch(tms, tmb)) {
      theirs.push_back(tms);
      their_mb.push_back(tmb);
    }
  }
  // Unregisters the state while the local object it points to is still alive.
  quon::lora_set_active(nullptr);
  const bench::Spread o = bench::spread(ours), th = bench::spread(theirs);
  std::printf("%s: %d layers, hidden %d, %d positions, %zu adapted projections, %d threads\n",
              variant.c_str(), config.num_hidden_layers, config.hidden_size, n, stems.size(),
              threads);
  std::printf("  ours   %8.2f ms/step [%.2f-%.2f]  peak %7.1f MB\n", o.mid, o.lo, o.hi,
              bench::spread(our_mb).mid);
  std::printf("  torch  %8.2f ms/step [%.2f-%.2f]  peak %7.1f MB (resident growth)\n", th.mid,
              th.lo, th.hi, bench::spread(their_mb).mid);
  // Above 1 means ours is slower: 30 ms against 20 ms prints 1.50.
  if (th.mid > 0) std::printf("  ratio (ours / torch) %.2f\n", o.mid / th.mid);
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
