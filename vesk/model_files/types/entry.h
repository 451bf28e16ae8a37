// One usable model of the catalogue, and the provider/model pair that names a model in settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vesk::model_catalog {

// Every source sets every field, so there is deliberately no default constructor: an entry that
// forgot a field would not compile.
struct ModelEntry {
  std::string display_name;
  std::string model_id;  // what requests send; every lookup compares it byte for byte
  std::string provider;  // the provider or local display group; empty for "Detect all models"
  std::optional<std::string> path;  // where the weights lie, when known
  std::uint64_t ctx_window;         // 0: unknown, no limit derived
  std::uint64_t max_output;         // 0: unknown, no limit derived
  bool available;
  bool supports_images;
  bool supports_tools;
  bool supports_reasoning;
  bool local;

  ModelEntry(std::string display_name_, std::string model_id_, std::string provider_,
             std::optional<std::string> path_, std::uint64_t ctx_window_, std::uint64_t max_output_,
             bool available_, bool supports_images_, bool supports_tools_, bool supports_reasoning_,
             bool local_)
      : display_name(std::move(display_name_)),
        model_id(std::move(model_id_)),
        provider(std::move(provider_)),
        path(std::move(path_)),
        ctx_window(ctx_window_),
        max_output(max_output_),
        available(available_),
        supports_images(supports_images_),
        supports_tools(supports_tools_),
        supports_reasoning(supports_reasoning_),
        local(local_) {}

  bool operator==(const ModelEntry&) const = default;
};

// An entry of no source: no path, no limits, available, every capability off.
inline ModelEntry synthetic(std::string display_name, std::string model_id, std::string provider) {
  return ModelEntry(std::move(display_name), std::move(model_id), std::move(provider), std::nullopt,
                    0, 0, true, false, false, false, false);
}

// The key of per-model settings: "provider/model", nothing escaped.
struct ModelKey {
  std::string provider;
  std::string model;

  ModelKey(std::string provider_, std::string model_)
      : provider(std::move(provider_)), model(std::move(model_)) {}
  static ModelKey from_entry(const ModelEntry& e) { return ModelKey(e.provider, e.model_id); }

  std::string config_key() const { return provider + "/" + model; }
  // Split at the first "/"; both halves must be non-empty. A provider holding "/" therefore
  // does not survive the round trip.
  static std::optional<ModelKey> from_config_key(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view p = text.substr(0, slash), m = text.substr(slash + 1);
    if (p.empty() || m.empty()) return std::nullopt;
    return ModelKey(std::string(p), std::string(m));
  }

  bool operator==(const ModelKey&) const = default;
};

}  // namespace vesk::model_catalog
