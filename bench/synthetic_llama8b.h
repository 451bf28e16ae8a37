// The synthetic checkpoint the decode benchmarks read: 8B Llama shapes with random 4-bit
// weights, written once by the checkpoint generator and reused from then on.
#pragma once

#include <string>

namespace bench {

// `given` when not empty, else <TMPDIR or /tmp>/quon_dense_decode_llama8b_q4.
std::string synthetic_llama8b_dir(const std::string& given);

// Runs the generator when `dir` holds no config.json. Returns false when the generator failed;
// `wrote` says whether this call wrote the checkpoint.
bool ensure_synthetic_llama8b(const std::string& dir, bool& wrote);

// Copies the Llama 3 tokenizer files of the reference packages beside the weights when they are
// missing, so that the server can load the directory. Returns false when they cannot be found.
bool ensure_llama3_tokenizer(const std::string& dir);

}  // namespace bench
