// The copy of the local-backend settings in ~/.vesk/vesk.env, which the provider resolver
// reads at start-up.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vesk/util/error.h"

namespace vesk::repl::commands::settings::env {

// The variable that mirrors `key`, with `value` as given; none for a key without one.
std::optional<std::pair<std::string, std::string>> mlx_env_pair(std::string_view key,
                                                                std::string_view value);

// Home directory joined with ".vesk/vesk.env"; none without a home directory.
std::optional<std::filesystem::path> vesk_env_path();

// Sets every assignment of `name` in the file to `value`, or appends one after an empty line.
// The file may hold a provider key: it is replaced whole through a temporary file, keeps its
// permission bits, is created readable by its owner only, and a file that cannot be read as
// text is refused and left as it is.
Result<void> write_vesk_env(std::string_view name, std::string_view value);

}  // namespace vesk::repl::commands::settings::env
