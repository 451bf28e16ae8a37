// The short id under which the API names the loaded model, taken from its directory path.
#pragma once

#include <string>

namespace quon {

// Walks up from the last path component past staging-lane, download-cache and hash components
// and returns the first meaningful name, cut after its last "--". Text only; never fails.
std::string served_model_id(const std::string& model_path);

}  // namespace quon
