// Settings of the local model backend: which kind of local server, where it listens, which model
// it serves and the start, unload and stop rules, read afresh from `VESK_MLX_` variables on every
// resolve so that a variable changed later takes effect at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::provider::mlx::config {

// Environment readers. A variable whose value is not valid UTF-8 counts as unset.
// The value when set and non-empty, else `def` (no trimming).
std::string env_str(const char* name, std::string_view def);
// Decimal digits with one optional leading '+', within the type's range; anything else `def`.
// Defined for std::uint16_t and std::uint32_t.
template <class U>
U env_parse(const char* name, U def);
// Unset: `def`; otherwise true only for "1", "on", "yes" or "true" in any letter case.
bool env_bool(const char* name, bool def);

enum class BackendKind : std::uint8_t {
  LmStudio = 0,
  MlxLm = 1,
  MlxTarvo = 2,
  OpenAiCompat = 3,
  Auto = 4
};

// "lmstudio", "mlx_lm", "mlx_tarvo", "openai_compat", "auto".
std::string_view label(BackendKind kind);

// The kind a label names (ASCII case ignored); "auto" asks the detection probe. Never `Auto`.
std::optional<BackendKind> backend_from_label(std::string_view label);
// VESK_MLX_BACKEND's kind; "auto" and unknown labels go to detection, `Auto` when it finds none.
BackendKind resolve_backend();
BackendKind default_backend();

struct MlxSettings {
  BackendKind backend = BackendKind::Auto;
  std::string host = "127.0.0.1";
  std::uint16_t port = 8765;
  std::string model;
  bool autostart = true;
  bool auto_unload = false;
  bool auto_stop = false;
  std::uint32_t ttl = 0;  // seconds; 0: none

  bool operator==(const MlxSettings&) const = default;

  // Reads the environment now. Never fails; with the backend or the model unset it runs the
  // detection probe or the default-model discovery, which start outside programs.
  static MlxSettings resolve();
  // "http://{host}:{port}"
  std::string base_url() const;
};

// VESK_MLX_MODEL when set, non-empty and not a projector file; else the discovered default
// model; else "".
std::string model_from_env();

// The configuration's `mlx` values as they are bridged into the environment.
struct BridgeValues {
  std::string backend;
  std::string host;
  std::uint16_t port = 0;
  std::string model;
  bool autostart = false;
  bool auto_unload = false;
  bool auto_stop_server = false;
  std::uint32_t ttl_seconds = 0;
};
void bridge_values(const BridgeValues& v);

// Sets each of the eight VESK_MLX_ variables from the section unless it already holds a
// non-empty value. Takes any record with the fields of the configuration's `mlx` section.
template <class Section>
void bridge_from_config(const Section& s) {
  bridge_values(BridgeValues{s.backend, s.host, s.port, s.model, s.autostart, s.auto_unload,
                             s.auto_stop_server, s.ttl_seconds});
}

// `--mlx-tarvo`: the local inference server on 8765; keeps a usable model variable, else sets
// the discovered model, else removes it.
void force_mlx_tarvo();
// Switching to a model the local inference server serves: its backend and port, no model pin.
void pin_mlx_tarvo_endpoint();

// Sets `name` unless it holds a non-empty UTF-8 value; `value` may be empty.
void set_if_unset(const char* name, const std::string& value);

}  // namespace vesk::provider::mlx::config
