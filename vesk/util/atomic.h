// Whole-file replacement that a reader never sees half-written.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace vesk::util {

// Replaces the content of `path` with `bytes`: creates missing parent directories, writes a
// temporary file beside the target and renames it over the target. On any failure the target is
// untouched and the temporary file is gone. A replaced file keeps its permission bits. No flush
// to stable storage is forced.
std::expected<void, std::error_code> atomic_write(const std::filesystem::path& path,
                                                  std::string_view bytes);

// As atomic_write, for files that hold what the user typed or was shown (sessions, plans,
// memory notes, exports): a new file is made 0600 (a replaced one keeps its mode), and missing
// directories are made 0700 (existing ones are left as they are).
std::expected<void, std::error_code> atomic_write_private(const std::filesystem::path& path,
                                                          std::string_view bytes);

// Makes `dir` and any missing parents with mode 0700. An existing `dir` owned by this user loses
// its group and other bits, so a folder made by an earlier version stops being readable by
// other accounts; existing parents are left as they are.
std::expected<void, std::error_code> make_private_dirs(const std::filesystem::path& dir);

// Takes the group and other bits off everything of this user under `dir` (folders and files;
// links are not followed), for folders an earlier version filled open to other accounts. What
// cannot be examined or changed is left as it is.
void close_to_others(const std::filesystem::path& dir);

namespace detail {

// The system calls of atomic_write that can fail once the temporary file exists, so tests can
// make them fail on cue.
struct AtomicWriteOps {
  ssize_t (*write)(int fd, const void* buf, size_t count);
  int (*rename)(const char* from, const char* to);
};

std::expected<void, std::error_code> atomic_write_with(const std::filesystem::path& path,
                                                       std::string_view bytes,
                                                       const AtomicWriteOps& ops,
                                                       bool private_file = false);

}  // namespace detail
}  // namespace vesk::util
