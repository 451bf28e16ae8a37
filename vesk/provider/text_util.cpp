// Small text helpers of the stream parsers.
#include "vesk/provider/text_util.h"

namespace vesk::provider {

std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace vesk::provider
