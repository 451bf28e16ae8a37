// A skill's one-line description, taken from its SKILL.md, and its cut for display.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::skills {

// The front matter's description, else the first content line; none when the file cannot be
// read as UTF-8 text or yields neither.
std::optional<std::string> parse_description(const std::filesystem::path& skill_md);

// The "description:" value of a front matter that opens the text; a block scalar ("|" or ">")
// hands over to from_raw.
std::optional<std::string> from_frontmatter(std::string_view text);

// The first non-empty line after the first "description:" line that ends in "|" or ">".
std::optional<std::string> from_raw(std::string_view text);

// The first trimmed line that is not empty, not a heading and not a "---" fence.
std::optional<std::string> first_content_line(std::string_view text);

// At most 1024 characters: a longer text keeps 1023 and gains "…".
std::string truncate_desc(std::string_view text);

}  // namespace vesk::skills
