// Path and list helpers shared by the file-handling tools.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vesk::util {

// Resolves a tool's path argument against `cwd`: "~" and "~/..." start at the home directory,
// absolute paths stand as they are, anything else is joined to `cwd`; the result is normalised.
// Never touches the file system.
std::filesystem::path expand_path(std::string_view arg, const std::filesystem::path& cwd);

// `path` with "." and ".." resolved lexically; a ".." above the start or the root is dropped.
std::filesystem::path normalize(const std::filesystem::path& path);

// Whether `path` is `root` or lies below it, compared component by component (so "/a/bc" is not
// below "/a/b"). Lexical: neither path is resolved.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Where `path` leads when it is opened: every link on the way followed, a folder's and the last
// component's alike, even a link whose target does not exist yet (a write through it creates
// that target), with "." and ".." taken as the system takes them. A path without links comes
// back normalised. More links than the system follows (a loop) is an error (ELOOP).
std::expected<std::filesystem::path, std::error_code> resolve_links(
    const std::filesystem::path& path);

// `path` relative to `root` with "/" separators, after resolving links in both; absent when
// either does not exist, the path is not under the root, or the remainder is not valid UTF-8.
std::optional<std::string> relativize(const std::filesystem::path& root,
                                      const std::filesystem::path& path);

struct HeadLimited {
  std::vector<std::string> items;
  // The limit, present only when items after the kept ones were left out.
  std::optional<std::size_t> applied_limit;
};

// Keeps at most `head_limit` (else `default_limit`) items from `offset` on; a limit of 0 keeps
// the whole list and ignores the offset.
HeadLimited apply_head_limit(std::vector<std::string> items, std::optional<std::size_t> head_limit,
                             std::size_t offset, std::size_t default_limit);

}  // namespace vesk::util
