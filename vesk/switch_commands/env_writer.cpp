// The provider environment file writers.
#include "vesk/switch_commands/env_writer.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "vesk/provider/resolver/env_file.h"

namespace vesk::app::switch_commands {

// A key passed in wins over the environment. With neither, the placeholders become empty and the
// write still succeeds: deepseek then gets `ANTHROPIC_AUTH_TOKEN=""`.
Result<std::string> write_vesk_env(const SwitchConfig& entry, std::string_view key) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return fail(Error::config("HOME env var not set"));
  const std::filesystem::path path = std::filesystem::path(home) / ".vesk" / "vesk.env";
  std::string value(key);
  if (value.empty() && entry.env_key) {
    const char* from_env = std::getenv(entry.env_key->c_str());
    if (from_env != nullptr) value = from_env;
  }
  std::string contents;
  std::string_view rest = entry.env_template;
  constexpr std::string_view kPlaceholder = "{key}";
  // The search goes on behind each placeholder in the template, never in the inserted value, so a
  // key that itself contains `{key}` is copied unchanged and cannot make the loop run on.
  for (auto at = rest.find(kPlaceholder); at != std::string_view::npos;
       at = rest.find(kPlaceholder)) {
    contents.append(rest.substr(0, at));
    contents.append(value);
    rest.remove_prefix(at + kPlaceholder.size());
  }
  // This is the text after the last placeholder, or the whole template for keyless entries.
  contents.append(rest);
  auto written = provider::env_file::write_env_file(path, contents);
  if (!written) {
    return fail(
        Error::config("Failed to write " + path.string() + ": " + written.error().message()));
  }
  return entry.active_model_label;
}

std::expected<std::string, std::string> write_vesk_env_legacy(std::string_view id,
                                                              std::string_view key) {
  // A failed write returns at once, so the unknown-provider error below means that no id matched.
  for (const auto& entry : SwitchConfig::load_all()) {
    if (entry.id != id) continue;
    auto label = write_vesk_env(entry, key);
    if (!label) return std::unexpected(label.error().display());
    return *label;
  }
  return std::unexpected("Unknown provider '" + std::string(id) + "'");
}

}  // namespace vesk::app::switch_commands
