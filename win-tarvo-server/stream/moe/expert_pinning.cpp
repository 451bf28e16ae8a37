// Expert usage history, heat, pin budget and swaps.
#include "win-tarvo-server/stream/moe/expert_pinning.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <unordered_set>

namespace quon {

// Decides which experts deserve a permanent place in memory, using two separate counters: a
// lasting usage history and a heat that halves on every repin pass. Loading the history has to
// precede autopin, which turns the total into a budget and pins the top of the ranking. Later
// repin passes compare heat within each layer that already has pins and exchange a cold pin for a
// clearly hotter expert. Bumping one counter does not feed the other.
uint32_t ExpertUsage::count(int32_t layer, int32_t expert) const {
  auto it = counts.find(LayerExpert{layer, expert});
  return it == counts.end() ? 0 : it->second;
}

uint32_t ExpertUsage::bump(int32_t layer, int32_t expert) {
  // The total is 64 bits wide and keeps growing when a single count wraps, so it can exceed the
  // sum of the counts.
  ++total;
  return ++counts[LayerExpert{layer, expert}];
}

std::vector<UsageRec> ExpertUsage::ranked() const {
  std::vector<UsageRec> out;
  out.reserve(counts.size());
  for (const auto& [key, n] : counts) out.push_back(UsageRec{key.first, key.second, n});
  // Hash-map order is unspecified, so ties are broken by layer and expert to make the ranking, and
  // thus the pins, repeatable.
  std::sort(out.begin(), out.end(), [](const UsageRec& a, const UsageRec& b) {
    if (a.count != b.count) return a.count > b.count;
    if (a.layer != b.layer) return a.layer < b.layer;
    return a.expert < b.expert;
  });
  return out;
}

uint64_t ExpertUsage::load(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return 0;
  uint64_t sum = 0;
  int layer = 0;
  int expert = 0;
  unsigned n = 0;
  while (std::fscanf(f, "%d %d %u", &layer, &expert, &n) == 3) {
    if (expert < 0) continue;
    // Counts are added, not replaced: a pair listed twice is summed, and loading the same file
    // twice doubles its counts.
    counts[LayerExpert{layer, expert}] += n;
    total += n;
    sum += n;
  }
  std::fclose(f);
  return sum;
}

bool ExpertUsage::save(const std::string& path) const {
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = true;
  for (const auto& [key, n] : counts) {
    if (n == 0) continue;
    if (std::fprintf(f, "%d %d %u\n", key.first, key.second, n) < 0) {
      ok = false;
      break;
    }
  }
  // A write the system refused may only show when the buffer is flushed by the close.
  if (std::fclose(f) != 0) ok = false;
  // The rename waits for a successful close, so a partly written file never replaces the history.
  if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
  std::remove(tmp.c_str());
  return false;
}

uint32_t HeatMap::heat(int32_t layer, int32_t expert) const {
  auto it = heats.find(LayerExpert{layer, expert});
  return it == heats.end() ? 0 : it->second;
}

uint32_t HeatMap::bump(int32_t layer, int32_t expert) {
  uint32_t& h = heats[LayerExpert{layer, expert}];
  // Saturates because a wrap to 0 would make the hottest expert look like the coldest.
  if (h != std::numeric_limits<uint32_t>::max()) ++h;
  return h;
}

void HeatMap::decay() {
  for (auto it = heats.begin(); it != heats.end();) {
    // Halving would leave 0, which is also what heat() reports for an absent pair, so erasing
    // changes no lookup and keeps the map small. A heat of 5 goes to 2, then 1, then disappears.
    if (it->second <= 1) {
      it = heats.erase(it);
    } else {
      it->second >>= 1;
      ++it;
    }
  }
}

int32_t autopin_budget(int64_t total, int32_t budget, int64_t least, int64_t full) {
  if (total < least || budget <= 0) return 0;
  // With budget 40 and `full` 10000, a total of 5000 gives a share of 0.5 and 40 * 0.5 * 0.5 = 10
  // pins. The result is truncated, so a budget of 1 pins nothing.
  const double share = std::min(1.0, static_cast<double>(total) / static_cast<double>(full));
  return static_cast<int32_t>(static_cast<double>(budget) * 0.5 * share);
}

std::vector<LayerExpert> autopin_targets(const ExpertUsage& usage, int32_t n) {
  std::vector<LayerExpert> out;
  if (n <= 0) return out;
  const std::vector<UsageRec> ranked = usage.ranked();
  // The cast relies on the check above, since a negative n would become a huge size.
  const size_t take = std::min(static_cast<size_t>(n), ranked.size());
  out.reserve(take);
  for (size_t i = 0; i < take; ++i) out.emplace_back(ranked[i].layer, ranked[i].expert);
  return out;
}

SwapPick pick_swap(const HeatMap& heat, int32_t layer, const std::vector<int32_t>& pinned,
                   int32_t experts) {
  const SwapPick none;
  if (pinned.empty() || experts <= 0) return none;
  int32_t coldest = pinned.front();
  uint32_t cold = heat.heat(layer, coldest);
  for (int32_t id : pinned) {
    const uint32_t h = heat.heat(layer, id);
    // On equal heat the earlier entry of `pinned` stays the candidate.
    if (h < cold) {
      cold = h;
      coldest = id;
    }
  }
  const std::unordered_set<int32_t> is_pinned(pinned.begin(), pinned.end());
  int32_t hottest = -1;
  uint32_t hot = 0;
  for (int32_t id = 0; id < experts; ++id) {
    if (is_pinned.count(id) != 0) continue;
    const uint32_t h = heat.heat(layer, id);
    // Starting from 0 with a strict comparison, an expert without heat is never admitted, and the
    // lowest id wins a tie.
    if (h > hot) {
      hot = h;
      hottest = id;
    }
  }
  if (hottest < 0) return none;
  // The margin keeps experts of similar heat from trading places on every pass. For cold 20 the
  // bound is 20 + 5 + 4 = 29, so hot must reach 30; for cold 0 it must reach 5.
  if (cold + cold / 4 + 4 < hot) return SwapPick{true, coldest, hottest, hot - cold};
  return none;
}

uint64_t MoePinRuntime::load_history() {
  return config.usage_path.empty() ? 0 : usage.load(config.usage_path);
}

bool MoePinRuntime::save_history() const {
  return !config.usage_path.empty() && usage.save(config.usage_path);
}

int32_t MoePinRuntime::autopin(const std::vector<std::string>& suffixes,
                               const ExpertLoader& loader) {
  if (!config.autopin) return 0;
  // The total is clamped before the cast so that it cannot turn negative. The budget covers all
  // layers together, not each one.
  const int32_t budget =
      autopin_budget(static_cast<int64_t>(std::min<uint64_t>(
                         usage.total, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))),
                     config.pin_budget, config.min_history, config.full_conf);
  int32_t handled = 0;
  for (const auto& [layer, expert] : autopin_targets(usage, budget)) {
    pins.pin(layer, expert, suffixes, loader);
    // Pairs that were pinned already count too, though they load nothing.
    ++handled;
  }
  return handled;
}

int32_t MoePinRuntime::repin_pass(int32_t experts, const std::vector<std::string>& suffixes,
                                  const ExpertLoader& loader) {
  if (config.repin <= 0) return 0;
  // Decay comes first and affects the choice, because the fixed 4 in the margin does not shrink:
  // heats 8 and 16 would swap, but halved to 4 and 8 they miss the bound of 9.
  heat.decay();
  int32_t swaps = 0;
  // The layer list is a copy, so swapping pins inside the loop does not disturb it.
  for (int32_t layer : pins.pinned_layers()) {
    if (swaps >= config.repin_max) break;
    const SwapPick pick = pick_swap(heat, layer, pins.pinned_ids(layer), experts);
    if (!pick.swap) continue;
    pins.swap(layer, pick.evict, pick.admit, suffixes, loader);
    ++swaps;
  }
  return swaps;
}

}  // namespace quon
