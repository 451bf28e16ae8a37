// The user's language servers, as ~/.vesk/lsp.toml lists them.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::lsp::config {

struct LspServerConfig {
  std::string command;
  std::vector<std::string> args;
  // ".ext" → the languageId of an opened document.
  std::map<std::string, std::string> extensions;
  bool operator==(const LspServerConfig&) const = default;
};

using ServerMap = std::map<std::string, LspServerConfig>;

struct LspToml {
  ServerMap servers;
};

// ~/.vesk/lsp.toml; none without a home directory.
std::optional<std::filesystem::path> config_path();
// The servers of the current user; empty without a home directory or a readable file. A file
// that is there but cannot be used is reported once (config_fault).
ServerMap load_servers();
// The servers of one file, or "read {path}: ..." / "parse {path}: ... at line L column C".
std::expected<ServerMap, std::string> read_servers(const std::filesystem::path& path);
// Never fails: a file that is missing, not UTF-8, not TOML or of the wrong shape gives no
// server at all; only entries whose command is exactly empty are dropped one by one.
ServerMap load_servers_from(const std::filesystem::path& path);
// The languageId for `ext` (with its dot): the ASCII lower-case key first, then `ext` as given.
std::optional<std::string> language_for_ext(const LspServerConfig& cfg, std::string_view ext);

std::string ascii_lower(std::string_view text);

}  // namespace vesk::lsp::config
