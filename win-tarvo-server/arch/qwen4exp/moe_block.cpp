/*
 * Sends each token through its k chosen experts and adds a gated shared expert that sees every
 * token. Expert weights come through one process-wide cache, which calls load_expert to read
 * slices from the shard files. The loader takes tensor shapes from a borrowed weight map, so
 * expert_cache must set that pointer before anything is resolved, and the map must stay alive
 * until the pointer is replaced or cleared. Large calls are cut into chunks so that each request
 * fits the cache.
 */
#include "win-tarvo-server/arch/qwen4exp/moe_block.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "win-tarvo-server/arch/qwen4exp/model_load.h"
#include "win-tarvo-server/arch/qwen4exp/qlin.h"
#include "win-tarvo-server/arch/qwen4exp/shard_index.h"
#include "win-tarvo-server/stream/moe/slab_reader.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon::qwen4exp {
namespace {

// The map the loader reads the stacked tensors' shapes from; set by every expert_cache call.
const WeightMap* g_weights = nullptr;

// The slot stays empty until expert_cache fills it, and is empty again after a reset.
std::unique_ptr<ExpertCache>& cache_slot() {
  static std::unique_ptr<ExpertCache> cache;
  return cache;
}

// One expert's slice of a stacked tensor, read from its shard with one positional read.
mx::array load_expert(int32_t layer, const std::string& suffix, int32_t expert) {
  const std::string name =
      "language_model.model.layers." + std::to_string(layer) + ".mlp.switch_mlp." + suffix;
  // The shard index is asked first, so a name it lacks fails there.
  const std::string file = shard_of(name);
  // The pointer is null after a reset or a weights release, and a load then fails by name instead
  // of following a stale map.
  if (g_weights == nullptr) throw std::runtime_error("weight missing: " + name);
  const mx::array& like = weight(*g_weights, name);
  const int64_t offset = offset_of(file, name);
  SlabReader& reader = reader_of(file);
  // The offset is that of the whole stacked tensor; the expert number selects one row of it, and
  // squeeze drops the leading axis of length one.
  return mx::squeeze(pread_rows(reader, static_cast<uint64_t>(offset), like, expert, 1), 0);
}

// Appends one JSON line per routed_experts call, so a chunked call writes several. Layer 3 with
// ids 5 and 2 gives {"layer":3,"ids":[5,2]}.
void trace_route(int layer, const std::vector<int32_t>& ids) {
  const char* path = std::getenv("QETA_ROUTE_TRACE");
  if (path == nullptr) return;
  std::ofstream out(path, std::ios::app);
  if (!out.is_open()) throw std::runtime_error("QETA_ROUTE_TRACE: cannot open output");
  out << "{\"layer\":" << layer << ",\"ids\":[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out << ',';
    out << ids[i];
  }
  out << "]}\n";
  out.flush();
  if (out.fail() || out.bad()) throw std::runtime_error("QETA_ROUTE_TRACE: write failed");
}

mx::array rows_of(const mx::array& a, int from, int to) {
  mx::Shape start(static_cast<size_t>(a.ndim()), 0), stop = a.shape();
  start[0] = from;
  stop[0] = to;
  return mx::slice(a, start, stop);
}

}  // namespace

Route route(const mx::array& x, const WeightMap& weights, const std::string& prefix,
            const ModelConfig& config) {
  const int T = x.shape(0);
  const int k = config.num_experts_per_tok;
  // The router always runs on float32 input.
  const mx::array logits = qlin(mx::astype(x, mx::float32), weights, prefix + ".gate", config);
  // Negating makes the k largest logits the k smallest, which the partition moves to the front in
  // no particular order. Ids and weights share that order, so they still pair up.
  const mx::array part = mx::argpartition(mx::negative(logits), k - 1, -1);
  const mx::array ids = mx::astype(mx::slice(part, {0, 0}, {T, k}), mx::int32);
  // Softmax over the chosen logits only: no other normalisation or scaling.
  const mx::array chosen = mx::take_along_axis(logits, ids, -1);
  return Route{ids, mx::softmax(chosen, -1, true)};
}

// The floor of four tokens' worth of experts overrides a smaller setting: k = 8 with a setting of
// 10 gives 32.
int expert_cap(const ModelConfig& config) {
  return std::max(4 * config.num_experts_per_tok, moe_stream_config().expert_cap);
}

// The map pointer is refreshed on every call, but the capacity is fixed when the cache is built;
// new settings take effect only after reset_expert_cache.
ExpertCache& expert_cache(const WeightMap& weights, const ModelConfig& config) {
  install_model_load_hooks();
  g_weights = &weights;
  std::unique_ptr<ExpertCache>& cache = cache_slot();
  if (!cache) cache = std::make_unique<ExpertCache>(expert_cap(config), &load_expert);
  return *cache;
}

void reset_expert_cache() {
  cache_slot().reset();
  g_weights = nullptr;
}

// Cached experts stay in place; only the loader loses its map until the next expert_cache call.
void forget_expert_weights() { g_weights = nullptr; }

