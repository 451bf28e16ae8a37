// Provider environment files; see env.h.
#include "vesk/catalog_services/env.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "vesk/model_catalog/catalog.h"
#include "vesk/util/env_lock.h"
#include "vesk/util/platform.h"
#include "vesk/util/utf8.h"

namespace vesk::model_catalog::env {
namespace {
namespace stdfs = std::filesystem;

// Finds a provider's env file, parses it into a map and, on request, copies that map into the
// process environment. `read_provider_env` chains the path look-up, `read_all` and
// `parse_env_text`, which passes each value through `value_of` and `fs::expand_vars` together with
// the assignments made so far. `load_provider_env` starts setting variables only after the whole
// file has been read and parsed, so a failed read changes nothing. `provider_has_key` looks at the
// environment alone: a key that stands only in a file counts once that file has been loaded.
bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "Foo.AI" becomes "fooai". Spaces and hyphens stay, so they must appear in the file name too.
std::string normalised(std::string_view provider) {
  std::string out = lower(provider);
  std::erase(out, '.');
  return out;
}

// A value that is not valid UTF-8 counts as unset, which keeps it out of expanded values.
std::optional<std::string> env_value(const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto v = util::env::get(name);
  if (!v || !util::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// The file's bytes with the system's description of a failure.
std::expected<std::string, std::string> read_all(const stdfs::path& p) {
  // Opening a directory read-only succeeds on POSIX systems; the failure then comes from `read`
  // below. `O_CLOEXEC` keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because `close` may overwrite `errno`.
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, as a character may straddle two 8192-byte reads. One bad byte
  // rejects the entire file.
  if (!util::is_valid_utf8(out))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return out;
}

std::string value_of(std::string_view raw, const VarMap& vars) {
  std::string_view v = util::trim_white_space(raw);
  // The length test matters for a value that is a single quote character: it is both front and
  // back, and `size() - 2` would wrap around.
  if (v.size() >= 2 &&
      ((v.front() == '"' && v.back() == '"') || (v.front() == '\'' && v.back() == '\'')))
    v = v.substr(1, v.size() - 2);
  // Runs after the quotes are gone, so `"a #b"` becomes `a`. In `"q" # note` the last character is
  // not a quote, so nothing is stripped and the quotes stay.
  if (auto cut = v.find(" #"); cut != std::string_view::npos) v = v.substr(0, cut);
  v = util::trim_white_space(v);
  // Expansion comes last, so a " #" or outer spaces brought in by a variable are kept.
  return fs::expand_vars(v, vars);
}
}  // namespace

namespace fs {
// The newer folder wins as soon as it exists, even when empty. The returned path need not exist,
// and without a home directory it is relative to the working directory.
stdfs::path providers_dir() {
  auto home = platform::home_dir();
  const stdfs::path base = home ? *home : stdfs::path(".");
  std::error_code ec;
  const stdfs::path ours = base / ".vesk" / "providers";
  if (stdfs::exists(ours, ec)) return ours;
  const stdfs::path legacy = base / ".claude" / "providers";
  if (stdfs::exists(legacy, ec)) return legacy;
  return ours;
}

std::optional<stdfs::path> provider_env_path(std::string_view provider) {
  const std::string norm = normalised(provider);
  const stdfs::path dir = providers_dir();
  std::error_code ec;
  const stdfs::path exact = dir / (norm + ".env");
  if (stdfs::exists(exact, ec)) return exact;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<stdfs::path> candidates;
  // The hyphen keeps other providers out: "acme-" matches `acme-b.env` but not `acmex.env`.
  const std::string prefix = norm + "-";
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const stdfs::path& p = it->path();
    if (p.extension() != ".env") continue;
    const std::string stem = p.stem().string();
    if (!util::is_valid_utf8(stem) || !stem.starts_with(prefix)) continue;
    candidates.push_back(p);
  }
  // All candidates share one folder, so path length ranks the file names, in bytes. Equal lengths
  // keep the directory's listing order, which is not specified.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    return a.native().size() < b.native().size();
  });
  if (candidates.empty()) return std::nullopt;
  return candidates.front();
}

// A single pass from left to right: inserted text goes straight to `out` and is not scanned again,
// so a value containing "$" cannot start another expansion.
std::string expand_vars(std::string_view value, const VarMap& vars) {
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    if (value[i] != '$') {
      out += value[i++];
      continue;
    }
    std::string name;
    if (i + 1 < value.size() && value[i + 1] == '{') {
      const auto close = value.find('}', i + 2);
      if (i + 2 >= value.size()) {
        i += 2;  // "${" at the very end names nothing
      } else if (close == std::string_view::npos) {
        // Without a closing brace the rest of the value is the name: `${A rest` looks up "A rest",
        // not "A".
        name = std::string(value.substr(i + 2));
        i = value.size();
      } else {
        name = std::string(value.substr(i + 2, close - i - 2));
        i = close + 1;
      }
    } else if (i + 1 < value.size() && name_char(value[i + 1])) {
      std::size_t j = i + 1;
      while (j < value.size() && name_char(value[j])) ++j;
      name = std::string(value.substr(i + 1, j - i - 1));
      i = j;
    } else {
      ++i;  // a lone "$" names nothing and disappears
    }
    if (name.empty()) continue;
    // Being present decides, not being non-empty: an empty assignment in the file hides a variable
    // of the same name in the environment.
    if (auto it = vars.find(name); it != vars.end()) {
      out += it->second;
    } else if (auto v = env_value(name)) {
      out += *v;
    }
  }
  return out;
}
}  // namespace fs

VarMap parse_env_text(std::string_view text) {
  VarMap vars;
  std::size_t pos = 0;
  // The position `size() + 1` marks the end. For "A=1\n" a last pass at position 4 sees an empty
  // line and skips it; without the newline, the first pass already sets 4, past the size of 3.
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = util::trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line.remove_prefix(7);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = util::trim_white_space(line.substr(0, eq));
    if (name.empty()) continue;
    // `vars` holds only the lines above this one, so a reference to a later line falls back to the
    // environment.
    std::string value = value_of(line.substr(eq + 1), vars);
    vars.insert_or_assign(std::string(name), std::move(value));
  }
  return vars;
}

Result<VarMap> read_provider_env(std::string_view provider) {
  auto path = fs::provider_env_path(provider);
  if (!path)
    return fail(Error::config("No env file found for provider '" + std::string(provider) +
                              "' in ~/.vesk/providers/"));
  auto text = read_all(*path);
  if (!text) return fail(Error::config("Cannot read " + path->string() + ": " + text.error()));
  return parse_env_text(*text);
}

Result<void> load_provider_env(std::string_view provider) {
  auto vars = read_provider_env(provider);
  if (!vars) return fail(vars.error());
  for (const auto& [name, value] : *vars) {
    // A name or value the system refuses (a NUL, an "=" in the name) is skipped, not fatal.
    if (value.empty() || name.find('\0') != std::string::npos ||
        value.find('\0') != std::string::npos)
      continue;
    // Through the lock: the detection task reads these variables from its own thread.
    (void)util::env::set(name, value);
  }
  return {};
}

bool provider_has_key(std::string_view provider) {
  // Must come before `key_vars_map()`, which is filled by the catalogue build.
  ensure_loaded();
  const KeyVarsMap& map = key_vars_map();
  auto it = map.find(provider);
  if (it == map.end()) return false;
  for (const std::string& var : it->second) {
    if (auto v = env_value(var); v && !v->empty()) return true;
  }
  return false;
}

}  // namespace vesk::model_catalog::env
