// Reading, caching, rewriting and walking the model-roots file; see roots.h.
#include "vesk/model_files/roots/roots.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "vesk/model_files/formats/formats.h"
#include "vesk/model_files/roots/probe.h"
#include "vesk/util/atomic.h"
#include "vesk/util/plain_text.h"
#include "vesk/util/platform.h"
#include "vesk/util/record/record.h"
#include "vesk/util/utf8.h"

namespace vesk::model_catalog::roots {
namespace {

namespace fs = std::filesystem;

fs::path home_or_dot() {
  auto home = platform::home_dir();
  return home ? *home : fs::path(".");
}

struct RootFields {
  std::string path;
  std::string label;
  std::uint64_t depth = 2;
  bool enabled = true;
  std::vector<std::string> exclude;
  static void describe(record::Fields<RootFields>& f) {
    f.name("Root");
    f.field("path", &RootFields::path);
    f.field("label", &RootFields::label).or_default();
    f.field("depth", &RootFields::depth).or_default();
    f.field("enabled", &RootFields::enabled).or_default();
    f.field("exclude", &RootFields::exclude).or_default();
  }
};

struct FileFields {
  std::optional<std::string> lmstudio_dir;
  std::optional<std::string> lms_bin;
  std::optional<std::string> raziduvo_root;
  std::vector<RootFields> roots;
  static void describe(record::Fields<FileFields>& f) {
    f.name("RootsFile");
    f.field("lmstudio_dir", &FileFields::lmstudio_dir);
    f.field("lms_bin", &FileFields::lms_bin);
    f.field("raziduvo_root", &FileFields::raziduvo_root);
    f.field("roots", &FileFields::roots).or_default();
  }
};

// Handed-out copies are never freed, so a reference stays valid after the slot is replaced.
std::shared_mutex cache_mutex;
const RootsFile* cached = nullptr;
// Every copy ever loaded, so that none is freed (and none counts as leaked).
std::vector<std::unique_ptr<const RootsFile>>& loaded_copies() {
  static auto* all = new std::vector<std::unique_ptr<const RootsFile>>;
  return *all;
}

RootsFile load_from_disk() {
  const fs::path path = config_path();
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) {
    fs::create_directories(path.parent_path(), ec);
    (void)util::atomic_write(path, seeded_contents());
  }
  auto text = util::read_utf8_file(path);
  if (!text) return {};
  return parse(*text).value_or(RootsFile{});
}

// The groups are looked up once per walk: every lookup reads the formats file.
struct Groups {
  std::string safetensors = formats::group_for("safetensors");
  std::string gguf = formats::group_for("gguf");
};

ModelEntry local_row(std::string display, std::string id, std::string group, std::string folder) {
  return ModelEntry(std::move(display), std::move(id), std::move(group), std::move(folder), 0, 0,
                    true, false, true, false, true);
}

ModelEntry gguf_row_in(const fs::path& file, const std::string& group) {
  return local_row(util::to_utf8_lossy(file.stem().string()), util::to_utf8_lossy(file.string()),
                   group, util::to_utf8_lossy(file.parent_path().string()));
}

ModelEntry mlx_row_in(std::string name, const fs::path& folder, const std::string& group) {
  const std::string text = util::to_utf8_lossy(folder.string());
  return local_row(std::move(name), text, group, text);
}

bool named_in(std::string_view name, const std::vector<std::string>& names) {
  const std::string l = ascii_lower(name);
  for (const std::string& n : names)
    if (ascii_lower(n) == l) return true;
  return false;
}

void walk(const fs::path& folder, std::uint64_t depth, const std::vector<std::string>& exclude,
          const std::optional<fs::path>& store, const Groups& groups,
          std::vector<ModelEntry>& out) {
  if (depth == 0) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    const std::string name = util::to_utf8_lossy(p.filename().string());
    if (name.starts_with(".") || name.starts_with("_") || named_in(name, exclude)) continue;
    if (store && path_starts_with(p, *store)) continue;
    std::error_code dec;
    if (it->is_directory(dec)) {  // follows links
      if (is_mlx_model(p)) {
        out.push_back(mlx_row_in(name, p, groups.safetensors));
      } else {
        walk(p, depth - 1, exclude, store, groups, out);
      }
    } else if (has_extension(p, "gguf")) {
      out.push_back(gguf_row_in(p, groups.gguf));
    }
  }
}

}  // namespace

