// The per-tensor step of checkpoint quantisation: which tensors are quantised, reading one
// tensor's bytes straight into an array, and turning the quantiser's arrays into shard records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/quant/shard_writer.h"
#include "win-tarvo-server/stream/st_header.h"

namespace quon {

struct QuantizeCheckpointOpts {
  std::string in_dir;
  std::string out_dir;
  int32_t bits = 0;
  int32_t group_size = 0;
  std::string mode;
  int32_t max_shards = 0;    // full mode: > 0 processes only the first max_shards shards
  std::string proof_tensor;  // non-empty: quantise only this tensor into proof-one.safetensors
};

namespace qck {

// True when the tensor is left as it is: not a ".weight", fewer than two dimensions, scales or
// biases of an earlier quantisation, a norm, bias or router gate by role, or a conv1d kernel.
bool skip_quant(const std::string& name, const std::vector<uint64_t>& shape);

int32_t bits_for(const QuantizeCheckpointOpts& opts, const std::string& name);

// The tensor's bytes read into an allocator buffer that the array adopts (BF16, F16, F32, U32).
// Throws "st_read: short read <name>" and, after the read, "st_read: unsupported dtype <dtype>".
mx::array read_entry_array(const StTensorEntry& entry);

// The safetensors dtype text of an array's element type ("BF16", "F16", "F32", "U32", ...).
std::string st_dtype_name(mx::Dtype dtype);

// Quantises w with the given group size, bits and mode and appends base.weight ("U32"),
// base.scales and, when the mode has them, base.biases, the latter two labelled with their own
// element type. False (nothing appended) when the quantiser returns fewer than two arrays.
bool quant_weight(const std::string& name, const mx::array& w, int32_t bits, int32_t group_size,
                  const std::string& mode, std::vector<OutBlob>& out);

}  // namespace qck
}  // namespace quon
