// Percent-decoding of URL parts.
#pragma once

#include <string>
#include <string_view>

namespace vesk::util {

// Every "%XX" (two hex digits, either case) as its byte; a "%" without two hex digits after it
// stays as it is. "+" stays too: that is a form's encoding, not a URL's.
std::string percent_decode(std::string_view text);

}  // namespace vesk::util
