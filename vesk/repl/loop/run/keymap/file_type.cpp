/*
 * Decides whether a path counts as an image by comparing its extension with a list built from TOML
 * files under HOME. The base list comes from defaults.toml, or from the built-in text when that
 * file cannot be read or parsed, and the other .toml files in the directory add to it. Nothing is
 * kept between calls, and the file being judged is not opened.
 */
#include "vesk/repl/loop/run/keymap/file_type.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "vesk/util/env_lock.h"

namespace vesk::repl::loop::run::keymap::file_type {

const std::string_view kDefaultsToml =
    "# Default image extensions recognized by vesk's drag-and-drop handler.\n"
    "# Add or remove entries here \u2014 changes take effect on next drag-drop (no restart "
    "needed).\n"
    "# User overrides: drop a *.toml with the same shape into ~/.vesk/file_types/\n"
    "image_extensions = [\n"
    "    \"png\", \"jpg\", \"jpeg\", \"gif\", \"webp\",\n"
    "    \"svg\", \"bmp\", \"tiff\", \"tif\", \"heic\", \"heif\", \"avif\",\n"
    "]\n";

namespace {

// Bytes outside A to Z stay as they are, so the result does not depend on the locale and UTF-8
// text survives.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return s;
}

std::optional<std::string> read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::optional<Cfg> read_cfg(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;  // never open a FIFO
  auto text = read_whole(p);
  if (!text) return std::nullopt;
  return parse_cfg(*text);
}

}  // namespace

// A missing key and a bad one differ: the first gives an empty list, which is_image_file accepts
// as it stands, the second gives nothing and makes it fall back or skip the file.
std::optional<Cfg> parse_cfg(std::string_view text) {
  toml::table parsed;
  try {
    parsed = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  Cfg cfg;
  const toml::node* node = parsed.get("image_extensions");
  if (node == nullptr) return cfg;
  const toml::array* arr = node->as_array();
  if (arr == nullptr) return std::nullopt;
  for (const toml::node& item : *arr) {
    const auto* s = item.as_string();
    // One item of another type rejects the whole text, strings already collected included.
    if (s == nullptr) return std::nullopt;
    cfg.image_extensions.push_back(s->get());
  }
  return cfg;
}

std::vector<std::string> parse_embedded() {
  auto cfg = parse_cfg(kDefaultsToml);
  return cfg ? cfg->image_extensions : std::vector<std::string>{};
}

bool is_image_file(const std::filesystem::path& p) {
  if (!p.has_extension()) return false;
  // The extension comes with its dot: "shot.PNG" gives ".PNG", then "PNG". A name such as "a."
  // leaves an empty string, and ".png" has no extension at all.
  std::string ext = p.extension().string().substr(1);
  if (ext.empty()) return false;
  ext = ascii_lower(std::move(ext));

  std::vector<std::string> list;
  const auto home_var = vesk::util::env::get("HOME");
  // Points into home_var, which must stay alive as long as home is used.
  const char* home = home_var ? home_var->c_str() : nullptr;
  if (home == nullptr || *home == '\0') {
    list = parse_embedded();
  } else {
    const std::filesystem::path dir = std::filesystem::path(home) / ".vesk" / "file_types";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::filesystem::path defaults = dir / "defaults.toml";
    // The existence test keeps a user's edits. If the directory or file cannot be written, no
    // error is raised; read_cfg then finds no file and the built-in list serves.
    if (!std::filesystem::exists(defaults, ec)) {
      std::ofstream out(defaults, std::ios::binary);
      out << kDefaultsToml;
    }
    if (auto cfg = read_cfg(defaults)) {
      list = std::move(cfg->image_extensions);
    } else {
      list = parse_embedded();
    }
    std::vector<std::filesystem::path> extra;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::filesystem::path& f = it->path();
      if (f.filename() == "defaults.toml" || f.extension() != ".toml") continue;
      extra.push_back(f);
    }
    for (const auto& f : extra) {
      auto cfg = read_cfg(f);
      if (!cfg) continue;
      for (auto& e : cfg->image_extensions) {
        // This comparison is case-sensitive, so "PNG" can join "png"; that is harmless because the
        // final test lowers each entry. The order of the extra files does not matter either, as
        // the answer is plain membership.
        if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(std::move(e));
      }
    }
  }
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& e) { return ascii_lower(e) == ext; });
}

}  // namespace vesk::repl::loop::run::keymap::file_type
