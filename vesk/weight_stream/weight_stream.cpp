// Weight-streaming request settings.
#include "vesk/weight_stream/weight_stream.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <shared_mutex>

#include "vesk/provider/mlx/native/request.h"

namespace vesk::provider::weight_stream {

using json = nlohmann::json;

namespace {

// Resolves the weight-streaming toggles for one model and turns them into the JSON object for a
// chat request. flags::seed puts a copy of the configuration in a process-wide slot and installs a
// hook in the local chat client. The hook calls wire_value, which takes a snapshot of the slot and
// passes it to wire_value_for, where each toggle resolves from the per-model value, then the
// global one, then the default. Until seed has run, the snapshot is null and no object is
// produced.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool same_ascii_ci(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// The stored value when it names one of the toggle's states, as stored.
std::optional<std::string> named_state(const config::Toggles& toggles, const ToggleDef& toggle) {
  auto it = toggles.find(std::string(toggle.id));
  if (it == toggles.end()) return std::nullopt;
  for (std::string_view s : toggle.states) {
    // The stored spelling is returned, so a state may arrive as "ON" or "on"; users of the result
    // must lower it or compare without case.
    if (same_ascii_ci(it->second, s)) return it->second;
  }
  return std::nullopt;
}

// Guards the pointer, not the configuration behind it, which is const once published.
std::shared_mutex g_slot_mutex;
std::shared_ptr<const config::AppConfig> g_slot;

bool is_on(std::string_view state) { return state.size() == 2 && same_ascii_ci(state, "on"); }

}  // namespace

namespace settings {

// The views point at string literals and the list is static, so pointers to its entries stay
// valid.
const std::vector<ToggleDef>& weight_toggles() {
  static const std::vector<ToggleDef> list = {
      {"weight_streaming", {"Off", "Auto", "On"}, "Auto"},
      {"weight_stream_prefetch", {"Off", "On"}, "Off"},
      {"weight_stream_budget",
       {"Auto", "4 GB", "8 GB", "16 GB", "24 GB", "32 GB", "48 GB", "64 GB", "96 GB"},
       "Auto"},
      {"weight_stream_tier", {"SSD", "RAM"}, "SSD"},
      {"weight_stream_resident_embeddings", {"On", "Off"}, "On"},
      {"weight_stream_compress", {"None", "Int8", "NF4"}, "None"},
  };
  return list;
}

std::string resolve_state(const config::AppConfig& config, const ToggleDef& toggle) {
  if (auto s = named_state(config.toggles, toggle)) return *s;
  return std::string(toggle.default_state);
}

std::string resolve_state_for_model(const config::AppConfig& config, const ToggleDef& toggle,
                                    const ModelKey& key) {
  auto per_model = config.toggles_by_model.find(fmt::format("{}/{}", key.provider, key.model));
  if (per_model != config.toggles_by_model.end()) {
    // A per-model value that names no state does not end the search; the global value is still
    // tried.
    if (auto s = named_state(per_model->second, toggle)) return *s;
  }
  return resolve_state(config, toggle);
}

std::optional<std::string> env_bytes_for(std::string_view state) {
  // These sizes mirror the "weight_stream_budget" states. A size added to the toggle but not here
  // would leave "budget_bytes" out of the request.
  for (unsigned gb : {4u, 8u, 16u, 24u, 32u, 48u, 64u, 96u}) {
    if (same_ascii_ci(state, fmt::format("{} GB", gb))) {
      // Widened before the shift, because even 4 << 30 (4294967296) does not fit 32 bits.
      return std::to_string(static_cast<std::uint64_t>(gb) << 30);
    }
  }
  return std::nullopt;
}

}  // namespace settings

namespace flags {

void seed(const config::AppConfig& config) {
  // The configuration is copied before the lock is taken, so readers do not wait for the copy.
  auto copy = std::make_shared<const config::AppConfig>(config);
  {
    std::unique_lock lock(g_slot_mutex);
    g_slot = std::move(copy);
  }
  // The local chat client asks through its own hook: it sits below the configuration.
  mlx_native::request::weight::set_source(
      [](std::string_view provider_id, const std::string& model) {
        // Reads the slot on each call, so a later seed takes effect for the next request.
        return wire::wire_value(ModelKey{std::string(provider_id), model});
      });
}

std::shared_ptr<const config::AppConfig> snapshot() {
  std::shared_lock lock(g_slot_mutex);
  return g_slot;
}

}  // namespace flags

namespace wire {

namespace {
const ToggleDef* find_toggle(std::string_view id) {
  for (const auto& t : settings::weight_toggles()) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

std::optional<std::uint64_t> read_u64(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  // Requires plain digits after an optional "+"; a number too large for 64 bits is refused by
  // from_chars below.
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos) return {};
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return {};
  return v;
}
}  // namespace

std::optional<std::string> state_of(const config::AppConfig& config, const ModelKey& key,
                                    std::string_view id) {
  const ToggleDef* t = find_toggle(id);
  if (t == nullptr) return std::nullopt;
  return settings::resolve_state_for_model(config, *t, key);
}

// With no toggles stored this gives mode "auto", prefetch false, tier "ssd", resident_embeddings
// true and compress "none". "budget_bytes" is absent then, because "Auto" has no byte count.
std::optional<json> wire_value_for(const config::AppConfig& config, const ModelKey& key) {
  json out = json::object();
  if (auto s = state_of(config, key, "weight_streaming")) out["mode"] = lower(*s);
  if (auto s = state_of(config, key, "weight_stream_prefetch")) out["prefetch"] = is_on(*s);
  if (auto s = state_of(config, key, "weight_stream_budget")) {
    if (auto text = settings::env_bytes_for(*s)) {
      // Parsed back from text so that the JSON carries a number, not a string.
      if (auto bytes = read_u64(*text)) out["budget_bytes"] = *bytes;
    }
  }
  if (auto s = state_of(config, key, "weight_stream_tier")) out["tier"] = lower(*s);
  if (auto s = state_of(config, key, "weight_stream_resident_embeddings")) {
    out["resident_embeddings"] = is_on(*s);
  }
  if (auto s = state_of(config, key, "weight_stream_compress")) out["compress"] = lower(*s);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<json> wire_value(const ModelKey& key) {
  // The shared pointer keeps this configuration alive for the whole call, even if seed replaces
  // the slot meanwhile.
  auto config = flags::snapshot();
  if (!config) return std::nullopt;
  return wire_value_for(*config, key);
}

}  // namespace wire
}  // namespace vesk::provider::weight_stream
