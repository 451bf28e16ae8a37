// The code of a model's answer: its first fenced block, or the whole answer when it has none.
#pragma once

#include <string>
#include <string_view>

namespace vesk::eval::extract {

// Without three backticks: the answer trimmed at both ends. With them: the text after the
// opening fence line (the tag is never read) up to the next three backticks or the end,
// trimmed at the end only.
std::string extract_code(std::string_view answer);

}  // namespace vesk::eval::extract
