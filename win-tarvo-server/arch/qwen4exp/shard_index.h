// Where a Qwen4Exp tensor lies in the checkpoint files, for the parts of the model that are read
// row by row from disk: its shard file (from the model directory's shard index), the byte offset
// of its data in that file, and one open positional reader per shard. Answers are remembered
// until the next model load.
#pragma once

#include <cstdint>
#include <string>

#include "win-tarvo-server/stream/moe/slab_reader.h"

namespace quon::qwen4exp {

// Full path of the shard that holds `name`. The whole index is read on the first call that finds
// the table empty; std::out_of_range for a name it does not list.
std::string shard_of(const std::string& name);
// Absolute offset of the data of `name` in `file`; std::out_of_range when the file's header lacks
// it (and nothing is remembered, so a retry reads the header again).
int64_t offset_of(const std::string& file, const std::string& name);
// The reader of `file`, made on first use; valid until the next model load.
SlabReader& reader_of(const std::string& file);

// Forgets every shard path, offset and reader, so the next model's files are the ones read.
// Runs at every model load.
void clear_shard_tables();

}  // namespace quon::qwen4exp