bool has_extension(const fs::path& p, std::string_view ext) {
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0 && std::string_view(name).substr(dot + 1) == ext;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n";
  const auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

fs::path config_path() { return home_or_dot() / ".vesk" / "model-roots.toml"; }

fs::path expand(std::string_view text) {
  if (text.starts_with("~/")) return home_or_dot() / fs::path(text.substr(2));
  return fs::path(text);
}

bool path_starts_with(const fs::path& p, const fs::path& base) {
  auto b = base.begin(), be = base.end();
  auto i = p.begin(), ie = p.end();
  for (; b != be; ++b, ++i) {
    if (b->empty() && std::next(b) == be) break;  // a trailing separator
    if (i == ie || *i != *b) return false;
  }
  return true;
}

std::expected<RootsFile, std::string> parse(std::string_view text) {
  auto r = record::read_toml<FileFields>(text);
  if (!r) return std::unexpected(r.error().message);
  RootsFile f{std::move(r->lmstudio_dir), std::move(r->lms_bin), std::move(r->raziduvo_root), {}};
  for (RootFields& root : r->roots) {
    f.roots.push_back(Root{std::move(root.path), std::move(root.label), root.depth, root.enabled,
                           std::move(root.exclude)});
  }
  return f;
}

const RootsFile& file() {
  {
    std::shared_lock lock(cache_mutex);
    if (cached) return *cached;
  }
  // Loaded without the lock: two first callers may both load, the last one stays cached.
  auto copy = std::make_unique<const RootsFile>(load_from_disk());
  const RootsFile* loaded = copy.get();
  std::unique_lock lock(cache_mutex);
  loaded_copies().push_back(std::move(copy));
  cached = loaded;
  return *loaded;
}

void invalidate() {
  std::unique_lock lock(cache_mutex);
  cached = nullptr;
}

std::string render(const RootsFile& f) {
  std::string out =
      "# Where vesk looks for models. Edit here or in vesk's model picker (press `a`).\n"
      "# Paths may use `~`. Set `enabled = false` to mute a root without deleting it.\n\n";
  auto scalar = [&](std::string_view key, const std::optional<std::string>& v) {
    if (v) out += fmt::format("{} = {}\n", key, util::toml_basic(*v));
  };
  scalar("lmstudio_dir", f.lmstudio_dir);
  scalar("lms_bin", f.lms_bin);
  scalar("raziduvo_root", f.raziduvo_root);
  for (const Root& r : f.roots) {
    out += fmt::format("\n[[roots]]\npath  = {}\nlabel = {}\ndepth = {}\n",
                       util::toml_basic(r.path), util::toml_basic(r.label), r.depth);
    if (!r.enabled) out += "enabled = false\n";
    if (!r.exclude.empty()) {
      std::string names;
      for (const std::string& n : r.exclude) {
        names += (names.empty() ? "" : ", ") + util::toml_basic(n);
      }
      out += "exclude = [" + names + "]\n";
    }
  }
  return out;
}

std::expected<void, std::string> write(const RootsFile& f) {
  // The parent folder is not created: a rewrite only replaces a file that has a home.
  std::error_code ec;
  const fs::path path = config_path();
  if (!fs::is_directory(path.parent_path(), ec))
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory).message());
  auto w = util::atomic_write(path, render(f));
  if (!w) return std::unexpected(w.error().message());
  return {};
}

std::vector<Root> list() { return file().roots; }

std::vector<fs::path> scan_root_paths() {
  std::vector<fs::path> out;
  for (const Root& r : file().roots)
    if (r.enabled) out.push_back(expand(r.path));
  return out;
}

std::optional<fs::path> lmstudio_dir() {
  const auto& v = file().lmstudio_dir;
  return v ? std::optional(expand(*v)) : std::nullopt;
}
std::optional<fs::path> lms_bin() {
  const auto& v = file().lms_bin;
  return v ? std::optional(expand(*v)) : std::nullopt;
}
std::optional<fs::path> configured_raziduvo_root() {
  const auto& v = file().raziduvo_root;
  return v ? std::optional(expand(*v)) : std::nullopt;
}
std::optional<fs::path> raziduvo_root() {
  auto p = configured_raziduvo_root();
  std::error_code ec;
  if (!p || !fs::is_directory(*p, ec)) return std::nullopt;
  return p;
}

ModelEntry row(std::string display_name, std::string model_id, std::string_view format,
               std::string folder) {
  return local_row(std::move(display_name), std::move(model_id), formats::group_for(format),
                   std::move(folder));
}

ModelEntry mlx_row(std::string folder_name, const fs::path& folder) {
  return mlx_row_in(std::move(folder_name), folder, formats::group_for("safetensors"));
}

ModelEntry gguf_row(const fs::path& f) { return gguf_row_in(f, formats::group_for("gguf")); }

bool is_mlx_model(const fs::path& folder) { return is_mlx_dir(folder); }

bool under_lmstudio_store(const fs::path& path) {
  auto store = lmstudio_dir();
  return store && path_starts_with(path, *store);
}

std::vector<ModelEntry> discover(const std::vector<Root>& roots) {
  std::vector<ModelEntry> out;
  const auto store = lmstudio_dir();
  const Groups groups;
  for (const Root& r : roots) {
    if (!r.enabled) continue;
    const fs::path folder = expand(r.path);
    if (store && path_starts_with(folder, *store)) continue;
    walk(folder, r.depth == 0 ? 1 : r.depth, r.exclude, store, groups, out);
  }
  return out;
}

std::vector<ModelEntry> discover() { return discover(file().roots); }

}  // namespace vesk::model_catalog::roots
