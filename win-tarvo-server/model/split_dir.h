// Where the per-group shards of a model's split checkpoint are staged for weight streaming.
#pragma once

#include <string>

namespace quon {

// "<split root>/qeta-split-<last name>-<hash of the whole canonical path>". The hash keeps two
// models with the same last name (".../a/4bit" and ".../b/4bit") from sharing staged shards.
// Touches no directory; throws std::filesystem::filesystem_error only when the system
// temporary directory cannot be determined.
std::string split_dir_for(const std::string& model_dir);

}  // namespace quon
