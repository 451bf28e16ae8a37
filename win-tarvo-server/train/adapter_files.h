// Adapter directories: adapter_model.safetensors with every target's A and B, and the
// seven-line adapter_config.json with rank, alpha, base model and targets.
#pragma once

#include <string>

#include "win-tarvo-server/train/lora.h"

namespace quon {

// Creates `dir` (with missing parents) and writes both files, replacing files of those names.
// A configuration file that cannot be created or completely written is an error naming it.
void save_lora_adapter(const LoRAState& state, const std::string& dir,
                       const std::string& base_model);

// A new set from the directory's two files; targets are the modules holding both matrices.
LoRAState load_lora_adapter(const std::string& dir);

// `text` as a JSON string in double quotes, with the short escapes where JSON has them.
std::string adapter_json_string(const std::string& text);

}  // namespace quon
