// Per-expert calibration statistics of the routed experts, accumulated over every forward of
// the process and kept in text files that expert pruning reads: HOPE (per-layer norm sums and
// co-selection products) to the path in QETA_HOPE_STATS, REAP (per-expert weighted-norm scores)
// to the path in QETA_REAP_STATS. Each variable is read once, at the first record call.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"

namespace quon::qwen35moe {

struct HopeLayer {
  int32_t expert_count = 0;          // E, fixed by the layer's first observation
  std::vector<double> pair_sum;      // E·E row-major, upper triangle with the diagonal
  std::vector<uint64_t> pair_count;  // E·E row-major, as pair_sum
  std::vector<double> norm_sum;      // E
  std::vector<double> norm_sq_sum;   // E
};

struct ReapAcc {
  uint64_t count = 0;
  double score_sum = 0;
};

using HopeTable = std::map<int32_t, HopeLayer>;
using ReapTable = std::map<std::pair<int32_t, int32_t>, ReapAcc>;  // (layer, expert)

// indices [N, k] expert ids, weights [N, k] router weights, y [N, k, H] expert outputs before
// weighting. Writes the file after the last layer (layer = n_layers - 1).
void hope_record(int32_t layer, int32_t n_layers, int32_t n_experts, const mx::array& indices,
                 const mx::array& weights, const mx::array& y);
void reap_record(int32_t layer, int32_t n_layers, const mx::array& indices,
                 const mx::array& weights, const mx::array& y);

// The whole table to path + ".tmp", then renamed onto path.
void flush_hope_stats(const std::string& path, const HopeTable& table);
void flush_reap_stats(const std::string& path, const ReapTable& table);

// Called at every model load: the next record call compares the loaded checkpoint with the one
// the tables describe and starts both empty when it is another.
void calib_stats_model_loaded();

}  // namespace quon::qwen35moe
