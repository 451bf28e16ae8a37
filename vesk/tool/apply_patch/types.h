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
  // "\ No newline at end of file" after the hunk's last old (context or removed) line, or after
  // its last new (context or added) line: that side of the file ends without a line feed.
  bool old_no_newline = false;
  bool new_no_newline = false;
  bool operator==(const Hunk&) const = default;
};

struct FilePatch {
  std::vector<Hunk> hunks;
  std::optional<std::string> old_path;  // of the "--- " line; "/dev/null" for a creation
  std::optional<std::string> new_path;  // of the "+++ " line; "/dev/null" for a deletion
  // git's "rename from/to" and "copy from/to" headers: the "---" file becomes (or is copied
  // to) the "+++" file, and the hunks apply to its content.
  enum class Move { None, Rename, Copy };
  Move move = Move::None;
  // git's "new mode" or "new file mode": the file's mode afterwards (100644, 100755, ...).
  std::optional<std::uint32_t> new_mode;
  bool operator==(const FilePatch&) const = default;
};

struct PatchResult {
  std::string name;      // as written in the patch
  std::string old_text;  // empty for a creation
  std::string new_text;  // empty for a deletion
  bool is_create = false;
  bool is_delete = false;
  // For a rename or a copy, the name of the file the content comes from; empty otherwise.
  std::string moved_from;
  bool is_copy = false;
  // The mode the patch gives the file (git's octal 100644, 100755, ...); none when it says none.
  std::optional<std::uint32_t> mode;
  bool operator==(const PatchResult&) const = default;
};

}  // namespace vesk::tool::apply_patch
