// Configuration file lookups, legacy JSON conversion and the project-root walk.
#include "vesk/config/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "vesk/util/atomic.h"
#include "vesk/util/platform.h"
#include "vesk/util/record/detail.h"
#include "vesk/util/utf8.h"

namespace vesk::config {
namespace {

namespace rd = vesk::record::detail;

// Finds the configuration file to use below the home directory or a given base, converts an old
// config.json to TOML on the way, and locates the root of the project around a directory. A lookup
// tries the conversion first and then takes the first existing candidate, so it can write to disk.
// The conversion builds a tree of tables with already rendered values and gives up as a whole if
// any part has no TOML form. Missing files and failed conversions come back as empty or false,
// while read_utf8_file reports errors.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);  // follows links; errors count as "does not exist"
}

// Any entry with one of these names marks a root, whether file or directory. `.git` is tested
// separately because it has to be a directory.
constexpr std::array<const char*, 18> kMarkers = {
    ".vesk",     "package.json", "Cargo.toml",  "pyproject.toml", "setup.py",      "CMakeLists.txt",
    "Makefile",  "go.mod",       "pom.xml",     "build.gradle",   "composer.json", "Gemfile",
    "deno.json", "BUILD.bazel",  "meson.build", ".claude",        ".vscode",       ".hg"};

// Conversion has to come before the search so that a fresh config.toml is found at once. If it
// fails, config.json is still there as the last candidate.
std::optional<fs::path> existing_in(const fs::path& base) {
  const fs::path dir = base / ".vesk";
  migrate_config_json(dir / "config.json", dir / "config.toml");
  const std::array<fs::path, 4> candidates = {dir / "config.toml", dir / "config.yaml",
                                              dir / "config.yml", dir / "config.json"};
  return first_existing(candidates);
}

// Declared early because tables, arrays and values call each other recursively.
bool inline_value(const nlohmann::json& v, std::string& out);

bool inline_table(const nlohmann::json& obj, std::string& out) {
  std::string err, key, item;
  out = "{ ";
  bool first = true;
  for (const auto& [k, v] : obj.items()) {
    if (!rd::toml_string(k, key, err) || !inline_value(v, item)) return false;
    if (!first) out += ", ";
    first = false;
    out += key + " = " + item;
  }
  // The opening already ends in a space, so an empty object gives `{ }` without a second one.
  out += first ? "}" : " }";
  return true;
}

bool array_value(const nlohmann::json& arr, std::string& out) {
  std::vector<std::string> items;
  for (const auto& e : arr) {
    // The reference from emplace_back is used up before the next one can reallocate the vector.
    if (!inline_value(e, items.emplace_back())) return false;
  }
  if (items.size() < 2) {
    out = items.empty() ? "[]" : "[" + items[0] + "]";
    return true;
  }
  // Two or more items go on separate lines: `[1, 2]` becomes `[`, `    1,`, `    2,` and `]`. TOML
  // allows the trailing comma.
  out = "[\n";
  for (const auto& i : items) out += "    " + i + ",\n";
  out += "]";
  return true;
}

bool inline_value(const nlohmann::json& v, std::string& out) {
  std::string err;
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      out = rd::toml_bool(v.get<bool>());
      return true;
    case nlohmann::json::value_t::number_integer:
      out = std::to_string(v.get<std::int64_t>());
      return true;
    // The JSON parser stores non-negative integers as unsigned, so a port such as 8765 comes
    // through here. Integers here must fit a signed 64-bit value; anything above that limit stops
    // the conversion instead of wrapping.
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
      out = std::to_string(u);
      return true;
    }
    case nlohmann::json::value_t::number_float:
      out = rd::toml_float(v.get<double>());
      return true;
    case nlohmann::json::value_t::string:
      return rd::toml_string(v.get_ref<const std::string&>(), out, err);
    case nlohmann::json::value_t::array:
      return array_value(v, out);
    case nlohmann::json::value_t::object:
      return inline_table(v, out);
    // The false travels up through every caller, so a single null anywhere means no TOML file is
    // written.
    default:
      return false;  // null, binary, discarded
  }
}

