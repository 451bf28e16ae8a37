// Keeping the most used experts in memory for good: a usage history kept across runs in a text
// file, a decaying heat map of recent use, a pin budget that grows with the history, and a swap
// rule with hysteresis, tied together over a pin store.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "win-tarvo-server/stream/moe/expert_cache.h"
#include "win-tarvo-server/stream/moe/moe_config.h"

namespace quon {

struct UsageRec {
  int32_t layer = 0;
  int32_t expert = 0;
  uint32_t count = 0;
};

// Recorded uses of each (layer, expert). The history file holds "layer expert count" lines.
struct ExpertUsage {
  std::unordered_map<LayerExpert, uint32_t, LayerExpertHash> counts;
  uint64_t total = 0;

  uint32_t count(int32_t layer, int32_t expert) const;
  // The new count (wrapping at 2^32).
  uint32_t bump(int32_t layer, int32_t expert);
  // By count descending, then layer, then expert ascending.
  std::vector<UsageRec> ranked() const;
  // Adds the file's triples to what is held (negative experts skipped) and returns their sum;
  // stops at the first triple that does not parse; 0 when the file cannot be opened.
  uint64_t load(const std::string& path);
  // Writes the non-zero entries to path + ".tmp" and renames it over the path. False, with the
  // old file untouched and the temporary file removed, when any step fails.
  bool save(const std::string& path) const;
};

struct HeatMap {
  std::unordered_map<LayerExpert, uint32_t, LayerExpertHash> heats;

  uint32_t heat(int32_t layer, int32_t expert) const;
  // The new heat; it stops at 2^32 - 1.
  uint32_t bump(int32_t layer, int32_t expert);
  // Halves every heat and forgets the pairs whose heat was 0 or 1.
  void decay();
};

struct SwapPick {
  bool swap = false;
  int32_t evict = -1;
  int32_t admit = -1;
  uint32_t gain = 0;
};

// How many experts to pin: none below `least` recorded uses, half the budget once `full` are.
int32_t autopin_budget(int64_t total, int32_t budget, int64_t least, int64_t full);
// The first n pairs of the ranking.
std::vector<LayerExpert> autopin_targets(const ExpertUsage& usage, int32_t n);
// Advises swapping the layer's coldest pinned expert for its hottest unpinned one when the
// latter is clearly hotter (by a quarter of the cold heat plus 4).
SwapPick pick_swap(const HeatMap& heat, int32_t layer, const std::vector<int32_t>& pinned,
                   int32_t experts);

struct MoePinRuntime {
  explicit MoePinRuntime(MoePinConfig c = moe_pin_config()) : config(std::move(c)) {}

  MoePinConfig config;
  ExpertUsage usage;
  HeatMap heat;
  PinStore pins;

  // The history file's sum of counts; 0 without a history path.
  uint64_t load_history();
  // False without a history path.
  bool save_history() const;
  // Pins the most used experts the budget allows; the number of pairs handled.
  int32_t autopin(const std::vector<std::string>& suffixes, const ExpertLoader& loader);
  // One decay of the heat map, then at most `repin_max` swaps, one per layer, lowest first.
  int32_t repin_pass(int32_t experts, const std::vector<std::string>& suffixes,
                     const ExpertLoader& loader);
};

}  // namespace quon