// Splits by tokens and joins the results in token order. With cap = 32, k = 8 and T = 10 there are
// 80 pairs, so c is 4 and the chunks are 0-4, 4-8 and 8-10.
mx::array routed_chunked(const mx::array& x, const Route& route, ExpertCache& cache, int cap,
                         int layer, const ModelConfig& config) {
  const int T = x.shape(0);
  (void)x.shape(1);
  const int k = route.ids.shape(1);
  if (cap >= T * k) return routed_experts(x, route, cache, layer, config);
  // A chunk routes at most cap pairs, so one cache request never needs more experts than the
  // cache holds.
  const int c = std::max(1, cap / k);
  std::vector<mx::array> parts;
  for (int start = 0; start < T; start += c) {
    const int end = std::min(T, start + c);
    const Route chunk{rows_of(route.ids, start, end), rows_of(route.weights, start, end)};
    parts.push_back(routed_experts(rows_of(x, start, end), chunk, cache, layer, config));
  }
  return mx::concatenate(std::move(parts), 0);
}

mx::array routed_experts(const mx::array& x, const Route& route, ExpertCache& cache, int layer,
                         const ModelConfig& config) {
  const int T = x.shape(0);
  const int k = route.ids.shape(1);
  const int H = x.shape(1);
  mx::array ids = mx::astype(route.ids, mx::int32);
  ids.eval();
  // The host copy below reads raw memory in row order, which needs an evaluated, contiguous array.
  // The ids must be known on the host because they decide which experts to load.
  mx::array flat = mx::contiguous(mx::reshape(ids, {-1}));
  flat.eval();
  const std::vector<int32_t> host(flat.data<int32_t>(), flat.data<int32_t>() + flat.size());
  trace_route(layer, host);

  const ExpertBatch batch = expert_batch_union(host);
  const std::vector<std::vector<mx::array>> slices = cache.resolve(layer, batch.ids, kSuffixes);
  std::unordered_map<std::string, mx::array> table;
  // Each suffix becomes one tensor whose leading axis follows the order of batch.ids, the
  // positions that local refers to.
  for (size_t s = 0; s < kSuffixes.size(); ++s) {
    table.emplace(kSuffixes[s], mx::stack(slices[s], 0));
  }
  // Global expert ids to positions among this call's experts.
  int32_t size = std::max(config.num_experts, 0);
  // Grows the table if an id reaches past num_experts, so the writes below stay in range.
  for (int32_t id : batch.ids) size = std::max(size, id + 1);
  // If experts 7 and 2 sit at positions 0 and 1, remap[7] = 0 and remap[2] = 1, and ids {2, 7}
  // become {1, 0}. Entries left at zero belong to experts this call did not choose.
  std::vector<int32_t> remap(static_cast<size_t>(size), 0);
  for (const auto& [id, pos] : batch.index) remap[static_cast<size_t>(id)] = pos;
  const mx::array local = mx::take(mx::array(remap, {size}, mx::int32), ids, 0);

  auto project = [&](const std::string& name, const mx::array& in) {
    const mx::array& w = table.at(name + ".weight");
    const mx::array& scales = table.at(name + ".scales");
    const mx::array& biases = table.at(name + ".biases");
    const int width = in.shape(-1);
    // Group size and bits are derived from the shapes, the weight being packed in 32-bit words:
    // width 2048 with 32 scales and 256 words gives groups of 64 at 4 bits.
    return mx::gather_qmm(in, w, scales, biases, std::nullopt, local, true,
                          width / scales.shape(-1), w.shape(-1) * 32 / width, config.quant_mode,
                          false);
  };
  // The second axis broadcasts against the k experts in local, and the third makes each token a
  // one-row matrix.
  const mx::array xe = mx::reshape(x, {T, 1, 1, H});
  const mx::array up = project("up_proj", xe);
  const mx::array gate = project("gate_proj", xe);
  const mx::array h = mx::multiply(mx::multiply(gate, mx::sigmoid(gate)), up);
  const mx::array down = mx::reshape(project("down_proj", h), {T, k, H});
  const mx::array mixed = mx::sum(
      mx::multiply(mx::astype(down, mx::float32), mx::reshape(route.weights, {T, k, 1})), 1);
  mx::array out = mx::astype(mixed, x.dtype());
  // Evaluating here finishes one chunk before the next asks the cache for other experts, so the
  // lazy graph does not hold every chunk's stacked weights at once.
  out.eval();
  return out;
}

// Uses the same gated form as the routed experts, gate * sigmoid(gate) * up, but through qlin and
// the weight map, without the expert cache.
mx::array shared_expert(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                        const ModelConfig& config) {
  const std::string p = prefix + ".shared_expert";
  const mx::array up = qlin(x, weights, p + ".up_proj", config);
  const mx::array gate = qlin(x, weights, p + ".gate_proj", config);
  const mx::array h = mx::multiply(mx::multiply(gate, mx::sigmoid(gate)), up);
  const mx::array down = qlin(h, weights, p + ".down_proj", config);
  return mx::multiply(mx::sigmoid(qlin(x, weights, prefix + ".shared_expert_gate", config)), down);
}

mx::array moe_block(const mx::array& x, const WeightMap& weights, const std::string& prefix,
                    int layer, const ModelConfig& config) {
  const std::string p = prefix + ".mlp";
  const Route r = route(x, weights, p, config);
  const int cap = expert_cap(config);
  // Fetched before the routed pass because this call also points the loader at the current
  // weights.
  ExpertCache& cache = expert_cache(weights, config);
  const mx::array routed = routed_chunked(x, r, cache, cap, layer, config);
  return mx::add(routed, shared_expert(x, weights, p, config));
}

}  // namespace quon::qwen4exp
