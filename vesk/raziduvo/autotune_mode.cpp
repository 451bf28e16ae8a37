#include "vesk/raziduvo/autotune_mode.h"

#include <cctype>

namespace vesk::raziduvo {
namespace ops::autotune::mode {
Mode parse(std::string_view text) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  if (text.size() != 4) return Mode::Manual;
  for (std::size_t i = 0; i < 4; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != "auto"[i]) return Mode::Manual;
  }
  return Mode::Auto;
}
}  // namespace ops::autotune::mode
}  // namespace vesk::raziduvo
