/*
 * Maps some setting keys to environment variables and rewrites the env file that holds them. An
 * update reads the whole file, changes or appends lines in memory, makes sure the file exists with
 * private permissions and then replaces it in one step. Each failure before the replacement leaves
 * existing text as it was.
 */
#include "vesk/repl/commands/settings/env.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include "vesk/config/paths.h"
#include "vesk/util/atomic.h"

namespace vesk::repl::commands::settings::env {
namespace fs = std::filesystem;

std::optional<std::pair<std::string, std::string>> mlx_env_pair(std::string_view key,
                                                                std::string_view value) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kMirror{{
      {"mlx.host", "VESK_MLX_HOST"},
      {"mlx.port", "VESK_MLX_PORT"},
      {"mlx.model", "VESK_MLX_MODEL"},
      {"mlx.backend", "VESK_MLX_BACKEND"},
      {"mlx.autostart", "VESK_MLX_AUTOSTART"},
      {"mlx.auto_unload", "VESK_MLX_AUTO_UNLOAD"},
      {"mlx.auto_stop_server", "VESK_MLX_AUTO_STOP"},
      {"search.backend", "VESK_SEARCH_BACKEND"},
  }};
  for (const auto& [k, var] : kMirror)
    if (k == key) return std::pair<std::string, std::string>{std::string(var), std::string(value)};
  return std::nullopt;
}

std::optional<fs::path> vesk_env_path() {
  auto home = config::home_dir();
  if (!home) return std::nullopt;
  return *home / ".vesk/vesk.env";
}

namespace {

// A final newline adds no empty line: "A=1\n" and "A=1" both give one line. One trailing CR is
// dropped from each line, so a CRLF file is written back with LF.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

bool assigns(std::string_view line, std::string_view name) {
  size_t i = line.find_first_not_of(" \t\v\f\r");
  if (i == std::string_view::npos) return false;
  line.remove_prefix(i);
  // The '=' must follow the name directly, so VESK_MLX_HOST does not match "VESK_MLX_HOSTNAME=x".
  // The size check comes first because it keeps the index in range.
  return line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=';
}

// A new file is made owner-only before anything is written into it; the atomic replace then
// keeps those bits.
Result<void> create_private(const fs::path& path) {
  // O_EXCL makes this call create the file or fail, so a file that is already there is neither
  // opened nor truncated.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return std::unexpected(Error::io(errno));
  }
  ::close(fd);
  return {};
}

}  // namespace

Result<void> write_vesk_env(std::string_view name, std::string_view value) {
  auto path = vesk_env_path();
  if (!path)
    return std::unexpected(Error::config("cannot determine home directory for ~/.vesk/vesk.env"));
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return std::unexpected(Error::io(ec));
  std::string text;
  if (fs::exists(*path, ec)) {
    // Refusing keeps every line (a provider key among them) rather than rewriting a part.
    auto read = config::read_utf8_file(*path);
    if (!read) return std::unexpected(read.error());
    text = std::move(*read);
  } else if (ec) {
    // A missing file does not set `ec`; it goes on with empty text. Other lookup errors stop here,
    // before the file could be mistaken for a new one.
    return std::unexpected(Error::io(ec));
  }
  std::vector<std::string> lines = split_lines(text);
  const std::string assignment = fmt::format("{}={}", name, value);
  bool matched = false;
  // Duplicates are all changed, so it does not matter which one a reader takes. The whole line is
  // replaced, including its indentation.
  for (std::string& line : lines) {
    if (!assigns(line, name)) continue;
    line = assignment;
    matched = true;
  }
  if (!matched) {
    // The empty line separates the new entry from earlier text; an empty file gets none.
    if (!lines.empty()) lines.emplace_back();
    lines.push_back(assignment);
  }
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  // Comes after the read and the edit, so a refused file is not touched, and before the
  // replacement, which needs the permission bits in place.
  if (auto made = create_private(*path); !made) return made;
  if (auto w = util::atomic_write(*path, out); !w) return std::unexpected(Error::io(w.error()));
  return {};
}

}  // namespace vesk::repl::commands::settings::env
