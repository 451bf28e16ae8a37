// The files API over the serve root: what the HTTP routes under /files and the two JSON-RPC
// methods share. Every client path is confined to the root, and opened beneath a descriptor
// of the root, so a directory swapped for a link between the check and the open cannot lead
// out of it.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/tool/remote_fs/remote_fs.h"

namespace vesk::serve::web {
struct Routes;
}

namespace vesk::serve::files {

// Reads above this are refused rather than held in memory.
inline constexpr std::size_t kReadLimit = 64u << 20;

// VESK_SERVE_ROOT when set and valid UTF-8, else the working directory, else the empty path.
tool::RemoteFs remote_fs();

struct Entry {
  std::string name;  // raw bytes of the file name
  bool is_dir = false;
};

// The whole text of the file at the client path, or the reason.
std::expected<std::string, std::string> read_text(std::string_view path);
// The entries of the directory at the client path in enumeration order, or the reason.
// `skip_bad` leaves out entries that fail to be read instead of failing.
std::expected<std::vector<Entry>, std::string> list_dir(std::string_view path, bool skip_bad);
// Writes `content` to the client path through a temporary file of its own, then a rename.
std::expected<void, std::string> write_text(std::string_view path, const std::string& content,
                                            bool overwrite);

namespace detail {
// Opens by walking one component at a time without following links, as where the kernel has
// no openat2 (`on`), or by openat2 again (`!on`, where the kernel has it).
void use_component_walk(bool on);
}  // namespace detail

// GET /files/list, GET /files/read and POST /files/write, with 405 for their other methods.
void mount(web::Routes& routes);

}  // namespace vesk::serve::files
