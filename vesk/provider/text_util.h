// Small text helpers of the stream parsers.
#pragma once

#include <string_view>

namespace vesk::provider {

// `s` without ASCII white space at either end.
std::string_view trim_ws(std::string_view s);

}  // namespace vesk::provider
