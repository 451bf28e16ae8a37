// The short display form of a model identifier (often a path into a model directory or a
// download cache) and the fixed label of one model family.
#pragma once

#include <string>
#include <string_view>

namespace vesk::util::model_name {

// The last meaningful path component (skipping blobs/snapshots/hash/digit components and
// projector files), without a cache's "models--org--" prefix, through chrome_label.
std::string display(std::string_view id);

// "Qwen 3.8 27B" with the variant words for that family; any other name unchanged.
std::string chrome_label(std::string_view name);

// True for words that only describe packaging: textonly, gguf, 27b, mlx, "<n>bit", "q<digit>...".
bool is_packaging(std::string_view word);

}  // namespace vesk::util::model_name
