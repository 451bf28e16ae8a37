// The recursive copy of a model directory.
#pragma once

#include <filesystem>

#include "vesk/util/error.h"

namespace vesk::raziduvo::ops::relocate::copy_tree {
// Copies `src` into `dst` (created with its parents, reused when present) level by level. A
// link to a file, or to a directory, is copied as the file it leads to. The first failure
// stops the copy; what was copied stays.
Result<void> copy_tree(const std::filesystem::path& src, const std::filesystem::path& dst);
}  // namespace vesk::raziduvo::ops::relocate::copy_tree
