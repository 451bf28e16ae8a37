// Removal of escape sequences from captured command output.
#pragma once

#include <string>
#include <string_view>

namespace vesk::repl::term {

// `text` without its escape sequences: ESC "[" and everything up to and including the next
// ASCII letter go (to the end when no letter follows); any other ESC goes alone.
std::string strip_ansi(std::string_view text);

}  // namespace vesk::repl::term
