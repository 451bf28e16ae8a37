// Provider environment files (`~/.vesk/providers/<provider>.env`): finding a provider's file,
// reading its assignments, and applying them to the process environment.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/util/error.h"

namespace vesk::model_catalog::env {

using VarMap = std::map<std::string, std::string, std::less<>>;

namespace fs {
// `~/.vesk/providers`, or the older `~/.claude/providers` while only that one exists.
std::filesystem::path providers_dir();
// "<name>.env" of the lower-cased name without dots, else the shortest "<name>-*.env".
std::optional<std::filesystem::path> provider_env_path(std::string_view provider);
// "$NAME", "${NAME}" from `vars`, else the process environment, else nothing.
std::string expand_vars(std::string_view value, const VarMap& vars);
}  // namespace fs

// The assignments of one file's text, in the file's grammar (later lines replace earlier ones).
VarMap parse_env_text(std::string_view text);
// The provider's file read into a map; the environment is left alone.
Result<VarMap> read_provider_env(std::string_view provider);
// Sets the file's non-empty variables in the process environment; nothing when it fails.
Result<void> load_provider_env(std::string_view provider);
// One of the provider's key variables (catalogue files) is set to a non-empty value.
bool provider_has_key(std::string_view provider);

}  // namespace vesk::model_catalog::env
