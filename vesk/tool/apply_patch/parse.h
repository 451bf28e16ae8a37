// The lenient unified-diff reader behind apply_patch. It never touches the file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "vesk/tool/apply_patch/types.h"

namespace vesk::tool::apply_patch {

// Lines at "\n" with a "\r" directly before it dropped; a final line feed opens no empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// Every file section of the text, in order; text outside sections is skipped. An empty list is
// not an error here.
std::expected<std::vector<FilePatch>, std::string> parse_unified_patch(std::string_view text);

// One section from the "--- " line at `cursor`; the cursor is left after the section.
std::expected<FilePatch, std::string> parse_file_section(const std::vector<std::string_view>& lines,
                                                         std::size_t& cursor);

std::optional<std::string> parse_path_header(std::string_view line);

// Without one leading "a/" or "b/".
std::string_view strip_ab_prefix(std::string_view path);

struct HunkHeader {
  std::uint64_t old_start = 0, old_count = 0, new_start = 0, new_count = 0;
  bool operator==(const HunkHeader&) const = default;
};
std::expected<HunkHeader, std::string> parse_hunk_header(std::string_view line);

// (start, count) of "-s,c" or "+s,c"; a missing count is 1.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> parse_range(
    std::string_view part, char sign);

// The hunk that starts at lines[0] and the number of lines it took, header included.
std::expected<std::pair<Hunk, std::size_t>, std::string> parse_hunk(
    std::span<const std::string_view> lines);

}  // namespace vesk::tool::apply_patch
