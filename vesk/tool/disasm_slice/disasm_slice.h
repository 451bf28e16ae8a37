// Cutting otool's disassembly text: its label lines (function names and the header line with the
// file path) and the block of one function.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::tool::disasm_slice {

namespace disasm_slice_is_label {
// A line that starts without white space and, trailing white space removed, ends with ':'.
bool is_label(std::string_view line);
}  // namespace disasm_slice_is_label

namespace disasm_slice_list_labels {
std::vector<std::string_view> list_labels(const std::vector<std::string_view>& lines);
}  // namespace disasm_slice_list_labels

namespace disasm_slice_slice_fn {
// The lines from the first label line containing `symbol` up to the next label line.
std::optional<std::vector<std::string_view>> slice_fn(const std::vector<std::string_view>& lines,
                                                      std::string_view symbol);
}  // namespace disasm_slice_slice_fn

// `text` split at line feeds; a carriage return before a line feed is dropped, and a final line
// feed starts no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace vesk::tool::disasm_slice
