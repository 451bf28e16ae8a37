// Ready-made values of a setting: YAML files in ~/.vesk/delegates/<key>/, and for mlx.model
// the models of the provider files in ~/.vesk/models.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::repl::commands::settings::delegates {

struct DelegateEntry {
  std::string label;
  std::string value;
  std::string description;
};

// ~/.vesk/delegates; none without a home directory.
std::optional<std::filesystem::path> delegates_dir();
// Entries named "*.yaml" (exactly), counted without reading them.
std::size_t delegate_count(std::string_view key);
// The entries with a non-empty text value, by label (stable).
std::vector<DelegateEntry> load_delegates(std::string_view key);

}  // namespace vesk::repl::commands::settings::delegates

namespace vesk::repl::commands::settings::model_delegates {

// The models of ~/.vesk/models/*.yaml in listing order; labels are display names when given.
std::vector<delegates::DelegateEntry> load();

}  // namespace vesk::repl::commands::settings::model_delegates
