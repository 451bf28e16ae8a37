// The catalogue's sources and the steps that turn them into one list: provider files, the
// staging lane, the model folders, LM Studio's listing and the live local servers; then the
// merge with the live entries, duplicate removal and the final order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/model_catalog/catalog.h"

namespace vesk::model_catalog::loader {

// ---- provider catalogue files (`~/.vesk/models/*.toml|yaml|yml`)
struct ModelDef {
  std::string display_name;
  std::string model_id;
  bool supports_images = false;
  bool supports_tools = false;
  bool supports_reasoning = false;
  std::uint64_t ctx_window = 0;
  std::uint64_t max_output = 0;
};
struct ProviderFile {
  std::string provider_name;
  std::string factory_id;
  std::vector<std::string> key_vars;
  std::vector<ModelDef> models;
};
std::filesystem::path models_dir();
// Kept entries of the directory in listing order.
std::vector<std::filesystem::path> model_files();
// TOML by the "toml" extension, else YAML; none for a rejected file.
std::optional<ProviderFile> parse(std::string_view text, bool toml);

struct Sources {
  std::vector<ModelEntry> entries;
  ProviderMap providers;
  KeyVarsMap key_vars;
};
Sources read_all();

// Derives "lmstudio" from "LM Studio": lower case, without spaces and dots; an existing key
// stays.
void register_provider(ProviderMap& map, const std::string& provider);

// ---- staging lane
std::filesystem::path agents_dir();
std::optional<std::string> served_run_in(const std::filesystem::path& plist);
std::optional<std::string> served_run(std::string_view label);
std::optional<std::string> served_run_under(const std::filesystem::path& root);
// The entry for the active model, given where the lane's launch agent serves it from.
std::optional<ModelEntry> staging_entry(std::string active_model,
                                        const std::optional<std::string>& label,
                                        const std::filesystem::path& root);
std::vector<ModelEntry> raziduvo_discover();

// ---- LM Studio's own listing (`lms ls --json`)
std::vector<ModelEntry> lmstudio_rows(std::string_view json);
std::vector<ModelEntry> lmstudio_discover();

// ---- live local servers
struct Endpoint {
  std::string base;
  std::string name;
};
struct ServedModel {
  std::string id;
  bool vision = false;
};
std::vector<Endpoint> endpoints();
std::vector<ServedModel> served_models(std::string_view base);
std::vector<std::string> served_ids(std::string_view base);
std::string clean_served_id(std::string_view id);
std::vector<ModelEntry> live_discover();
bool is_served(std::string_view name);

// ---- duplicate identity and rank
std::string norm(std::string_view text);
bool same_core(std::string_view a, std::string_view b);

struct Identity {
  enum class Kind { none, path, name } kind = Kind::none;
  std::filesystem::path path;
  std::string name;
};
Identity key(const ModelEntry& e);
std::optional<std::filesystem::path> canonicalize(const std::filesystem::path& p);
std::optional<std::filesystem::path> weights_path(const ModelEntry& e);
std::optional<std::string> lane_name(const ModelEntry& e);
std::vector<std::string> aliases(const ModelEntry& e);
bool name_match(const ModelEntry& a, const ModelEntry& b);
bool same_key(const ModelEntry& a, const ModelEntry& b);
bool is_under(const ModelEntry& e, const std::optional<std::filesystem::path>& root);
std::uint8_t rank(const ModelEntry& e, const std::vector<std::string>& live_ids);
std::vector<ModelEntry> dedupe(std::vector<ModelEntry> list,
                               const std::vector<std::string>& live_ids);

// ---- assembly
std::vector<ModelEntry> combine(std::vector<ModelEntry> static_entries,
                                const std::vector<ModelEntry>& live);
std::vector<ModelEntry> finalize(std::vector<ModelEntry> list, ProviderMap& providers);
Sources build();

}  // namespace vesk::model_catalog::loader
