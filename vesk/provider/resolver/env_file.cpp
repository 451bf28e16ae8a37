// Reading and writing the provider environment file.
#include "vesk/provider/resolver/env_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "vesk/util/env_lock.h"
#include "vesk/util/utf8.h"

namespace vesk::provider::env_file {
namespace {

constexpr std::string_view kBlank = " \t\r\n\v\f";

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kBlank);
  return s.substr(b, e - b + 1);
}

std::string_view strip_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// A key or value the environment cannot hold is skipped rather than failing the load.
bool settable(const std::string& key, const std::string& value) {
  return !key.empty() && key.find('=') == std::string::npos &&
         key.find('\0') == std::string::npos && value.find('\0') == std::string::npos;
}

// What travels with them: the models named for that endpoint.
constexpr std::array<const char*, 5> kAnthropicSet = {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN",
                                                      "ANTHROPIC_API_KEY", "ANTHROPIC_MODEL",
                                                      "ANTHROPIC_SMALL_FAST_MODEL"};

enum class Source { None, Process, File };

// Where each variable of the set would come from when the file only fills the gaps.
Source source_of(const char* name, const std::map<std::string, std::string>& file) {
  if (!env_unset(name)) return Source::Process;
  auto it = file.find(name);
  return it != file.end() && !it->second.empty() ? Source::File : Source::None;
}

// True when filling the gaps would let the Messages clients send a credential of one place
// (the shell or the file) to an endpoint named by the other, or would put the file's
// credential beside the shell's own endpoint.
bool pairs_key_with_foreign_endpoint(const std::map<std::string, std::string>& file) {
  const Source endpoint = source_of("ANTHROPIC_BASE_URL", file);
  if (endpoint == Source::None) return false;  // the vendor's own endpoint fits any key
  const Source token = source_of("ANTHROPIC_AUTH_TOKEN", file);
  const Source key = source_of("ANTHROPIC_API_KEY", file);
  // The clients take the token first, then the key.
  const Source used = token != Source::None ? token : key;
  if (used != Source::None && used != endpoint) return true;
  return endpoint == Source::Process && (token == Source::File || key == Source::File);
}

bool in_set(const std::string& key) {
  for (const char* k : kAnthropicSet)
    if (key == k) return true;
  return false;
}

}  // namespace

bool env_unset(const char* name) {
  const auto v = vesk::util::env::get(name);
  return !v || v->empty() || !util::is_valid_utf8(*v);
}

std::filesystem::path env_file_path() {
  if (const auto home = vesk::util::env::get("HOME"))
    return std::filesystem::path(*home) / ".vesk" / "vesk.env";
  // A working directory that is gone leaves the relative path, which simply is not found.
  std::error_code ec;
  return std::filesystem::current_path(ec) / ".vesk" / "vesk.env";
}

std::map<std::string, std::string> parse_env_text(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.size() >= 7 && line.starts_with("export ")) line.remove_prefix(7);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key(trim(line.substr(0, eq)));
    std::string_view value = line.substr(eq + 1);
    value = strip_char(value, '"');
    value = strip_char(value, '\'');
    if (const auto hash = value.find('#'); hash != std::string_view::npos)
      value = value.substr(0, hash);
    value = trim(value);
    if (key.empty()) continue;
    out[key] = std::string(value);
  }
  return out;
}

Result<std::map<std::string, std::string>> parse_env_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::io(errno != 0 ? errno : EIO));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return fail(Error::io(EIO));
  const std::string text = ss.str();
  if (!util::is_valid_utf8(text))
    return fail(Error::io_message("stream did not contain valid UTF-8"));
  return parse_env_text(text);
}

Result<void> source_env_defaults(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(path, ec)) return {};
  auto map = parse_env_file(path);
  if (!map) return fail(std::move(map.error()));

  const bool skip_set = pairs_key_with_foreign_endpoint(*map);
  for (const auto& [key, value] : *map) {
    if (!settable(key, value)) continue;
    if (skip_set && in_set(key)) continue;
    if (!env_unset(key.c_str())) continue;
    vesk::util::env::set(key.c_str(), value);
  }
  return {};
}

Result<void> source_env_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  auto map = parse_env_file(path);
  if (!map) return fail(std::move(map.error()));
  for (const auto& [key, value] : *map)
    if (settable(key, value)) vesk::util::env::set(key.c_str(), value);
  return {};
}

Result<void> source_route_env_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  auto map = parse_env_file(path);
  if (!map) return fail(std::move(map.error()));
  for (const char* k : kAnthropicSet)
    if (!map->contains(k)) vesk::util::env::unset(k);
  for (const auto& [key, value] : *map)
    if (settable(key, value)) vesk::util::env::set(key, value);
  return {};
}

Result<void> write_env_file(const std::filesystem::path& path, std::string_view contents) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  const std::string tmp = path.string() + ".tmp." + std::to_string(::getpid());
  // Created private from the first byte: the key is never readable by others, not even
  // between the write and a later chmod.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::io(errno));
  if (::fchmod(fd, 0600) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(Error::io(e));
  }
  std::string_view rest = contents;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(Error::io(e));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return fail(Error::io(e));
  }
  return {};
}

}  // namespace vesk::provider::env_file
