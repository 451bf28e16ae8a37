// Environment rules, backend labels, the configuration bridge and the pins of the local backend.
#include "vesk/provider/mlx/settings.h"

#include <stdlib.h>

#include <charconv>
#include <limits>

#include "vesk/provider/mlx/discover.h"
#include "vesk/provider/mlx/local_stack.h"
#include "vesk/provider/mlx/probes.h"
#include "vesk/util/env_lock.h"
#include "vesk/util/local_server.h"
#include "vesk/util/utf8.h"

namespace vesk::provider::mlx::config {
namespace {

// Turns environment variables into settings for the local backend, and writes variables back when
// a configuration or a switch asks for it. The environment is the shared state: the bridge and pin
// functions change it, and the next MlxSettings::resolve() sees the result. Explicit values win; a
// missing backend falls to the detection probe and a missing model to discovery. Most readers go
// through this helper, which makes a value that is not valid UTF-8 look unset.
std::optional<std::string> env_text(const char* name) {
  auto v = vesk::util::env::get(name);
  if (!v || !util::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Falls back to `def` on any doubt instead of clamping. For a 16-bit type "+8080" gives 8080,
// while "70000" (above 65535), "-1", " 80" and a lone "+" give `def`.
template <class U>
U parse_unsigned(const char* name, U def) {
  auto text = env_text(name);
  if (!text) return def;
  std::string_view s = *text;
  // std::from_chars does not accept a plus sign, so it is removed first; a second one fails the
  // digit check.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return def;
  for (char c : s) {
    if (c < '0' || c > '9') return def;
  }
  // Parsed in 64 bits so that a value too large for U can still be seen and refused before the
  // cast.
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > std::numeric_limits<U>::max()) {
    return def;
  }
  return static_cast<U>(v);
}

// A model variable naming a vision projector is no model: it reads as unset.
std::optional<std::string> usable_model_var() {
  auto v = env_text("VESK_MLX_MODEL");
  if (!v || v->empty() || discover::projector::is_projector_model(*v)) return std::nullopt;
  return v;
}

// Expects text already in lower case. "auto" is deliberately not matched, which leaves the callers
// to decide whether to run detection.
std::optional<BackendKind> named_kind(std::string_view lower) {
  if (lower == "lms" || lower == "lmstudio" || lower == "lm_studio") return BackendKind::LmStudio;
  if (lower == "mlx_lm" || lower == "mlx-lm" || lower == "mlxlm") return BackendKind::MlxLm;
  if (lower == "mlx_tarvo" || lower == "mlx-tarvo" || lower == "mlxtarvo") {
    return BackendKind::MlxTarvo;
  }
  if (lower == "openai_compat" || lower == "openai-compat" || lower == "openai") {
    return BackendKind::OpenAiCompat;
  }
  return std::nullopt;
}

}  // namespace

std::string env_str(const char* name, std::string_view def) {
  return util::local_server::env_or(name, def);
}

template <class U>
U env_parse(const char* name, U def) {
  return parse_unsigned<U>(name, def);
}
// The template's body is visible only in this file, so a further type needs its own line here or
// its callers will not link.
template std::uint16_t env_parse<std::uint16_t>(const char*, std::uint16_t);
template std::uint32_t env_parse<std::uint32_t>(const char*, std::uint32_t);

// A set value outside the list is false even when `def` is true, so VESK_MLX_AUTOSTART=2 switches
// autostart off.
bool env_bool(const char* name, bool def) {
  auto v = env_text(name);
  if (!v) return def;
  const std::string s = ascii_lower(*v);
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

std::string_view label(BackendKind kind) {
  // There is no default case, so a compiler can warn when a new kind has no label.
  switch (kind) {
    case BackendKind::LmStudio:
      return "lmstudio";
    case BackendKind::MlxLm:
      return "mlx_lm";
    case BackendKind::MlxTarvo:
      return "mlx_tarvo";
    case BackendKind::OpenAiCompat:
      return "openai_compat";
    case BackendKind::Auto:
      break;
  }
  return "auto";
}

namespace {

// The kind a detected runtime names; none for a label that is itself "auto" (which would ask
// the probe again) or for nothing found.
std::optional<BackendKind> detected_kind(const std::optional<DetectedStack>& found) {
  if (!found || found->backend == "auto") return std::nullopt;
  return named_kind(ascii_lower(found->backend));
}

}  // namespace

// Detection runs only for "auto"; an unknown label gives nothing, unlike in resolve_backend, where
// it goes on to detection.
std::optional<BackendKind> backend_from_label(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (auto kind = named_kind(lower)) return kind;
  if (lower != "auto") return std::nullopt;
  return detected_kind(probe());
}

BackendKind resolve_backend() {
  const std::string lower = ascii_lower(env_str("VESK_MLX_BACKEND", "auto"));
  if (auto kind = named_kind(lower)) return *kind;
  // Probed once, and the result serves both the port comparison and the final fallback.
  const auto found = probe();
  // Where the host or port of the local server is set, a server answering there is the one
  // meant, whatever else detection would find on the well-known ports; but a runtime that
  // detection itself finds on that port (an Ollama whose port the detection pinned) is that
  // runtime, not the inference server.
  if (std::getenv("VESK_MLX_PORT") != nullptr || std::getenv("VESK_MLX_HOST") != nullptr) {
    MlxSettings at;
    at.host = env_str("VESK_MLX_HOST", "127.0.0.1");
    at.port = env_parse<std::uint16_t>("VESK_MLX_PORT", 8765);
    // Only ports are compared. With VESK_MLX_PORT=8765 and a runtime detected on 11434, a server
    // answering on 8765 gives MlxTarvo; with the variable at 11434 the detected runtime is kept
    // and the server check is skipped.
    const bool detected_there = found && found->port == at.port;
    if (!detected_there && backend::is_server_up(at)) return BackendKind::MlxTarvo;
  }
  return detected_kind(found).value_or(BackendKind::Auto);
}

BackendKind default_backend() { return backend_from_label("auto").value_or(BackendKind::Auto); }

MlxSettings MlxSettings::resolve() {
  MlxSettings s;
  s.backend = resolve_backend();
  // These defaults must match the ones in resolve_backend, or the endpoint checked there would
  // differ from the one returned here.
  s.host = env_str("VESK_MLX_HOST", "127.0.0.1");
  s.port = env_parse<std::uint16_t>("VESK_MLX_PORT", 8765);
  s.model = model_from_env();
  s.autostart = env_bool("VESK_MLX_AUTOSTART", true);
  s.auto_unload = env_bool("VESK_MLX_AUTO_UNLOAD", false);
  s.auto_stop = env_bool("VESK_MLX_AUTO_STOP", false);
  s.ttl = env_parse<std::uint32_t>("VESK_MLX_TTL", 0);
  return s;
}

std::string MlxSettings::base_url() const { return "http://" + host + ":" + std::to_string(port); }

std::string model_from_env() {
  if (auto v = usable_model_var()) return *v;
  return discover_default_model_id().value_or("");
}

// An empty variable counts as unset and is overwritten, as is one that is not valid UTF-8.
void set_if_unset(const char* name, const std::string& value) {
  auto current = env_text(name);
  if (current && !current->empty()) return;
  vesk::util::env::set(name, value);
}

void bridge_values(const BridgeValues& v) {
  // Written in a form env_bool reads back: "1" is true, and "0" is false whatever the default.
  auto flag = [](bool b) { return std::string(b ? "1" : "0"); };
  set_if_unset("VESK_MLX_BACKEND", v.backend);
  set_if_unset("VESK_MLX_HOST", v.host);
  set_if_unset("VESK_MLX_PORT", std::to_string(v.port));
  // An empty model here does not block discovery, since usable_model_var treats an empty variable
  // as unset.
  set_if_unset("VESK_MLX_MODEL", v.model);
  set_if_unset("VESK_MLX_AUTOSTART", flag(v.autostart));
  set_if_unset("VESK_MLX_AUTO_UNLOAD", flag(v.auto_unload));
  set_if_unset("VESK_MLX_AUTO_STOP", flag(v.auto_stop_server));
  set_if_unset("VESK_MLX_TTL", std::to_string(v.ttl_seconds));
}

// Overwrites backend and port whatever they held, so a later bridge_values call finds them
// non-empty and leaves them alone. The host is not touched.
void force_mlx_tarvo() {
  vesk::util::env::set("VESK_MLX_BACKEND", "mlx_tarvo");
  vesk::util::env::set("VESK_MLX_PORT", "8765");
  // Returning here avoids a needless discovery run.
  if (usable_model_var()) return;
  if (auto found = discover_default_model_id()) {
    vesk::util::env::set("VESK_MLX_MODEL", found->c_str());
  } else {
    // Clears a leftover that was empty or named a projector, so that no unusable value remains.
    vesk::util::env::unset("VESK_MLX_MODEL");
  }
}

void pin_mlx_tarvo_endpoint() {
  vesk::util::env::set("VESK_MLX_BACKEND", "mlx_tarvo");
  vesk::util::env::set("VESK_MLX_PORT", "8765");
  // With the variable gone, the next resolve() looks for the model by discovery; nothing is
  // searched for at this point.
  vesk::util::env::unset("VESK_MLX_MODEL");
}

}  // namespace vesk::provider::mlx::config