// Objects become tables; objects inside arrays stay inline.
bool build_table(const nlohmann::json& obj, rd::TomlItem& out) {
  out.kind = rd::TomlItem::Kind::table;
  for (const auto& [k, v] : obj.items()) {
    std::string err, key_check;
    // Only checks that the key can be written; the tree stores the raw key.
    if (!rd::toml_string(k, key_check, err)) return false;
    if (v.is_object()) {
      rd::TomlItem sub;
      if (!build_table(v, sub)) return false;
      out.tables.emplace_back(k, std::move(sub));
    } else {
      std::string text;
      if (!inline_value(v, text)) return false;
      out.values.emplace_back(k, std::move(text));
    }
  }
  return true;
}

}  // namespace

namespace detail {

std::optional<std::string> json_to_toml(const std::string& json_text) {
  // With exceptions turned off, malformed text gives a discarded value, which the next line tests.
  auto v = nlohmann::json::parse(json_text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  rd::TomlItem root;
  if (!build_table(v, root)) return std::nullopt;
  return rd::render_toml(root);
}

}  // namespace detail

std::optional<fs::path> home_dir() { return platform::home_dir(); }

std::optional<fs::path> global_config_path() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".vesk/config.toml";
}

fs::path local_config_path(const fs::path& root) { return root / ".vesk/config.toml"; }

std::optional<fs::path> existing_global_config_path() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return existing_in(*home);
}

std::optional<fs::path> existing_local_config_path(const fs::path& base) {
  return existing_in(base);
}

std::optional<fs::path> first_existing(std::span<const fs::path> candidates) {
  for (const fs::path& c : candidates) {
    if (path_exists(c)) return c;
  }
  return std::nullopt;
}

// False covers both "nothing to do" and "could not convert". An existing TOML file is never
// overwritten, and the JSON file is left in place.
bool migrate_config_json(const fs::path& json_path, const fs::path& toml_path) {
  if (path_exists(toml_path) || !path_exists(json_path)) return false;
  auto text = read_utf8_file(json_path);
  if (!text) return false;
  auto toml = detail::json_to_toml(*text);
  if (!toml) return false;
  std::error_code ec;
  fs::create_directories(toml_path.parent_path(), ec);
  // Through a temporary file: a converted file cut short by a crash would fail every later
  // start, and it would never be converted again since it then exists.
  return util::atomic_write(toml_path, *toml).has_value();
}

fs::path find_project_root(const fs::path& start) {
  fs::path origin = start;
  if (origin.is_relative()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) origin = cwd / origin;
  }
  std::error_code ec;
  // Fails if the path doesn't exist; the walk then goes on with the path as built so far.
  fs::path canonical = fs::canonical(origin, ec);
  if (!ec) origin = canonical;
  const auto home = home_dir();

  fs::path dir = origin;
  while (true) {
    std::error_code dir_ec;
    if (fs::is_directory(dir / ".git", dir_ec)) return dir;
    for (const char* marker : kMarkers) {
      if (path_exists(dir / marker)) return dir;
    }
    fs::path parent = dir.parent_path();
    // The top directory is its own parent. Without a marker the answer is the starting directory,
    // not the top.
    if (parent == dir || parent.empty()) return origin;
    dir = std::move(parent);
    // Tested after moving up, so home is examined only when the walk starts there. Otherwise its
    // own `.vesk` would claim everything below it: from /home/u/a/b without markers, the walk
    // checks b and a, reaches /home/u and returns /home/u/a/b.
    if (home && dir == *home) return origin;
  }
}

Result<std::string> read_utf8_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::io(errno));
  std::string text;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return fail(Error::io(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, since a multi-byte character can be split between two reads.
  if (!util::is_valid_utf8(text)) {
    return fail(Error::io_message("stream did not contain valid UTF-8"));
  }
  return text;
}

}  // namespace vesk::config
