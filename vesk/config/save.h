// Writing the configuration back as whole TOML files, rendering it as text, and the cache
// lifetime setting of ~/.vesk/cache.toml.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "vesk/config/load.h"
#include "vesk/config/types.h"
#include "vesk/util/error.h"

namespace vesk::config {

enum class SaveScope {
  Global = 0,            // ~/.vesk/config.toml
  Project = 1,           // <workdir>/.vesk/config.toml
  ProjectIfPresent = 2,  // the project file when <workdir>/.vesk holds a config, else global
};

// Writes a copy of `loaded.config` with the given provider and model to the scope's
// config.toml and returns that path; the configuration in memory is not changed.
Result<std::filesystem::path> save_defaults(const LoadedConfig& loaded,
                                            const std::optional<std::string>& provider,
                                            const std::optional<std::string>& model,
                                            SaveScope scope);

Result<std::filesystem::path> persist_default_model(const LoadedConfig& loaded,
                                                    const std::optional<std::string>& provider,
                                                    const std::optional<std::string>& model);

// Replaces `path` with the whole configuration as TOML. The file is replaced through a
// temporary file, so a crash or a full disk leaves the old content; a symbolic link is
// written through to the file it names, and the file keeps its permission bits.
Result<void> write_config(const std::filesystem::path& path, const AppConfig& config);

// "failed to render config TOML: {}" when a value cannot be written as TOML.
Result<std::string> render_toml(const AppConfig& config);

// Seconds from [defaults] cache_ttl_secs in ~/.vesk/cache.toml (0 for a value not above 0);
// 300 when the file, the table or an integer value is missing.
std::uint64_t cache_ttl_secs();

}  // namespace vesk::config
