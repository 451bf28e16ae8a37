#include "vesk/raziduvo/history_index.h"

namespace vesk::raziduvo::history_index::parse_history_index {
namespace {

std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<std::uint64_t> parse_history_index(std::string_view name) {
  if (auto v = parse_number(name)) return v;
  if (!name.empty() && name.front() == 'v') return parse_number(name.substr(1));
  return std::nullopt;
}
}  // namespace vesk::raziduvo::history_index::parse_history_index
