// The folder probes, the first-run text and the rescan; see probe.h.
#include "vesk/model_files/roots/probe.h"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "vesk/util/plain_text.h"
#include "vesk/util/platform.h"
#include "vesk/util/rt/process.h"
#include "vesk/util/utf8.h"

namespace vesk::model_catalog::roots {
namespace {

namespace fs = std::filesystem;

// Finds the folders where local model tools keep weights and turns them into root entries for the
// model-roots file. `probe_with` gathers application folders, LM Studio's local folder and mounted
// volumes, and `push_root` drops those that the given roots cover or exclude and those already
// seen. A first run probes with no roots and formats the result as text. A rescan reads the file,
// probes with its roots, merges, writes and only then drops the cached copy. File system errors
// count as "not there", so one unreadable folder does not end a probe.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Present and valid UTF-8 counts as set, even when empty.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !util::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Application data of desktop programs: `$XDG_DATA_HOME`, else `~/.local/share`.
fs::path app_data(const fs::path& home) {
  // An empty value counts as unset here, although `env` reports it as present.
  if (auto x = env("XDG_DATA_HOME"); x && !x->empty()) return fs::path(*x);
  return home / ".local" / "share";
}

// An empty path means "no candidate", which lets callers pass optional folders without a test of
// their own. Duplicates are looked for only in the list passed in.
void push(std::vector<Candidate>& out, const fs::path& folder, std::string_view label) {
  if (folder.empty() || !is_dir(folder)) return;
  for (const Candidate& c : out)
    if (c.path == folder) return;
  out.push_back(Candidate{folder, std::string(label)});
}

std::optional<nlohmann::json> read_json(const fs::path& p) {
  if (!is_file(p)) return std::nullopt;
  auto text = util::read_utf8_file(p);
  if (!text) return std::nullopt;
  // With exceptions turned off, malformed JSON comes back as a discarded value, so a broken
  // settings file reads like a missing one.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

void push_unique(std::vector<fs::path>& out, const fs::path& folder) {
  for (const fs::path& p : out)
    if (p == folder) return;
  out.push_back(folder);
}

// Expands the tilde so that "~/x" and the full path of the same folder compare equal.
std::string norm(std::string_view text) { return expand(text).string(); }

}  // namespace

std::string tildeify(const fs::path& p) {
  auto home = platform::home_dir();
  if (!home) return p.string();
  // The home folder needs its own case: its relative path is ".", which would give "~/.".
  if (p == *home) return "~";
  if (!path_starts_with(p, *home)) return p.string();
  return "~/" + p.lexically_relative(*home).string();
}

fs::path hub_cache(const fs::path& home) {
  if (auto v = env("HF_HUB_CACHE")) return fs::path(*v);
  if (auto v = env("HF_HOME")) return fs::path(*v) / "hub";
  return home / ".cache" / "huggingface" / "hub";
}

std::optional<fs::path> omlx_from_settings(const fs::path& home) {
  auto j = read_json(home / ".omlx" / "settings.json");
  if (!j || !j->is_object()) return std::nullopt;
  // The order of the keys is their priority. A key that names no existing folder does not end the
  // search; the next one is tried.
  for (const char* key : {"modelsPath", "modelsDir", "modelPath", "downloadPath"}) {
    auto it = j->find(key);
    if (it == j->end() || !it->is_string()) continue;
    const std::string v = it->get<std::string>();
    if (!v.empty() && is_dir(v)) return fs::path(v);
  }
  return std::nullopt;
}

std::vector<Candidate> provider_dirs(const fs::path& home) {
  std::vector<Candidate> all;
  auto probe = [&](std::string_view label, std::initializer_list<fs::path> folders) {
    // Each label collects into its own list, so a folder reached under two labels stays in the
    // result twice. `push_root` later keeps the first, which makes the order of the probes below
    // decide the label.
    std::vector<Candidate> one;
    for (const fs::path& f : folders) push(one, f, label);
    all.insert(all.end(), one.begin(), one.end());
  };
  const fs::path data = app_data(home);
  probe("Vesk", {home / ".vesk" / "models"});
  probe("HuggingFace", {hub_cache(home)});
  probe("Unsloth", {home / "unsloth", home / ".unsloth" / "studio" / "exports"});
  probe("MLX", {home / ".mlx_models"});
  probe("OMLX", {data / "OMLX", omlx_from_settings(home).value_or(fs::path())});
  auto ollama = env("OLLAMA_MODELS");
  // A set variable replaces the default folder rather than adding to it.
  probe("Ollama", {ollama ? fs::path(*ollama) : home / ".ollama" / "models"});
  probe("GPT4All", {data / "nomic.ai" / "GPT4All"});
  probe("Jan",
        {data / "Jan" / "data" / "llamacpp" / "models", data / "Jan" / "data" / "mlx" / "models"});
  return all;
}

// The folder named in the settings wins only while it exists; otherwise the default models folder
// is tried.
std::optional<fs::path> lmstudio_dir(const fs::path& home) {
  if (auto j = read_json(home / ".lmstudio" / "settings.json"); j && j->is_object()) {
    auto it = j->find("downloadsFolder");
    if (it != j->end() && it->is_string()) {
      const std::string v = it->get<std::string>();
      if (!v.empty() && is_dir(v)) return fs::path(v);
    }
  }
  if (is_dir(home / ".lmstudio" / "models")) return home / ".lmstudio" / "models";
  return std::nullopt;
}

std::optional<fs::path> which_lms() {
  rt::Command cmd{.argv = {"which", "lms"}};
  // Bounds the wait, so that a slow search of PATH cannot hold up the probe for long.
  cmd.timeout = std::chrono::seconds(5);
  auto r = rt::run(cmd);
  if (!r || !r->status.success() || !util::is_valid_utf8(r->out)) return std::nullopt;
  // The output ends in a newline, which would otherwise become part of the path.
  const std::string_view s = trim(r->out);
  if (s.empty()) return std::nullopt;
  return fs::path(s);
}

std::optional<fs::path> lms_bin(const fs::path& home) {
  if (auto w = which_lms()) return w;
  if (is_file(home / ".lmstudio" / "bin" / "lms")) return home / ".lmstudio" / "bin" / "lms";
  return std::nullopt;
}

std::vector<fs::path> volume_dirs() {
  std::vector<fs::path> out;
  // An empty name would give "/media/" itself, and the folders of users would then be scanned as
  // if they were volumes.
  if (auto user = env("USER"); user && !user->empty()) {
    out.push_back(fs::path("/media") / *user);
    out.push_back(fs::path("/run/media") / *user);
  }
  out.push_back("/mnt");
  return out;
}

bool is_mlx_dir(const fs::path& folder) {
  if (!is_file(folder / "config.json")) return false;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be opened sets `ec`, so the loop never starts and the answer is false.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
    if (has_extension(it->path(), "safetensors")) return true;
  return false;
}

bool dir_has_weights(const fs::path& folder) {
  if (is_mlx_dir(folder)) return true;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec))
    if (has_extension(it->path(), "gguf")) return true;
  return false;
}

