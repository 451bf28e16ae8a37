// Endpoint descriptors: one TOML file per inference endpoint in the endpoints directory, and
// the built-in descriptor of the local runtime found on this machine when no file gives one.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/provider/mlx/detect.h"
#include "vesk/util/error.h"

namespace vesk::router::descriptor {

struct Declared {
  std::string id;
  std::string url;
  std::string adapter;
  std::string provider;
  bool online_only = false;
  float cost_per_mtok = 0.0F;
  std::vector<std::string> tags;
  bool operator==(const Declared&) const = default;
};

using Detected = provider::mlx::config::DetectedRuntime;
using DetectFn = std::function<std::optional<Detected>()>;

namespace load {
// VESK_ENDPOINTS_DIR, else ~/.vesk/endpoints, else ./.vesk/endpoints.
std::filesystem::path endpoints_dir();
// The `declared` table (a table, an inline table or an array of up to seven values) of one
// file; the reader's error text otherwise.
Result<Declared> parse_descriptor(std::string_view text);
// Every readable "*.toml" file in listing order; problems print "router: skipping {}: {}" on
// `err`. Without any, the one built-in descriptor of the detected runtime (or the placeholder,
// after the engine-missing notice).
std::vector<Declared> load_descriptors(std::ostream& err, const DetectFn& detect);
std::vector<Declared> load_descriptors();

Declared builtin_detected(const Detected& d);
Declared builtin_no_local_inference();
Declared builtin_default();
// What is printed when no local engine is found.
std::string engine_missing_notice();
}  // namespace load

}  // namespace vesk::router::descriptor
