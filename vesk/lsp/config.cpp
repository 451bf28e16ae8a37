/*
 * Turns the TOML list of language servers into a ServerMap and finds the languageId for a file
 * extension. load_servers reads the file in the home directory and load_servers_from a given one,
 * both by way of read_servers. That parses the text and passes the entries of `servers` to
 * read_server, stopping at the first one of the wrong shape. So one malformed entry costs the
 * whole list, while an entry with an empty command is only left out.
 */
#include "vesk/lsp/config.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <optional>
#include <string>

#include "vesk/util/notice.h"
#include "vesk/util/platform.h"
#include "vesk/util/utf8.h"

namespace vesk::lsp::config {
namespace {

// On false, `out` may already hold the strings before the bad element; read_server then drops the
// whole config, so the partial list goes no further.
bool read_args(const toml::node& node, std::vector<std::string>& out) {
  const toml::array* arr = node.as_array();
  if (!arr) return false;
  for (const toml::node& el : *arr) {
    const auto* s = el.as_string();
    if (!s) return false;
    out.push_back(s->get());
  }
  return true;
}

// Keys are kept exactly as written, case and dot included, and language_for_ext depends on that.
bool read_extensions(const toml::node& node, std::map<std::string, std::string>& out) {
  const toml::table* t = node.as_table();
  if (!t) return false;
  for (const auto& [key, value] : *t) {
    const auto* s = value.as_string();
    if (!s) return false;
    out[std::string(key.str())] = s->get();
  }
  return true;
}

// One entry under `servers`: a table of fields, or the same fields as an array in their order.
std::optional<LspServerConfig> read_server(const toml::node& node) {
  LspServerConfig cfg;
  if (const toml::table* t = node.as_table()) {
    const toml::node* command = t->get("command");
    if (!command || !command->is_string()) return std::nullopt;
    cfg.command = command->as_string()->get();
    // A missing `args` or `extensions` stays empty; one that is present with the wrong shape
    // rejects the entry.
    if (const toml::node* a = t->get("args"); a && !read_args(*a, cfg.args)) return std::nullopt;
    if (const toml::node* e = t->get("extensions"); e && !read_extensions(*e, cfg.extensions)) {
      return std::nullopt;
    }
    return cfg;
  }
  const toml::array* arr = node.as_array();
  // By position: the command, which is required, then args, then extensions. Elements after the
  // third are ignored.
  if (!arr || arr->empty() || !(*arr)[0].is_string()) return std::nullopt;
  cfg.command = (*arr)[0].as_string()->get();
  if (arr->size() > 1 && !read_args((*arr)[1], cfg.args)) return std::nullopt;
  if (arr->size() > 2 && !read_extensions((*arr)[2], cfg.extensions)) return std::nullopt;
  return cfg;
}

}  // namespace

// Changes only A to Z, whatever the locale, so the bytes of a multi-byte UTF-8 character pass
// unchanged.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::filesystem::path> config_path() {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".vesk/lsp.toml";
}

ServerMap load_servers() {
  return util::notice::read_config_file<ServerMap>(config_path(), read_servers);
}

std::expected<ServerMap, std::string> read_servers(const std::filesystem::path& path) {
  const std::optional<std::string> text = util::read_utf8_file(path);
  if (!text) return std::unexpected("read " + path.string() + ": not a readable UTF-8 file");
  auto at = [&](std::string_view message, const toml::source_position& where) {
    return std::unexpected(fmt::format("parse {}: {} at line {} column {}", path.string(), message,
                                       where.line, where.column));
  };
  toml::table doc;
  try {
    doc = toml::parse(*text);
  } catch (const toml::parse_error& e) {
    return at(e.description(), e.source().begin);
  }
  LspToml file;
  if (const toml::node* servers = doc.get("servers")) {
    const toml::table* t = servers->as_table();
    if (!t) return at("`servers` is not a table", servers->source().begin);
    for (const auto& [name, entry] : *t) {
      auto cfg = read_server(entry);
      if (!cfg) {
        return at(fmt::format("server `{}` is not a command with args and extensions", name.str()),
                  entry.source().begin);
      }
      file.servers.emplace(std::string(name.str()), std::move(*cfg));
    }
  }
  // Runs after all entries were checked, so an empty command does not excuse bad `args` beside it.
  // A command of one space stays.
  std::erase_if(file.servers, [](const auto& kv) { return kv.second.command.empty(); });
  return file.servers;
}

ServerMap load_servers_from(const std::filesystem::path& path) {
  auto servers = read_servers(path);
  return servers ? std::move(*servers) : ServerMap{};
}

std::optional<std::string> language_for_ext(const LspServerConfig& cfg, std::string_view ext) {
  if (cfg.extensions.empty()) return std::nullopt;
  // Only the query is folded: `.PY` finds the key `.py`, but a key `.PYI` is found only by `.PYI`,
  // through the second lookup.
  if (auto it = cfg.extensions.find(ascii_lower(ext)); it != cfg.extensions.end()) {
    return it->second;
  }
  if (auto it = cfg.extensions.find(std::string(ext)); it != cfg.extensions.end()) {
    return it->second;
  }
  return std::nullopt;
}

}  // namespace vesk::lsp::config