// Level 0 is the volume itself. At level 2 the subfolders are still tested but not entered, so the
// deepest hit lies three levels down: for vol/b/c/d the calls are vol at 0, b at 1 and c at 2,
// which tests d. A folder with weights is recorded and its contents are left alone.
void scan_volume(const fs::path& folder, int level, std::vector<fs::path>& out) {
  if (level > 2) return;
  if (dir_has_weights(folder)) {
    push_unique(out, folder);
    return;
  }
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  int taken = 0;
  // The limit counts plain files too, and directory order is unspecified, so in a folder with more
  // than 40 entries the file system decides which are looked at. It bounds the work per volume to
  // 40 + 1600 + 64000 entries.
  for (const fs::directory_iterator end; !ec && it != end && taken < 40; it.increment(ec)) {
    ++taken;
    // A separate error code keeps one unreadable entry from ending the loop, which stops on `ec`.
    std::error_code dec;
    if (!it->is_directory(dec)) continue;
    if (dir_has_weights(it->path())) {
      push_unique(out, it->path());
    } else if (level != 2) {
      scan_volume(it->path(), level + 1, out);
    }
  }
}

std::vector<fs::path> scan_volumes() {
  std::vector<fs::path> out;
  for (const fs::path& mounts : volume_dirs()) {
    std::error_code ec;
    fs::directory_iterator it(mounts, ec);
    int taken = 0;
    // At most 12 entries of each mount folder are examined. All volumes share `out`, so a folder
    // is listed once.
    for (const fs::directory_iterator end; !ec && it != end && taken < 12; it.increment(ec)) {
      ++taken;
      std::error_code dec;
      if (it->is_directory(dec)) scan_volume(it->path(), 0, out);
    }
  }
  return out;
}

