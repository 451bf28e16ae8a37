#include "vesk/codemap/codemap.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "vesk/git/git_service.h"
#include "vesk/util/platform.h"
#include "vesk/util/utf8.h"

namespace vesk::codemap {
namespace fs = std::filesystem;

namespace paths {

std::string project_name(const fs::path& root) {
  fs::path p = root;
  // A trailing separator names the same directory.
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  const std::string last = p.filename().native();
  if (last.empty() || last == "." || last == ".." || !util::is_valid_utf8(last)) return "unknown";
  return last;
}

fs::path codemap_dir(const fs::path& root) {
  const fs::path home = platform::home_dir().value_or(fs::path("."));
  return home / ".vesk" / "codemaps" / project_name(root);
}

Res<fs::path> ensure_dir(const fs::path& root) {
  const fs::path dir = codemap_dir(root);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create codemap dir: {}", ec.message()));
  return dir;
}

fs::path file_tree_path(const fs::path& root) { return codemap_dir(root) / "file_tree.toml"; }
fs::path meta_path(const fs::path& root) { return codemap_dir(root) / "meta.toml"; }

}  // namespace paths

namespace cache {
namespace {

std::string quoted(const std::string& s) {
  std::ostringstream os;
  os << toml::value<std::string>(s);
  return os.str();
}

// TOML integers are signed 64-bit.
Res<std::string> integer(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(fmt::format("integer {} is out of the range TOML can hold", v));
  }
  return std::to_string(v);
}

Res<std::string> serialize_tree(const FileTreeDigest& d) {
  if (d.entries.empty()) return std::string("entries = []\n");
  std::string out;
  for (std::size_t i = 0; i < d.entries.size(); ++i) {
    const TreeEntry& e = d.entries[i];
    if (i) out += '\n';
    out += "[[entries]]\n";
    out += "kind = " + quoted(e.kind) + "\n";
    out += "name = " + quoted(e.name) + "\n";
    out += "path = " + quoted(e.path) + "\n";
    auto depth = integer(e.depth);
    if (!depth) return std::unexpected(depth.error());
    out += "depth = " + *depth + "\n";
    for (auto [key, value] : {std::pair{"size", e.size}, std::pair{"child_count", e.child_count}}) {
      if (!value) continue;
      auto v = integer(*value);
      if (!v) return std::unexpected(v.error());
      out += fmt::format("{} = {}\n", key, *v);
    }
  }
  return out;
}

Res<std::string> serialize_meta(const CodemapMeta& m) {
  auto count = integer(m.entry_count);
  if (!count) return std::unexpected(count.error());
  return "built_at = " + quoted(m.built_at) + "\nroot_marker = " + quoted(m.root_marker) +
         "\nentry_count = " + *count + "\n";
}

std::optional<std::string> text_of(const toml::node* n) {
  if (!n || !n->is_string()) return std::nullopt;
  return n->as_string()->get();
}

std::optional<std::uint64_t> count_of(const toml::node* n) {
  if (!n || !n->is_integer()) return std::nullopt;
  const std::int64_t v = n->as_integer()->get();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

std::optional<TreeEntry> read_entry(const toml::node& node) {
  TreeEntry e;
  std::optional<std::string> kind, name, path;
  std::optional<std::uint64_t> depth;
  if (const toml::table* t = node.as_table()) {
    kind = text_of(t->get("kind"));
    name = text_of(t->get("name"));
    path = text_of(t->get("path"));
    depth = count_of(t->get("depth"));
    for (auto [key, slot] :
         {std::pair{"size", &e.size}, std::pair{"child_count", &e.child_count}}) {
      if (const toml::node* n = t->get(key)) {
        *slot = count_of(n);
        if (!*slot) return std::nullopt;
      }
    }
  } else if (const toml::array* a = node.as_array()) {
    if (a->size() != 6) return std::nullopt;
    kind = text_of(a->get(0));
    name = text_of(a->get(1));
    path = text_of(a->get(2));
    depth = count_of(a->get(3));
    e.size = count_of(a->get(4));
    e.child_count = count_of(a->get(5));
    if (!e.size || !e.child_count) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!kind || !name || !path || !depth) return std::nullopt;
  e.kind = std::move(*kind);
  e.name = std::move(*name);
  e.path = std::move(*path);
  e.depth = *depth;
  return e;
}

std::optional<toml::table> parse_doc(const std::string& text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

Res<void> save(const fs::path& root, const fs::path& path, const Res<std::string>& text,
               std::string_view what) {
  if (auto dir = paths::ensure_dir(root); !dir) return std::unexpected(dir.error());
  if (!text) return std::unexpected(fmt::format("serialize {}: {}", what, text.error()));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out << *text;
  if (out) out.flush();
  if (!out) return std::unexpected(fmt::format("write {}: {}", what, std::strerror(errno)));
  return {};
}

}  // namespace

std::string tree_to_toml(const FileTreeDigest& digest) {
  return serialize_tree(digest).value_or("");
}
std::string meta_to_toml(const CodemapMeta& meta) { return serialize_meta(meta).value_or(""); }

std::optional<FileTreeDigest> parse_file_tree(const std::string& text) {
  auto doc = parse_doc(text);
  if (!doc) return std::nullopt;
  const toml::node* entries = doc->get("entries");
  if (!entries || !entries->is_array()) return std::nullopt;
  FileTreeDigest d;
  for (const toml::node& n : *entries->as_array()) {
    auto e = read_entry(n);
    if (!e) return std::nullopt;
    d.entries.push_back(std::move(*e));
  }
  return d;
}

std::optional<CodemapMeta> parse_meta(const std::string& text) {
  auto doc = parse_doc(text);
  if (!doc) return std::nullopt;
  auto built_at = text_of(doc->get("built_at"));
  auto marker = text_of(doc->get("root_marker"));
  auto count = count_of(doc->get("entry_count"));
  if (!built_at || !marker || !count) return std::nullopt;
  return CodemapMeta{std::move(*built_at), std::move(*marker), *count};
}

Res<void> save_file_tree(const fs::path& root, const FileTreeDigest& digest) {
  return save(root, paths::file_tree_path(root), serialize_tree(digest), "tree");
}

Res<void> save_meta(const fs::path& root, const CodemapMeta& meta) {
  return save(root, paths::meta_path(root), serialize_meta(meta), "meta");
}

std::optional<FileTreeDigest> load_file_tree(const fs::path& root) {
  auto text = util::read_utf8_file(paths::file_tree_path(root));
  if (!text) return std::nullopt;
  return parse_file_tree(*text);
}

std::optional<CodemapMeta> load_meta(const fs::path& root) {
  auto text = util::read_utf8_file(paths::meta_path(root));
  if (!text) return std::nullopt;
  return parse_meta(*text);
}

std::string root_marker(const fs::path& root) {
  if (auto repo = git::GitService::open(root)) {
    if (auto head = repo->rev_parse("HEAD"); head && !head->empty()) return *head;
  }
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || st.st_mtime < 0) return "mtime:0";
  return fmt::format("mtime:{}", static_cast<long long>(st.st_mtime));
}

bool is_stale(const fs::path& root) {
  auto meta = load_meta(root);
  if (!meta) return true;
  return meta->root_marker != root_marker(root);
}

}  // namespace cache

namespace build {
namespace {

std::uint64_t count_children(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::uint64_t n = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    ++n;
  }
  return n;
}

}  // namespace

void walk_dir(const fs::path& dir, const std::string& prefix, std::uint64_t depth,
              std::vector<TreeEntry>& out) {
  if (depth > kMaxDepth || out.size() >= kMaxEntries) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::directory_entry> items;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    items.push_back(*it);
  }
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  for (const fs::directory_entry& item : items) {
    if (out.size() >= kMaxEntries) return;
    const std::string name = util::to_utf8_lossy(item.path().filename().native());
    if (name.starts_with('.')) continue;
    const std::string path = prefix.empty() ? name : prefix + "/" + name;
    std::error_code sec;
    const bool is_dir = item.is_directory(sec) && !item.is_symlink(sec);
    if (is_dir) {
      out.push_back({"dir", name, path, depth, std::nullopt, count_children(item.path())});
      walk_dir(item.path(), path, depth + 1, out);
    } else {
      // The link's own size, never its target's.
      struct stat st {};
      const std::uint64_t size =
          ::lstat(item.path().c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      out.push_back({"file", name, path, depth, size, std::nullopt});
    }
  }
}

Res<FileTreeDigest> build_file_tree(const fs::path& root) {
  if (auto dir = paths::ensure_dir(root); !dir) return std::unexpected(dir.error());
  FileTreeDigest digest;
  walk_dir(root, "", 0, digest.entries);
  if (auto saved = cache::save_file_tree(root, digest); !saved) {
    return std::unexpected(saved.error());
  }
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  CodemapMeta meta{std::to_string(std::max<long long>(secs, 0)), cache::root_marker(root),
                   digest.entries.size()};
  if (auto saved = cache::save_meta(root, meta); !saved) return std::unexpected(saved.error());
  return digest;
}

}  // namespace build
}  // namespace vesk::codemap
