#include "vesk/tool/disasm_slice/disasm_slice.h"

#include "vesk/util/utf8.h"

namespace vesk::tool::disasm_slice {

namespace disasm_slice_is_label {
bool is_label(std::string_view line) {
  if (line.empty()) return false;
  if (util::is_valid_utf8(line)) {
    std::size_t i = 0;
    if (util::is_white_space(util::next_code_point(line, i))) return false;
    const std::string_view t = util::trim_white_space(line);
    return !t.empty() && t.back() == ':';
  }
  // Lines come decoded; raw bytes are judged by their ASCII white space alone.
  constexpr std::string_view ws = " \t\n\r\f\v";
  if (ws.find(line.front()) != std::string_view::npos) return false;
  const auto end = line.find_last_not_of(ws);
  return end != std::string_view::npos && line[end] == ':';
}
}  // namespace disasm_slice_is_label

namespace disasm_slice_list_labels {
std::vector<std::string_view> list_labels(const std::vector<std::string_view>& lines) {
  std::vector<std::string_view> out;
  for (const std::string_view l : lines)
    if (disasm_slice_is_label::is_label(l)) out.push_back(l);
  return out;
}
}  // namespace disasm_slice_list_labels

namespace disasm_slice_slice_fn {
std::optional<std::vector<std::string_view>> slice_fn(const std::vector<std::string_view>& lines,
                                                      std::string_view symbol) {
  using disasm_slice_is_label::is_label;
  std::size_t i = 0;
  while (i < lines.size() && !(is_label(lines[i]) && lines[i].find(symbol) != std::string_view::npos))
    ++i;
  if (i == lines.size()) return std::nullopt;
  std::vector<std::string_view> block{lines[i]};
  for (++i; i < lines.size() && !is_label(lines[i]); ++i) block.push_back(lines[i]);
  return block;
}
}  // namespace disasm_slice_slice_fn

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace vesk::tool::disasm_slice
