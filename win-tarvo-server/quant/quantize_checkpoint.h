// Quantises a safetensors checkpoint into a new model directory: every source shard rewritten
// under its own name with the selected weights replaced by their packed form, the index rebuilt,
// the tokenizer files copied and config.json given its "quantization" section. A proof mode
// quantises one named tensor into a file of its own.
#pragma once

#include <cstdint>
#include <string>

#include "win-tarvo-server/quant/shard_writer.h"
#include "win-tarvo-server/quant/weight_quant.h"

namespace quon {

struct QuantizeCheckpointResult {
  bool ok = false;
  std::string message;
  int32_t tensors = 0;  // weights quantised
  int32_t shards = 0;   // full mode: shards processed; proof mode: 1 when the tensor was written
};

// Returns ok false only for an empty in_dir or out_dir; every other failure throws, leaving the
// sidecars, config.json and the shards completed so far, and no new index.
QuantizeCheckpointResult quantize_checkpoint(const QuantizeCheckpointOpts& opts);

// Creates out_dir, copies the tokenizer, generation, template and README files present in
// in_dir, and writes config.json with "quantization" {bits, group_size, mode, quant_method "mlx"}.
// A config.json that cannot be written throws naming the file.
void copy_quant_sidecars(const QuantizeCheckpointOpts& opts);

namespace qck {

// Rewrites one shard to `dst`: tensors in header order, copied byte for byte or quantised in
// place. With a non-empty `only`, just that tensor (when quantisable) is written. No file is
// written for an empty result. Returns the number of weights quantised.
int32_t transform_shard(const std::string& src, const std::string& dst,
                        const QuantizeCheckpointOpts& opts, const std::string& only,
                        ShardMap& weight_map);

// The tensor's raw bytes as stored; "st_read: short read <name>" when they cannot be read whole.
std::vector<uint8_t> read_entry_bytes(const StTensorEntry& entry);

}  // namespace qck
}  // namespace quon
