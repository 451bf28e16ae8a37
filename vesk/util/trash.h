// Discarding files and directories by moving them into ~/.Trash instead of deleting them.
#pragma once

#include <cstdint>
#include <filesystem>

#include "vesk/util/error.h"

namespace vesk::util {

// ~/.Trash, or ./.Trash when the home directory is unknown.
std::filesystem::path trash_dir();

// Moves a file or directory to "<name>.<unix seconds>" in the trash directory; a path that does
// not exist counts as already discarded. An item trashed earlier under the same name is never
// replaced: the item gets "<name>.<seconds>.<n>" with the smallest free n. Across volumes the
// item is copied and then removed, and removed only after its copy succeeded; a link moves as
// a link, never followed.
Result<void> move_to_trash(const std::filesystem::path& path);

// Copies the tree at `src` into `dst` (created as needed), replacing files of the same names and
// keeping the others. Links are copied as the content they point to. Stops at the first error.
Result<void> copy_dir_recursive(const std::filesystem::path& src, const std::filesystem::path& dst);

namespace detail {
Result<void> move_to_trash_at(const std::filesystem::path& path, const std::filesystem::path& dir,
                              std::uint64_t secs);
}  // namespace detail

}  // namespace vesk::util
