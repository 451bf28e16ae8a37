// The thin subcommand handlers: `export --pdf`, `catalog`, `remote`, `re` and the development
// proxy `dev`, and the one-shot activities `--arena` and `--context`. Each returns whether it
// handled the command line, so the router goes on when it did not.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vesk/cli/cli.h"
#include "vesk/config/load.h"
#include "vesk/util/error.h"

namespace vesk::app {

namespace export_commands {
// The saved session's file: the one of `id`, else the newest saved session.
Result<std::filesystem::path> resolve_session_path(const std::optional<std::string>& id);
// The `display` of ~/.vesk/reasoning.toml's [reasoning] table; "summary" when the file, the
// table or a valid value is missing.
std::string reasoning_display();
Result<bool> handle_export(const Cli& cli, std::ostream& out);
}  // namespace export_commands

namespace catalog_commands {
Result<bool> handle_catalog_subcommand(const Cli& cli, std::ostream& out);
}  // namespace catalog_commands

namespace remote_commands {
// Never fails; true when the `remote` word was given.
bool handle_remote_subcommand(const Cli& cli, std::ostream& out, std::ostream& err);
}  // namespace remote_commands

namespace re_commands {
Result<bool> handle_re_subcommand(const Cli& cli);
}  // namespace re_commands

namespace dev_proxy {
// Runs vesk-dev with the words, VESK_DEV=1 and this process's streams; exits with its code
// when that is not 0.
Result<void> handle(const std::vector<std::string>& args);
}  // namespace dev_proxy

namespace dispatch::inline_ {
// `--arena` (first) or `--context`; false when neither was given.
Result<bool> route(const Cli& cli, const config::LoadedConfig& loaded, std::ostream& out);
}  // namespace dispatch::inline_

}  // namespace vesk::app
