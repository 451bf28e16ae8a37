// Expert pruning of a mixture-of-experts checkpoint: every shard rewritten with each layer's
// stacked expert tensors (router rows included) cut to the rows a keep-plan names, everything
// else copied byte for byte, and a new shard index written last.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "win-tarvo-server/quant/shard_writer.h"
#include "win-tarvo-server/stream/st_header.h"

namespace quon::prune {

// Layer index to the expert ids it keeps; a list's order is the order of the output rows.
using ExpertKeepPlan = std::map<int32_t, std::vector<int32_t>>;

// The digits of the first ".layers.<digits>." in the name, or -1. Digits that do not fit an int
// throw std::out_of_range.
int layer_of(const std::string& name);

// The entry's bytes, or with `rows` only those rows of its first axis in list order (the first
// dimension becoming the row count). Throws "reversed tensor offsets", "invalid tensor row
// layout", "expert row outside tensor", or the stream's error when the file cannot be read.
qck::OutBlob read_rows(const StTensorEntry& entry, const std::vector<int32_t>& rows);

// Rewrites every ".safetensors" shard of src_dir into out_dir (which must exist), slicing each
// tensor under ".mlp." of a layer whose first of two or more dimensions is n_experts, then writes
// the index. Prints "[prune] slice <name> <E>→<kept>" per sliced tensor; returns their count.
// A layer missing from the plan throws "no REAP stats for layer <i>"; an empty kept list throws.
int prune_checkpoint(const std::string& src_dir, const std::string& out_dir,
                     const ExpertKeepPlan& plan, int n_experts);

// Completes a pruned directory: copies src_dir's other files (not shards, the index, config.json
// or "._" files; no directories) and writes config.json with "num_experts" set to n_experts,
// inside "text_config" when the configuration has one.
void write_config(const std::string& src_dir, const std::string& out_dir, int n_experts);

// The whole pruned model directory: the configuration with `kept_experts` routed experts and
// the other files (write_config), the shards of the n_experts source and their index
// (prune_checkpoint), written into "<out_dir>.partial" and then moved to out_dir, so that a
// failure (a full disk) leaves nothing of the output; errors name the files by their place in
// out_dir. An out_dir that exists keeps its other files. Returns the number of tensors sliced.
int write_pruned_checkpoint(const std::string& src_dir, const std::string& out_dir,
                            const ExpertKeepPlan& plan, int n_experts, int kept_experts);

}  // namespace quon::prune
