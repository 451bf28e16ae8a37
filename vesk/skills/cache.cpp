/*
 * Converts between a map of skill descriptions and a TOML document under the home directory.
 * Loading parses the whole text, then checks the entries one by one; saving builds a document from
 * the map and writes it out. The functions keep no state between calls, so a change to the map,
 * such as invalidate_skill makes, reaches the disk only through a later save.
 */
#include "vesk/skills/cache.h"

#include <sys/stat.h>
#include <toml++/toml.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "vesk/util/platform.h"
#include "vesk/util/utf8.h"

namespace vesk::skills::cache {
namespace {

// A negative time is refused, because the cast to unsigned would turn -1 into a huge number that
// looks valid.
std::optional<std::uint64_t> whole_seconds(const toml::node* n) {
  if (!n || !n->is_integer()) return std::nullopt;
  const std::int64_t v = n->as_integer()->get();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

std::optional<std::string> text_of(const toml::node* n) {
  if (!n || !n->is_string()) return std::nullopt;
  return n->as_string()->get();
}

}  // namespace

std::optional<std::filesystem::path> cache_path() {
  const auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".vesk/skills-cache.toml";
}

DescriptionCache load_toml_cache() {
  const auto path = cache_path();
  if (!path) return {};
  const auto text = util::read_utf8_file(*path);
  if (!text) return {};
  toml::table doc;
  try {
    doc = toml::parse(*text);
  } catch (const toml::parse_error&) {
    return {};
  }
  DescriptionCache out;
  for (const auto& [key, node] : doc) {
    std::optional<std::uint64_t> mtime;
    std::optional<std::string> description;
    // An entry is either a table with named fields or an array holding time and text in that
    // order; array items past the second are ignored.
    if (const toml::table* t = node.as_table()) {
      mtime = whole_seconds(t->get("mtime"));
      description = text_of(t->get("description"));
    } else if (const toml::array* a = node.as_array(); a && a->size() >= 2) {
      mtime = whole_seconds(a->get(0));
      description = text_of(a->get(1));
    }
    // Returns a new empty map rather than `out`, so good entries read before the bad one are
    // dropped too.
    if (!mtime || !description) return {};
    out[std::string(key.str())] = {*mtime, std::move(*description)};
  }
  return out;
}

void save_toml_cache(const DescriptionCache& cache) {
  const auto path = cache_path();
  if (!path) return;
  toml::table doc;
  for (const auto& [name, entry] : cache) {
    // TOML integers are signed 64-bit: a time beyond them cannot be written at all.
    if (entry.mtime > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return;
    doc.insert(name, toml::table{{"mtime", static_cast<std::int64_t>(entry.mtime)},
                                 {"description", entry.description}});
  }
  // The text is complete before the file is opened, since opening truncates it; the early return
  // above therefore leaves the old file as it was.
  std::ostringstream text;
  text << doc << '\n';
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  if (out) out << text.str();
}

std::optional<std::uint64_t> mtime_secs(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

void invalidate_skill(DescriptionCache& cache, const std::string& name) { cache.erase(name); }

}  // namespace vesk::skills::cache
