// The provider and model that a delegated sub-agent runs with.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

namespace vesk::tool::task::provider {

// VESK_PROVIDER (with VESK_MODEL, else no model) when set; otherwise a configuration built
// afresh from the file defaults, the global file and the project's file (a file that does not
// parse is skipped); but while the files name what they named when a run with -p/-m started
// (config::run_cli_choice), that run's choice. Never fails.
std::pair<std::string, std::string> resolve_provider_model(const std::filesystem::path& workdir);

}  // namespace vesk::tool::task::provider
