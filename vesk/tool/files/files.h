// The file tools: read, write, edit, multi_edit, grep, glob and list. Each registers itself;
// the factories are public so that a program (or a test) can reference them, which also keeps
// the linker from dropping the registrations out of the static library.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/tool/tool.h"

namespace vesk::tool::files {

std::unique_ptr<Tool> read_factory();
std::unique_ptr<Tool> write_factory();
std::unique_ptr<Tool> edit_factory();
std::unique_ptr<Tool> multi_edit_factory();
std::unique_ptr<Tool> grep_factory();
std::unique_ptr<Tool> glob_factory();
std::unique_ptr<Tool> list_factory();

// Largest file the tools read whole; a larger one is refused rather than held in memory.
inline constexpr std::uint64_t kMaxReadBytes = std::uint64_t{64} << 20;

// The whole file as UTF-8 text; the error is the system's text, or a refusal for what is not
// a regular file, is larger than kMaxReadBytes or is not valid UTF-8. Never blocks on a FIFO
// or a device.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

// Lines of `text` numbered "{:>6}\t{}" from `first`, joined with "\n".
std::string number_lines(std::string_view text, std::uint64_t first);
// The numbered slice between 1-based `start` and `end` (inclusive), or "start_line {} > file
// length {}". An end before the start gives the empty text.
std::expected<std::string, std::string> rendered_slice(std::string_view text,
                                                       std::optional<std::uint64_t> start,
                                                       std::optional<std::uint64_t> end);

// Non-overlapping occurrences, left to right; an empty needle occurs at every character
// boundary.
std::size_t count_occurrences(std::string_view haystack, std::string_view needle);
// The one block of whole lines matching `old_str` line by line with each line trimmed, as byte
// offsets (start, end); none when no block or more than one matches.
std::optional<std::pair<std::size_t, std::size_t>> unique_block_span(std::string_view content,
                                                                     std::string_view old_str);
std::optional<std::string> fuzzy_replace(std::string_view content, std::string_view old_str,
                                         std::string_view new_str);

// "{n}B", "{:.1}KB" or "{:.1}MB".
std::string format_size(std::uint64_t bytes);

}  // namespace vesk::tool::files
