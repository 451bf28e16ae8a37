// The records of a parsed unified diff and of one planned file change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::tool::apply_patch {

struct HunkLine {
  enum class Kind { Context, Removed, Added };
  Kind kind = Kind::Context;
  std::string text;  // without the marker character and the line ending
  bool operator==(const HunkLine&) const = default;
};

struct Hunk {
  std::vector<HunkLine> lines;
  // As written in the header: 1-based, 0 for an empty old range at the top of a file.
  std::uint64_t old_start = 0;
  bool operator==(const Hunk&) const = default;
};

struct FilePatch {
  std::vector<Hunk> hunks;
  std::optional<std::string> old_path;  // of the "--- " line; "/dev/null" for a creation
  std::optional<std::string> new_path;  // of the "+++ " line; "/dev/null" for a deletion
  bool operator==(const FilePatch&) const = default;
};

struct PatchResult {
  std::string name;      // as written in the patch
  std::string old_text;  // empty for a creation
  std::string new_text;  // empty for a deletion
  bool is_create = false;
  bool is_delete = false;
  bool operator==(const PatchResult&) const = default;
};

}  // namespace vesk::tool::apply_patch
