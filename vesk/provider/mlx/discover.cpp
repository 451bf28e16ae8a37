// Default-model discovery over the staging lifecycle, the local inference server, the model
// roots, LM Studio's downloads and Ollama.
#include "vesk/provider/mlx/discover.h"

#include <algorithm>
#include <future>

#include "vesk/model_catalog/loader.h"
#include "vesk/model_files/roots/roots.h"
#include "vesk/provider/mlx/proc_util.h"
#include "vesk/raziduvo/serve_path.h"
#include "vesk/train/lanes.h"
#include "vesk/util/utf8.h"

namespace vesk::provider::mlx::config::discover {
namespace {

namespace fs = std::filesystem;

std::string models_url(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/v1/models";
}

// The ids are UTF-8 text, so bytes in a path that are not valid UTF-8 are replaced. Such a text
// may no longer name the file it came from.
std::string path_text(const fs::path& p) { return util::to_utf8_lossy(p.native()); }

// The first model installed in the local Ollama, from its /api/tags list.
std::optional<std::string> ollama_first_model() {
  auto v = detail::curl_json("http://127.0.0.1:11434/api/tags", 3);
  if (!v || !v->is_object()) return std::nullopt;
  auto models = v->find("models");
  if (models == v->end() || !models->is_array() || models->empty()) return std::nullopt;
  const nlohmann::json& first = models->front();
  if (!first.is_object()) return std::nullopt;
  // Only the first entry is looked at. "name" is tried before "model", and an empty string counts
  // as missing, so {"name":"","model":"a"} gives "a".
  for (const char* key : {"name", "model"}) {
    auto it = first.find(key);
    if (it != first.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace

namespace served {

std::vector<std::string> curl_model_ids(const std::string& url) {
  std::string_view base = url;
  if (base.ends_with("/v1/models")) base.remove_suffix(std::string_view("/v1/models").size());
  return model_catalog::loader::served_ids(base);
}

std::vector<std::string> openai_compat_served_ids(std::uint16_t port) {
  return curl_model_ids(models_url(port));
}

std::vector<std::string> mlx_tarvo_served_ids() { return curl_model_ids(models_url(8765)); }

}  // namespace served

namespace lmstudio {

// Asks only the command recorded in the model-roots file; PATH is not searched for one. No record,
// a missing file, a failed run or output that is not a JSON array all give an empty list.
std::vector<std::string> lmstudio_disk_ids() {
  std::vector<std::string> ids;
  auto roots = model_catalog::roots::file();
  if (!roots.lms_bin) return ids;
  fs::path bin = model_catalog::roots::expand(*roots.lms_bin);
  std::error_code ec;
  if (!fs::is_regular_file(bin, ec)) return ids;
  auto out = detail::output_of({bin.string(), "ls", "--json"});
  if (!out) return ids;
  auto v = nlohmann::json::parse(*out, nullptr, false);
  if (v.is_discarded() || !v.is_array()) return ids;
  // The pointer refers into the parsed document and is good only while `v` lives, so the ids are
  // copied out below.
  auto str = [](const nlohmann::json& o, const char* key) -> const std::string* {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  for (const nlohmann::json& item : v) {
    if (!item.is_object()) continue;
    const std::string* type = str(item, "type");
    const std::string* key = str(item, "modelKey");
    // An entry needs a "modelKey" even when another field supplies the id. With "modelKey" "a" and
    // "path" "/m/a" the id is "/m/a"; "a" itself is used only when neither "path" nor "location"
    // is a string.
    if (type == nullptr || *type != "llm" || key == nullptr) continue;
    if (const std::string* p = str(item, "path")) {
      ids.push_back(*p);
    } else if (const std::string* l = str(item, "location")) {
      ids.push_back(*l);
    } else {
      ids.push_back(*key);
    }
  }
  return ids;
}

// A model listed by the running server comes before one on disk, and the command is run only when
// the server lists none.
std::optional<std::string> discover_lmstudio_model_id() {
  auto live = served::openai_compat_served_ids(1234);
  if (!live.empty()) return live.front();
  auto disk = lmstudio_disk_ids();
  if (!disk.empty()) return disk.front();
  return std::nullopt;
}

}  // namespace lmstudio

namespace projector {

// Compares the start of the name, folding ASCII capitals by hand so the locale plays no part.
// "MMProj-f16.gguf" matches, "model-mmproj.gguf" does not. The size check keeps name[i] in range.
bool is_projector_name(std::string_view name) {
  constexpr std::string_view kPrefix = "mmproj";
  if (name.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

bool is_projector_path(const fs::path& path) {
  fs::path name = path.filename();
  if (name.empty()) return false;
  const std::string& text = name.native();
  return util::is_valid_utf8(text) && is_projector_name(text);
}

// The second test looks at the start of the whole text, so "mmproj/model.gguf" matches although
// its file name alone would not.
bool is_projector_model(std::string_view text) {
  return is_projector_path(fs::path(text)) || is_projector_name(text);
}

}  // namespace projector

namespace walk {

// `best` carries the newest file across the recursion and must start empty for a fresh search.
// Directories that cannot be read are skipped. Links to directories are followed, so the depth
// limit is also what ends a loop of links.
void walk_files(const fs::path& dir, int depth, int max_depth, std::optional<Best>& best) {
  if (depth > max_depth) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) {
      walk_files(entry.path(), depth + 1, max_depth, best);
      continue;
    }
    if (!entry.is_regular_file(type_ec)) continue;
    const fs::path& p = entry.path();
    if (p.extension() != ".gguf" || projector::is_projector_name(p.filename().native())) continue;
    std::error_code time_ec;
    auto time = fs::last_write_time(p, time_ec);
    if (time_ec) continue;
    // Only a strictly newer file replaces the best, so among equal times the first one met stays.
    if (!best || time > best->time) best = Best{time, path_text(p)};
  }
}

}  // namespace walk

namespace gguf {

std::optional<std::string> newest_gguf_among_roots() {
  std::vector<fs::path> roots;
  if (auto r = model_catalog::roots::raziduvo_root()) roots.push_back(*r);
  for (fs::path& p : model_catalog::roots::scan_root_paths()) roots.push_back(std::move(p));
  // Sorting puts equal paths side by side for `unique`, so a root listed twice is walked once. It
  // also settles ties between roots: the one sorting first wins.
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());

  std::optional<walk::Best> overall;
  for (const fs::path& root : roots) {
    std::optional<walk::Best> found;
    walk::walk_files(root, 0, 12, found);
    if (!found) continue;
    std::error_code ec;
    auto time = fs::last_write_time(fs::path(found->path), ec);
    // The time is read again through the text path, which can fail if the file has gone or its
    // name was altered in conversion. The file then counts as dated 1970: it loses to anything
    // later but is still returned when nothing else is found.
    if (ec) time = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point{});
    if (!overall || time > overall->time) overall = walk::Best{time, std::move(found->path)};
  }
  if (!overall) return std::nullopt;
  return std::move(overall->path);
}

}  // namespace gguf

namespace default_ {

// The first source with an answer wins: the active served path, the lanes, the inference server,
// the newest weights file, the `lms_bin` listing, then Ollama. The first two return before any
// outside program is started.
std::optional<std::string> discover_default_model_id() {
  if (auto served = raziduvo::serve_path::active_served_path::active_served_path()) return path_text(*served);
  auto lanes = train::models::lanes::from_lanes();
  if (!lanes.empty()) return lanes.front().second;
  // The three sources that ask outside programs start together and are read in order, so a
  // silent port costs its time-out once rather than once per source.
  constexpr auto kPolicy = std::launch::async | std::launch::deferred;
  auto served_ids = std::async(kPolicy, [] { return served::mlx_tarvo_served_ids(); });
  auto disk_ids = std::async(kPolicy, [] { return lmstudio::lmstudio_disk_ids(); });
  auto ollama = std::async(kPolicy, [] { return ollama_first_model(); });
  auto ids = served_ids.get();
  if (!ids.empty()) return ids.front();
  // The walk runs on the calling thread while the other checks proceed. Returning here or above
  // still waits for those already running on threads, because the futures' destructors block; a
  // deferred one is simply dropped.
  if (auto g = gguf::newest_gguf_among_roots()) return g;
  auto disk = disk_ids.get();
  if (!disk.empty()) return disk.front();
  return ollama.get();
}

// An id passes through unchanged; only the empty result becomes the error text, which is worded
// for the user.
std::expected<std::string, std::string> discover_default_model_id_or_err() {
  if (auto id = discover_default_model_id()) return *id;
  return std::unexpected(std::string(
      "No local model found on this machine. Install weights first, then retry:\n"
      "\u2022 List what is already on disk: `vesk train models`\n"
      "\u2022 Raziduvo lane: `vesk raziduvo update <hf-org/repo>` then `vesk raziduvo promote "
      "\u2026`\n"
      "\u2022 Or drop a catalog folder under install-models/catalog/<id>/model.toml and run its "
      "install flow\n"
      "\u2022 Cloud providers: `vesk switch <provider>` with API keys set\n"
      "Nothing is hardcoded \u2014 the app only uses models it can actually see."));
}

}  // namespace default_
}  // namespace vesk::provider::mlx::config::discover
