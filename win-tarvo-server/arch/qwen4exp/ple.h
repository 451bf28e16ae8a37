// Per-layer n-gram embeddings: the n-grams ending at each token are hashed into large tables whose
// rows are read one by one from the checkpoint shards, then fed through a gated block with a
// dilated convolution whose state is carried from call to call.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "win-tarvo-server/arch/qwen4exp/seq_state.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon::qwen4exp {

struct NgramConfig {
  int32_t order = 0;
  int32_t heads = 0;
  uint64_t vocab = 0;
  uint64_t base = 0;
  int32_t layer = 0;
  uint64_t seed = 0;
  int64_t pad_id = 0;
  uint64_t max_bytes = 0;
  uint64_t prime_limit = 0;
};

uint64_t ngram_mix(uint64_t v);
bool ngram_prime(uint64_t v);
bool ngram_nth_prime(uint64_t start, uint64_t count, uint64_t limit, uint64_t& out);
std::vector<uint64_t> ngram_multipliers(const NgramConfig& config);
std::vector<int64_t> ngram_shift(const std::vector<int64_t>& ids, int k, int64_t pad);
// |ids|·g global table rows, or empty when the input is rejected.
std::vector<int64_t> ngram_table_ids(const std::vector<int64_t>& ids, const NgramConfig& config);

// One table row of one shard: weight, scales and biases, each with a leading axis of 1.
using PleRowReader = std::function<std::array<mx::array, 3>(int shard, int64_t row)>;

// prefix is the layer prefix followed by ".ple".
PleRowReader ple_rows_pread(const WeightMap& weights, const std::string& prefix);

mx::array ple_embed(const std::vector<int64_t>& ids, LayerCache& cache, const WeightMap& weights,
                    const std::string& prefix, const ModelConfig& config,
                    const PleRowReader& rows);

mx::array ple_block(const mx::array& x, const mx::array& e, const WeightMap& weights,
                    const std::string& prefix, const ModelConfig& config, LayerCache& cache);

}  // namespace quon::qwen4exp