std::optional<std::size_t> rel_depth(const fs::path& root, const fs::path& path) {
  if (!path_starts_with(path, root)) return std::nullopt;
  std::size_t n = 0;
  // The root itself yields "." and a trailing slash yields an empty part; neither is a level, so
  // the root has depth 0.
  for (const fs::path& part : path.lexically_relative(root))
    if (!part.empty() && part != ".") ++n;
  return n;
}

// Compares whole path components below the root, ignoring ASCII case: "Skip" excludes skip/x but
// not skipper. `enabled` is not consulted, so the exclusions of a muted root still hold.
bool excluded_by(const fs::path& path, const Root& root) {
  const fs::path base = expand(root.path);
  if (root.exclude.empty() || !path_starts_with(path, base)) return false;
  for (const fs::path& part : path.lexically_relative(base)) {
    const std::string l = ascii_lower(part.string());
    for (const std::string& x : root.exclude)
      if (ascii_lower(x) == l) return true;
  }
  return false;
}

// The depth limit is inclusive: with depth 1, vol/a is covered and vol/a/M1 is not. A disabled
// root covers nothing, not even its own folder; `merge_roots` catches that case by comparing
// paths.
bool covered_by(const fs::path& path, const Root& root) {
  if (!root.enabled) return false;
  const fs::path base = expand(root.path);
  if (path.lexically_normal() == base.lexically_normal()) return true;
  auto d = rel_depth(base, path);
  return d && !excluded_by(path, root) && *d <= root.depth;
}

bool should_skip(const fs::path& path, const std::vector<Root>& roots) {
  for (const Root& r : roots)
    if (excluded_by(path, r) || covered_by(path, r)) return true;
  return false;
}

void push_root(std::vector<RootEntry>& found, std::set<std::string>& seen, const fs::path& folder,
               const std::string& label, const std::vector<Root>& roots) {
  if (should_skip(folder, roots)) return;
  // The full path is the key while the tilde form is stored. The first label for a folder wins.
  if (!seen.insert(folder.string()).second) return;
  found.push_back(RootEntry{tildeify(folder), label});
}

ProbeResult probe_with(const std::vector<Root>& roots) {
  const fs::path home = platform::home_dir().value_or(fs::path("."));
  ProbeResult r;
  std::set<std::string> seen;
  for (const Candidate& c : provider_dirs(home)) push_root(r.found, seen, c.path, c.label, roots);
  const auto lms_dir = lmstudio_dir(home);
  if (lms_dir) {
    for (const char* sub : {"local", "Local"})
      if (is_dir(*lms_dir / sub)) push_root(r.found, seen, *lms_dir / sub, "LM Studio", roots);
  }
  // Volumes come last, so a folder that an application probe already found keeps that
  // application's label.
  for (const fs::path& v : scan_volumes()) push_root(r.found, seen, v, "External", roots);
  if (lms_dir) r.lmstudio_dir = tildeify(*lms_dir);
  if (auto bin = lms_bin(home)) r.lms_bin = tildeify(*bin);
  r.raziduvo_root = "~/.vesk-raziduvo";
  return r;
}

ProbeResult probe() { return probe_with({}); }

