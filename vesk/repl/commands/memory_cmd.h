// /memory: the health report of the long-term memory store, its switches (saved into the user's
// configuration file, then the runtime reopened), notes by hand, recall and distillation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vesk/config/types.h"
#include "vesk/engine/engine.h"

namespace vesk::repl::commands::memory_cmd {

// Runs the sub-command the argument text names; everything goes to standard output.
void dispatch(engine::Engine& engine, const config::AppConfig& effective, std::string_view args);

namespace util {
// The memory section of ~/.vesk/config.toml as saved now; the effective one when that file is
// missing, unreadable or not a whole configuration.
config::MemoryConfig current(const config::AppConfig& effective);
// Writes the effective configuration with `section` in place of its memory section to
// ~/.vesk/config.toml, then puts a runtime opened for `section` into the engine.
void persist(engine::Engine& engine, const config::AppConfig& effective,
             const config::MemoryConfig& section);
}  // namespace util

namespace status {
void print(engine::Engine& engine, const config::AppConfig& effective);
}

namespace toggle {
// "1", "on", "true" and "0", "off", "false", exactly; anything else is no value.
std::optional<bool> parse_bool(std::string_view value);
void memory(engine::Engine& engine, const config::AppConfig& effective, bool on);
// `which` is "capture" or "inject".
void flag(engine::Engine& engine, const config::AppConfig& effective, std::string_view which,
          std::optional<std::string_view> value);
void backend(engine::Engine& engine, const config::AppConfig& effective, std::string_view name,
             std::optional<std::string_view> value);
void reload(engine::Engine& engine, const config::AppConfig& effective);
}  // namespace toggle

namespace notes {
// "<prefix>-<milliseconds since the epoch>", 0 before the epoch.
std::string stamp(std::string_view prefix);
void remember(engine::Engine& engine, std::string_view text);
void recall(const config::AppConfig& effective, std::string_view query);
void forget(engine::Engine& engine, std::optional<std::string_view> id);
void edit(engine::Engine& engine, std::optional<std::string_view> id, std::string_view text);
}  // namespace notes

}  // namespace vesk::repl::commands::memory_cmd
