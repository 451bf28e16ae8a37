// The process-wide ignore matcher of the project the agent works in, made current for a
// working directory at the start of every turn.
#pragma once

#include <filesystem>
#include <optional>

namespace vesk::context {

// Makes the matcher current for `workdir` (made canonical when possible, else used as given),
// reloading it when it belongs to another directory. Never fails.
void refresh_at_turn_start(const std::filesystem::path& workdir);

// The directory the matcher belongs to; none before the first refresh.
std::optional<std::filesystem::path> current_root();

}  // namespace vesk::context