std::string format_probe(const ProbeResult& r) {
  std::string out =
      "# Auto-probed on first run — edit freely; re-run `vesk catalog rescan-roots` to add new "
      "dirs.\n"
      "# Paths may use `~`. Set `enabled = false` to mute a root without deleting it.\n\n";
  if (r.lmstudio_dir)
    out += fmt::format("lmstudio_dir  = {}      # `lms` paths are relative to this\n",
                       util::toml_basic(*r.lmstudio_dir));
  if (r.lms_bin)
    out += fmt::format("lms_bin       = {}     # LM Studio CLI\n", util::toml_basic(*r.lms_bin));
  // The plain keys must stand before the first [[roots]] block, since TOML assigns any key after
  // such a header to that block.
  out += fmt::format("raziduvo_root = {}\n", util::toml_basic(r.raziduvo_root.value_or("")));
  for (const RootEntry& e : r.found)
    out += fmt::format("\n[[roots]]\npath  = {}\nlabel = {}\ndepth = 2\n", util::toml_basic(e.path),
                       util::toml_basic(e.label));
  return out;
}

std::string seeded_contents() {
  const ProbeResult r = probe_with({});
  // `raziduvo_root` is left out of this test because `probe_with` always sets it; including it
  // would make the commented sample below unreachable.
  if (r.lmstudio_dir || r.lms_bin || !r.found.empty()) return format_probe(r);
  return "# Where vesk looks for models. Edit this file — no rebuild needed.\n"
         "# Paths may use `~`. Delete or set `enabled = false` to mute a root.\n"
         "\n"
         "raziduvo_root = \"~/.vesk-raziduvo\"         # the raziduvo; vesk picks the MODEL, the "
         "run is auto-resolved\n"
         "\n"
         "# Extra folders scanned for models. A directory holding config.json + *.safetensors is "
         "an MLX\n"
         "# model; a *.gguf file is a GGUF model. `depth` is how many levels below `path` to "
         "walk.\n"
         "# [[roots]]\n"
         "# path  = \"~/models/unsloth-exports\"\n"
         "# label = \"Unsloth\"\n"
         "# depth = 2\n";
}

// Reads the disk rather than the cached copy. An error must stay distinct from an empty record,
// because `rescan_roots` writes its result back and would otherwise replace text it could not
// read.
std::expected<RootsFile, std::string> read_file() {
  const fs::path path = config_path();
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return RootsFile{};
  auto text = util::read_utf8_file(path);
  if (!text) return std::unexpected(fmt::format("cannot read {}", path.string()));
  return parse(*text);
}

// Freshly found LM Studio values replace those in the file, and a probe that found none leaves
// them alone. `raziduvo_root` is only filled in when missing, so the user's choice stands.
void merge_scalars(RootsFile& f, const ProbeResult& r) {
  if (r.lmstudio_dir) f.lmstudio_dir = r.lmstudio_dir;
  if (r.lms_bin) f.lms_bin = r.lms_bin;
  if (!f.raziduvo_root) f.raziduvo_root = r.raziduvo_root;
}

std::size_t merge_roots(RootsFile& f, const std::vector<RootEntry>& found) {
  // Holds the roots from before the merge, disabled ones included, so that a muted folder is not
  // added a second time.
  std::set<std::string> known;
  for (const Root& r : f.roots) known.insert(norm(r.path));
  std::size_t added = 0;
  for (const RootEntry& e : found) {
    if (known.contains(norm(e.path))) continue;
    // `f.roots` grows during the loop, so folders added earlier count here as well: once /mnt/m is
    // added with depth 2, a found /mnt/m/a/b is dropped.
    if (should_skip(expand(e.path), f.roots)) continue;
    f.roots.push_back(Root{e.path, e.label, 2, true, {}});
    ++added;
  }
  return added;
}

std::expected<std::pair<std::size_t, std::size_t>, std::string> rescan_roots() {
  auto f = read_file();
  if (!f) return std::unexpected(f.error());
  const ProbeResult r = probe_with(f->roots);
  merge_scalars(*f, r);
  const std::size_t added = merge_roots(*f, r.found);
  // The file is rewritten even when no root was added, since the plain keys may have changed. On
  // failure the function returns before the cached copy is dropped.
  if (auto w = write(*f); !w) return std::unexpected(w.error());
  invalidate();
  return std::pair{added, f->roots.size()};
}

}  // namespace vesk::model_catalog::roots
