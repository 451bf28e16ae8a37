// The catalogue's sources and its assembly; see loader.h.
#include "vesk/model_catalog/loader.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "vesk/model_files/formats/formats.h"
#include "vesk/model_files/roots/roots.h"
#include "vesk/raziduvo/config.h"
#include "vesk/raziduvo/serve_path.h"
#include "vesk/util/env_lock.h"
#include "vesk/util/local_server.h"
#include "vesk/util/model_name.h"
#include "vesk/util/net.h"
#include "vesk/util/platform.h"
#include "vesk/util/record/record.h"
#include "vesk/util/rt/process.h"
#include "vesk/util/utf8.h"

namespace vesk::model_catalog::loader {
namespace {

namespace fs = std::filesystem;

// A listing program that hangs must not hold up the build (and with it every request that
// asks for its output limit): it gets this long, then its whole process group is killed.
constexpr auto kLmsDeadline = std::chrono::seconds(5);
// curl limits itself to 3 seconds; this only guards against a curl that ignores it.
constexpr auto kCurlDeadline = std::chrono::seconds(10);

// Gathers model entries from provider files, the staging lane, the model folders, LM Studio's
// listing and the live local servers, and merges them into one list. build() drives it: read_all()
// fills a Sources, push() appends what the discovery steps find, and combine(), dedupe() and
// finalize() turn the result into the final list. Provider files must come first, because
// register_provider() keeps an id that is already in the map. A file that cannot be read, or a
// listing or server that does not answer, adds no entries and does not stop the build.
fs::path home_or_dot() { return platform::home_dir().value_or(fs::path(".")); }

// Decoding twin of the public ModelDef, which keeps the record reader out of the header. parse()
// copies it over by position, so a new member has to be added here, in describe(), in ModelDef and
// in that initializer, in the same order.
struct ModelDefFields {
  std::string display_name;
  std::string model_id;
  bool supports_images = false;
  bool supports_tools = false;
  bool supports_reasoning = false;
  std::uint64_t ctx_window = 0;
  std::uint64_t max_output = 0;
  static void describe(record::Fields<ModelDefFields>& f) {
    f.name("ModelDef");
    f.field("display_name", &ModelDefFields::display_name);
    f.field("model_id", &ModelDefFields::model_id);
    f.field("supports_images", &ModelDefFields::supports_images).or_default();
    f.field("supports_tools", &ModelDefFields::supports_tools).or_default();
    f.field("supports_reasoning", &ModelDefFields::supports_reasoning).or_default();
    f.field("ctx_window", &ModelDefFields::ctx_window).or_default();
    f.field("max_output", &ModelDefFields::max_output).or_default();
  }
};

// Decoding twin of ProviderFile. key_vars may be left out of a file, and read_all() takes an empty
// list to mean a local provider that needs no key.
struct ProviderFileFields {
  std::string provider_name;
  std::string factory_id;
  std::vector<std::string> key_vars;
  std::vector<ModelDefFields> models;
  static void describe(record::Fields<ProviderFileFields>& f) {
    f.name("ProviderFile");
    f.field("provider_name", &ProviderFileFields::provider_name);
    f.field("factory_id", &ProviderFileFields::factory_id);
    f.field("key_vars", &ProviderFileFields::key_vars).or_default();
    f.field("models", &ProviderFileFields::models);
  }
};

// Set to a non-empty valid UTF-8 value.
bool env_set(const std::string& name) {
  const auto v = util::env::get(name);
  return v && !v->empty() && util::is_valid_utf8(*v);
}

// Null when the key is missing or holds anything but a string. The pointer leads into the JSON
// object itself, so it is valid only while that object lives unchanged.
const std::string* str_at(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

void push(std::vector<ModelEntry>& list, ProviderMap& map, std::vector<ModelEntry> source) {
  for (ModelEntry& e : source) {
    // Registration reads e.provider and so has to come before the entry is moved away.
    register_provider(map, e.provider);
    list.push_back(std::move(e));
  }
}

}  // namespace

// ---- provider files

fs::path models_dir() { return home_or_dot() / ".vesk" / "models"; }

std::vector<fs::path> model_files() {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(models_dir(), ec);
  // The error_code forms keep a missing or unreadable directory from throwing: the loop then does
  // not run, or ends early with the files found so far.
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (roots::has_extension(p, "toml") || roots::has_extension(p, "yaml") ||
        roots::has_extension(p, "yml"))
      out.push_back(p);
  }
  return out;
}

std::optional<ProviderFile> parse(std::string_view text, bool toml) {
  auto r = toml ? record::read_toml<ProviderFileFields>(text)
                : record::read_yaml<ProviderFileFields>(text);
  if (!r) return std::nullopt;
  // The models start out empty here and are converted one at a time below, since the two model
  // types are distinct.
  ProviderFile f{std::move(r->provider_name), std::move(r->factory_id), std::move(r->key_vars), {}};
  for (ModelDefFields& m : r->models) {
    f.models.push_back(ModelDef{std::move(m.display_name), std::move(m.model_id), m.supports_images,
                                m.supports_tools, m.supports_reasoning, m.ctx_window,
                                m.max_output});
  }
  return f;
}

Sources read_all() {
  Sources s;
  for (const fs::path& p : model_files()) {
    auto text = util::read_utf8_file(p);
    // A file that cannot be read or parsed is skipped alone; the remaining files still count.
    if (!text) continue;
    auto file = parse(*text, roots::has_extension(p, "toml"));
    if (!file) continue;
    // When two files name the same provider, the one listed later sets the factory id, while the
    // models of both stay in the list.
    s.providers.insert_or_assign(file->provider_name, file->factory_id);
    // One set variable is enough: with key_vars {A, B} and only B set, the provider is available.
    // With no variables at all it is available from the start.
    bool available = file->key_vars.empty();
    for (const std::string& var : file->key_vars) available = available || env_set(var);
    // Providers without key variables get no record here, so an empty list is never stored.
    if (!file->key_vars.empty()) s.key_vars.insert_or_assign(file->provider_name, file->key_vars);
    // Local entries are the ones combine() may replace with a live server's entry; entries that
    // need a key are exempt from that.
    const bool local = file->key_vars.empty();
    for (ModelDef& m : file->models) {
      // The arguments go by position: after the missing path come the two limits, then available,
      // images, tools, reasoning and local. Four of the last five are plain flags from the file or
      // derived above, so a swapped pair would still compile.
      s.entries.emplace_back(std::move(m.display_name), std::move(m.model_id), file->provider_name,
                             std::nullopt, m.ctx_window, m.max_output, available, m.supports_images,
                             m.supports_tools, m.supports_reasoning, local);
    }
  }
  return s;
}

void register_provider(ProviderMap& map, const std::string& provider) {
  // Keeps the factory id a provider file has set, which may differ from the one derived from the
  // name.
  if (map.contains(provider)) return;
  std::string id;
  for (char c : roots::ascii_lower(provider))
    if (c != ' ' && c != '.') id += c;
  map.emplace(provider, std::move(id));
}

// ---- staging lane

fs::path agents_dir() { return home_or_dot() / "Library" / "LaunchAgents"; }

// Finds the value after "--model" among a plist's string elements, without a full XML parser. For
// <string>--model</string><string>/m/a</string> the values are "--model" and "/m/a", and the
// result is "/m/a".
std::optional<std::string> served_run_in(const fs::path& plist) {
  auto text = util::read_utf8_file(plist);
  if (!text) return std::nullopt;
  std::vector<std::string> values;
  constexpr std::string_view open = "<string>", close = "</string>";
  std::string_view rest = *text;
  auto at = rest.find(open);
  while (at != std::string_view::npos) {
    // `at` is an offset into the current `rest`. Cutting the prefix first makes `next` an offset
    // into the shortened view, so it can serve as `at` in the next round.
    rest.remove_prefix(at + open.size());
    const auto next = rest.find(open);
    std::string_view piece = rest.substr(0, next);
    // The piece reaches up to the next opening tag and so still holds the closing tag and whatever
    // follows it. With no closing tag, find gives npos and the whole piece is kept.
    piece = piece.substr(0, piece.find(close));
    values.emplace_back(roots::trim(piece));
    at = next;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The first "--model" decides; if it is the last value, there is no path to return and the
    // search ends.
    if (values[i] != "--model") continue;
    if (i + 1 < values.size()) return values[i + 1];
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> served_run(std::string_view label) {
  return served_run_in(agents_dir() / (std::string(label) + ".plist"));
}

// Fallback for when the agent's label is unknown or leads nowhere: the first plist in listing
// order whose "--model" value lies under the root wins. Directory order is unspecified, so with
// several matches the choice is not fixed.
std::optional<std::string> served_run_under(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(agents_dir(), ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (!roots::has_extension(it->path(), "plist")) continue;
    auto served = served_run_in(it->path());
    if (served && roots::path_starts_with(fs::path(*served), root)) return served;
  }
  return std::nullopt;
}

std::optional<ModelEntry> staging_entry(std::string active_model,
                                        const std::optional<std::string>& label,
                                        const fs::path& root) {
  // The labelled agent has priority, and its path is taken even if it lies outside the root. The
  // scan of the other agents runs only when the label yields nothing.
  std::optional<std::string> served;
  if (label) served = served_run(*label);
  if (!served) served = served_run_under(root);
  if (!served) return std::nullopt;
  // The served path doubles as model id and as path, while the active model's name is what gets
  // displayed. Both limits are 0, and the entry is marked available, tool-capable and local.
  return ModelEntry(std::move(active_model), *served, "MLX", *served, 0, 0, true, false, true,
                    false, true);
}

std::vector<ModelEntry> raziduvo_discover() {
  auto cfg = raziduvo::config::load::load();
  // A missing configuration, a disabled one and one without an active model all give an empty
  // list.
  if (!cfg || !cfg->enabled || !cfg->file.active_model) return {};
  const std::string& active = *cfg->file.active_model;
  if (auto e = staging_entry(active, cfg->file.serve.launchd_label, cfg->root)) return {*e};
  // Where no launch agent serves the lane (every system but macOS), the local backend serves
  // the slot's `active` link itself, so that link is the entry's model.
  auto served = raziduvo::serve_path::resolve_from::resolve_from(cfg->lanes.final_, active);
  if (!served) return {};
  // The path may hold bytes that are not UTF-8, so it is converted before it becomes entry text.
  const std::string text = util::to_utf8_lossy(served->string());
  return {ModelEntry(active, text, "MLX", text, 0, 0, true, false, true, false, true)};
}

// ---- LM Studio listing

std::vector<ModelEntry> lmstudio_rows(std::string_view json) {
  std::vector<ModelEntry> out;
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next line
  // turns into an empty result.
  auto v = nlohmann::json::parse(json, nullptr, false);
  if (v.is_discarded() || !v.is_array()) return out;
  const auto store = roots::file().lmstudio_dir;
  for (const nlohmann::json& item : v) {
    if (!item.is_object()) continue;
    const std::string* type = str_at(item, "type");
    const std::string* key = str_at(item, "modelKey");
    // Rows of another type, or without a modelKey, are dropped, as the key becomes the entry's
    // model id.
    if (type == nullptr || *type != "llm" || key == nullptr) continue;
    const std::string* display = str_at(item, "displayName");
    const std::string* format = str_at(item, "format");
    const std::string* rel = str_at(item, "path");
    std::optional<std::string> path;
    // The listed path is relative to LM Studio's store, so without a configured store directory
    // the entry has no path.
    if (rel && store) path = util::to_utf8_lossy((roots::expand(*store) / *rel).string());
    std::uint64_t ctx = 0;
    // The sign is checked before the unsigned read: -1 taken as unsigned would become an enormous
    // context length. A missing, fractional or negative value leaves ctx at 0.
    if (auto it = item.find("maxContextLength");
        it != item.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
      ctx = it->get<std::uint64_t>();
    // Only a JSON boolean true counts; a missing key, null or the text "true" gives false.
    auto flag = [&](const char* k) {
      auto it = item.find(k);
      return it != item.end() && it->is_boolean() && it->get<bool>();
    };
    // The key stands in for a missing display name, and "default" for a missing format when the
    // group is chosen.
    out.emplace_back(display ? *display : *key, *key,
                     formats::group_for(format ? *format : "default"), std::move(path), ctx, 0,
                     true, flag("vision"), flag("trainedForToolUse"), false, true);
  }
  return out;
}

std::vector<ModelEntry> lmstudio_discover() {
  const auto bin = roots::lms_bin();
  std::error_code ec;
  // Checked first so that a machine without the program starts no process; the error_code keeps a
  // failed lookup from throwing.
  if (!bin || !fs::is_regular_file(*bin, ec)) return {};
  rt::Command cmd{.argv = {bin->string(), "ls", "--json"}};
  cmd.err = rt::Stdio::Null;
  cmd.timeout = kLmsDeadline;
  auto r = rt::run(cmd);
  // Output counts only after a successful exit within the deadline, so a listing that was cut off
  // is not parsed.
  if (!r || r->timed_out || !r->status.success()) return {};
  return lmstudio_rows(r->out);
}

// ---- live servers

std::vector<Endpoint> endpoints() {
  // The order matters: live_discover() lists entries in it and is_served() asks the servers in it.
  // The names become provider names.
  return {{"http://127.0.0.1:1234", "LM Studio"}, {util::local_server::default_base_url(), "MLX"}};
}

std::vector<ServedModel> served_models(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  // A server that is not running answers a connect with a refusal at once; curl would find the
  // same and fail, after a process start that costs more than the whole turn of a one-shot
  // run. Anything else (it accepts, it is slow, the host is a name) is left to curl.
  sockaddr_storage addr{};
  socklen_t addr_len = 0;
  // The refusal test applies to numeric addresses alone, and both conditions must hold to skip
  // curl. A server that takes longer than 100 ms to react is therefore still asked.
  if (util::net::numeric_http_address(base, addr, addr_len) &&
      util::net::refuses_within(reinterpret_cast<const sockaddr*>(&addr), addr_len,
                                std::chrono::milliseconds(100))) {
    return {};
  }
  rt::Command cmd{.argv = {"curl", "-sS", "-m", "3", std::string(base) + "/v1/models"}};
  cmd.err = rt::Stdio::Null;
  cmd.timeout = kCurlDeadline;
  auto r = rt::run(cmd);
  std::vector<ServedModel> out;
  // Without -f, curl also exits successfully on an HTTP error status, so an error body gets past
  // this line and is sorted out by the shape checks that follow.
  if (!r || r->timed_out || !r->status.success()) return out;
  auto v = nlohmann::json::parse(r->out, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return out;
  auto data = v.find("data");
  if (data == v.end() || !data->is_array()) return out;
  for (const nlohmann::json& item : *data) {
    if (!item.is_object()) continue;
    const std::string* id = str_at(item, "id");
    if (id == nullptr) continue;
    bool vision = false;
    // Vision is read from a nested capabilities object. A server that sends none, or a different
    // type, counts as having no vision.
    if (auto caps = item.find("capabilities"); caps != item.end() && caps->is_object()) {
      auto vis = caps->find("vision");
      vision = vis != caps->end() && vis->is_boolean() && vis->get<bool>();
    }
    out.push_back(ServedModel{*id, vision});
  }
  return out;
}

std::vector<std::string> served_ids(std::string_view base) {
  std::vector<std::string> ids;
  for (ServedModel& m : served_models(base)) ids.push_back(std::move(m.id));
  return ids;
}

// Strips a run suffix from a served id. "name-r12-base" loses "-base", the last "-r" is found at
// 4, the digits are "12", and "name" is returned. Any mismatch returns the whole id, so
// "name-base" keeps its ending.
std::string clean_served_id(std::string_view id) {
  constexpr std::string_view suffix = "-base";
  if (!id.ends_with(suffix)) return std::string(id);
  const std::string_view stem = id.substr(0, id.size() - suffix.size());
  const auto r = stem.rfind("-r");
  // Position 0 is refused because nothing would remain: "-r3-base" stays as it is.
  if (r == std::string_view::npos || r == 0) return std::string(id);
  const std::string_view digits = stem.substr(r + 2);
  // The empty case needs its own test, since all_of is true for an empty range and "x-r-base"
  // would otherwise become "x".
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::string(id);
  return std::string(stem.substr(0, r));
}

std::vector<ModelEntry> live_discover() {
  std::vector<ModelEntry> out;
  for (const Endpoint& ep : endpoints()) {
    for (const ServedModel& m : served_models(ep.base)) {
      std::string id = clean_served_id(m.id);
      std::optional<std::string> path;
      // An id that is an absolute path names the weights directly, so it is kept as the path as
      // well.
      if (id.starts_with("/")) path = id;
      out.emplace_back(util::model_name::display(id), id, ep.name, std::move(path), 0, 0, true,
                       m.vision, true, false, true);
    }
  }
  return out;
}

// Asks the servers anew on each call and stops at the first match. Ids are cleaned first, so a
// name without the run suffix matches a server that reports it with one.
bool is_served(std::string_view name) {
  for (const Endpoint& ep : endpoints()) {
    for (const std::string& raw : served_ids(ep.base)) {
      const std::string id = clean_served_id(raw);
      if (id == name || same_core(id, name)) return true;
    }
  }
  return false;
}

// ---- assembly

std::vector<ModelEntry> combine(std::vector<ModelEntry> static_entries,
                                const std::vector<ModelEntry>& live) {
  std::vector<ModelEntry> out;
  std::vector<std::string> kept;
  for (ModelEntry& e : static_entries) {
    // A running server's entry replaces a local static one with the same core name. Entries that
    // are not local stay, even if the names match.
    const bool superseded = e.local && std::any_of(live.begin(), live.end(), [&](const auto& l) {
                              return same_core(e.model_id, l.model_id);
                            });
    if (superseded) continue;
    // Recorded only for entries that stay. If a superseded id were recorded too, the loop below
    // would drop its live replacement and the model would vanish.
    kept.push_back(e.model_id);
    out.push_back(std::move(e));
  }
  for (const ModelEntry& l : live) {
    // This compares exact ids against the static entries alone, so two live entries with the same
    // id both pass and are left to dedupe().
    if (std::find(kept.begin(), kept.end(), l.model_id) == kept.end()) out.push_back(l);
  }
  return out;
}

std::vector<ModelEntry> finalize(std::vector<ModelEntry> list, ProviderMap& providers) {
  // Nothing found still gives a usable list: an Auto-Route entry, with its provider registered to
  // match.
  if (list.empty()) {
    providers.insert_or_assign("Auto-Route", "auto-route");
    list.push_back(synthetic("Auto-Route", "auto-route", "Auto-Route"));
  }
  // Auto-Route sorts ahead of everything, then provider and display name decide, byte by byte, so
  // upper-case letters precede lower-case ones. Equal entries keep their earlier order.
  std::stable_sort(list.begin(), list.end(), [](const ModelEntry& a, const ModelEntry& b) {
    const bool ar = a.provider == "Auto-Route", br = b.provider == "Auto-Route";
    if (ar != br) return ar;
    if (a.provider != b.provider) return a.provider < b.provider;
    return a.display_name < b.display_name;
  });
  const bool routed = !list.empty() && list.front().provider == "Auto-Route";
  // The detection entry goes in after sorting, so its position is fixed: index 1 behind a leading
  // Auto-Route entry, otherwise index 0.
  list.insert(list.begin() + (routed ? 1 : 0), synthetic("Detect all models", "__detect__", ""));
  return list;
}

Sources build() {
  Sources s = read_all();
  push(s.entries, s.providers, raziduvo_discover());
  push(s.entries, s.providers, roots::discover());
  push(s.entries, s.providers, lmstudio_discover());
  std::vector<ModelEntry> live = live_discover();
  std::vector<std::string> live_ids;
  for (const ModelEntry& e : live) {
    // Live entries do not pass through push(), so their providers are registered here.
    register_provider(s.providers, e.provider);
    live_ids.push_back(e.model_id);
  }
  std::vector<ModelEntry> combined = combine(std::move(s.entries), live);
  // Duplicates go before finalize() adds its synthetic entries, and dedupe() gets the live ids to
  // rank with.
  s.entries = finalize(dedupe(std::move(combined), live_ids), s.providers);
  return s;
}

}  // namespace vesk::model_catalog::loader
