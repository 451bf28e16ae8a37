// The expert streaming driver: for one layer and one forward step, the routed experts' weights
// stacked over the batch union, from the resident stacks or through the expert cache.
#include "win-tarvo-server/arch/qwen35moe/stream_experts.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "win-tarvo-server/arch/qwen35moe/expert_pilot.h"
#include "win-tarvo-server/arch/qwen35moe/expert_slabs.h"
#include "win-tarvo-server/backend/host_compute.h"
#include "win-tarvo-server/foundation/os.h"
#include "win-tarvo-server/stream/moe/expert_cache.h"

namespace quon::qwen35moe {
namespace {

constexpr size_t kPage = 4096;

bool stream_trace() {
  static const bool on = std::getenv("QETA_FWD_TRACE") != nullptr;
  return on;
}

// The union each layer had at its previous call: the prediction of the next observation.
std::unordered_map<int32_t, std::vector<int32_t>>& looka_last() {
  static std::unordered_map<int32_t, std::vector<int32_t>> last;
  return last;
}

struct Devices {
  mx::Device cpu{mx::Device::cpu, 0};
  bool calib_cpu = false;
  mx::Device gpu{mx::Device::cpu, 0};
};

const Devices& devices() {
  static const Devices d = [] {
    Devices out;
    out.calib_cpu = host_only_compute();
    out.gpu = out.calib_cpu ? out.cpu : mx::Device(mx::Device::gpu, 0);
    return out;
  }();
  return d;
}

const mx::array& expert_stack(const WeightMap& weights, const std::string& name) {
  auto it = weights.find(name);
  if (it == weights.end()) throw std::runtime_error("weight missing: " + name);
  return it->second;
}

// Asks for the pages of each union expert's rows of an evaluated stack and touches one byte per
// 4 KiB page, so the gather that follows finds them resident.
void page_in(const mx::array& stack, const std::vector<int32_t>& ids) {
  if (stack.data_size() == 0 || ids.empty()) return;
  const int64_t rows = stack.shape(0);
  const size_t bytes = stack.data_size() * stack.itemsize();
  const size_t per = bytes / static_cast<size_t>(rows);
  const char* base = static_cast<const char*>(stack.raw_data());
  for (const int32_t id : ids) {
    if (id >= rows) continue;  // a stack shorter than the expert count holds no such rows
    const char* row = base + static_cast<size_t>(id) * per;
    os::advise_willneed(row, per);
    if (bytes < static_cast<size_t>(rows)) continue;
    for (size_t off = 0; off < per; off += kPage) {
      (void)*reinterpret_cast<const volatile char*>(row + off);
    }
  }
}

}  // namespace

StreamedExperts stream_experts(const WeightMap& weights, int32_t layer, const mx::array& indices,
                               const ModelConfig& config) {
  const std::string prefix = expert_prefix(layer);

  const mx::array routed = mx::astype(indices, mx::int32);
  const mx::array flat = mx::contiguous(mx::flatten(routed));
  mx::eval({routed, flat});
  const int32_t* first = flat.data<int32_t>();
  const std::vector<int32_t> ids(first, first + flat.size());
  if (ids.empty()) {
    throw std::invalid_argument("qwen35moe: layer " + std::to_string(layer) +
                                " has no routed experts to stream");
  }

  const ExpertBatch batch = expert_batch_union(ids);
  // The union is ascending, so its ends bound every routed id. An id past the expert count has
  // no place in the remap table below, nor rows in the stacks.
  const int32_t experts = config.num_experts;
  if (experts < 0) {
    throw std::length_error("qwen35moe: negative expert count " + std::to_string(experts));
  }
  if (batch.ids.front() < 0 || batch.ids.back() >= experts) {
    const int32_t bad = batch.ids.front() < 0 ? batch.ids.front() : batch.ids.back();
    throw std::runtime_error("qwen35moe: layer " + std::to_string(layer) + " routed expert id " +
                             std::to_string(bad) + ", but the model has " +
                             std::to_string(experts) + " experts");
  }

  const std::vector<std::string> suffixes = expert_suffixes(weights, prefix);
  if (stream_trace()) {
    std::fprintf(stderr, "[stream-trace] layer=%d union=%zu suffixes=%zu\n", layer,
                 batch.ids.size(), suffixes.size());
  }

  if (LookaheadStats* stats = expert_looka_stats()) {
    std::vector<int32_t>& last = looka_last()[layer];
    stats->observe(layer, last, batch.ids);
    last = batch.ids;
  }
  if (PilotRing* ring = expert_pilot()) {
    for (const int32_t id : batch.ids) (void)ring->offer(layer + 1, id);
  }

  const bool resident = weights.count(prefix + "gate_proj.weight") != 0;
  if (resident) {
    for (const std::string& suffix : suffixes) {
      page_in(expert_stack(weights, prefix + suffix), batch.ids);
    }
  }

  const Devices& dev = devices();
  const int32_t u = static_cast<int32_t>(batch.ids.size());
  const mx::array union_ids(batch.ids, {u}, mx::int32);

  StreamedExperts out;
  if (!resident) {
    const std::vector<mx::array> stacks =
        cached_slab_stacks(weights, layer, batch.ids, suffixes, dev.calib_cpu ? dev.cpu : dev.gpu);
    for (size_t i = 0; i < suffixes.size(); ++i)
      out.stacked_weights.emplace(suffixes[i], stacks[i]);
  } else {
    std::vector<mx::array> pending;
    pending.reserve(suffixes.size());
    for (const std::string& suffix : suffixes) {
      mx::array rows = mx::take(expert_stack(weights, prefix + suffix), union_ids, 0, dev.cpu);
      if (!dev.calib_cpu) rows = mx::copy(rows, dev.gpu);
      pending.push_back(rows);
      out.stacked_weights.emplace(suffix, std::move(rows));
    }
    if (!pending.empty()) {
      mx::eval(pending);
      mx::synchronize();
    }
  }
  if (stream_trace()) std::fprintf(stderr, "[stream-trace] layer=%d gather DONE\n", layer);

  std::vector<int32_t> table(static_cast<size_t>(experts), 0);
  for (const auto& [id, slot] : batch.index) table[static_cast<size_t>(id)] = slot;
  out.local_indices = mx::take(mx::array(table, {experts}, mx::int32), routed, 0);
  return out;
}

}  // namespace quon::qwen35moe
