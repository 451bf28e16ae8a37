// The provider environment file `~/.vesk/vesk.env`: shell-style assignments of the provider the
// user switched to, read into the process environment at start-up.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "vesk/util/error.h"

namespace vesk::provider::env_file {

// `.vesk/vesk.env` under HOME, else under the current directory.
std::filesystem::path env_file_path();

// The assignments of a file's text; a later key replaces an earlier one, a line without "=" or
// with an empty key is ignored.
std::map<std::string, std::string> parse_env_text(std::string_view text);

// The assignments of the file; an I/O error when it cannot be read or is not UTF-8.
Result<std::map<std::string, std::string>> parse_env_file(const std::filesystem::path& path);

// Fills the process environment from the file without replacing a variable that holds a
// non-empty value. The Anthropic-style endpoint, credential and model variables travel as one
// set: when filling the gaps would pair a key from the shell with the file's endpoint, or the
// file's key with the shell's endpoint, none of the file's set is taken, so a key never goes to
// another vendor's address. A missing file changes nothing.
Result<void> source_env_defaults(const std::filesystem::path& path);

// Loads the file into the process environment, replacing what the variables held.
Result<void> source_env_file(const std::filesystem::path& path);

// Loads the file as the routing helper's choice: like source_env_file, but the Anthropic-style
// endpoint, credential and model variables travel as one set, so one the file lacks is removed
// rather than left over from the previous vendor (whose token would go to the new endpoint).
Result<void> source_route_env_file(const std::filesystem::path& path);

// Replaces the file's content whole; the file is created, and kept, readable by its owner only
// (it holds API keys). Parent directories are created.
Result<void> write_env_file(const std::filesystem::path& path, std::string_view contents);

// True when the variable is absent, empty or not valid UTF-8.
bool env_unset(const char* name);

}  // namespace vesk::provider::env_file
