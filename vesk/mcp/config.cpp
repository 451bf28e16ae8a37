/*
 * Turns mcp.toml into server records and back. Reading goes from text through toml++ to the typed
 * read_* helpers, which throw a Fault on a wrong type; parse_mcp_toml catches it and returns a
 * message with the position, so no Fault leaves this code. Writing builds the text by hand and
 * replaces the file in one step. The editing operations load the full map, change one entry and
 * save everything again, so what the records don't hold, such as comments and unknown keys, is
 * gone after an edit.
 */
#include "vesk/mcp/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "vesk/util/atomic.h"
#include "vesk/util/notice.h"
#include "vesk/util/platform.h"

namespace vesk::mcp {

const char* display(ScopeDefault s) { return s == ScopeDefault::Allow ? "Allow" : "Deny"; }

namespace {

// A type fault found while reading the document into the records.
struct Fault {
  // Holds no file name or position; parse_mcp_toml adds both when it catches the fault.
  std::string message;
  toml::source_position at;
};

// Names only the type, for use in messages. The default branch takes the date, time and date-time
// nodes.
std::string kind_of(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::table:
      return "map";
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "floating point";
    case toml::node_type::boolean:
      return "boolean";
    default:
      return "date or time";
  }
}

// Being noreturn lets callers such as read_scope end on this call without a return value.
[[noreturn]] void bad(const toml::node& n, const std::string& expected) {
  // The value itself is never quoted: it may be a token.
  throw Fault{"invalid type: " + kind_of(n) + ", expected " + expected, n.source().begin};
}

std::string read_string(const toml::node& n) {
  // The type check must come first: value<>() can convert between types, so an integer could pass
  // as a boolean, and its result is dereferenced unchecked.
  if (!n.is_string()) bad(n, "a string");
  return *n.value<std::string>();
}

bool read_bool(const toml::node& n) {
  if (!n.is_boolean()) bad(n, "a boolean");
  return *n.value<bool>();
}

std::uint64_t read_u64(const toml::node& n) {
  if (!n.is_integer()) bad(n, "u64");
  const std::int64_t v = *n.value<std::int64_t>();
  // TOML integers are signed. Without this check the cast would turn -1 into 18446744073709551615
  // seconds.
  if (v < 0)
    throw Fault{"invalid value: integer `" + std::to_string(v) + "`, expected u64",
                n.source().begin};
  return static_cast<std::uint64_t>(v);
}

std::vector<std::string> read_strings(const toml::node& n) {
  if (!n.is_array()) bad(n, "a sequence");
  std::vector<std::string> out;
  for (const toml::node& e : *n.as_array()) out.push_back(read_string(e));
  return out;
}

std::map<std::string, std::string> read_string_map(const toml::node& n) {
  if (!n.is_table()) bad(n, "a map");
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : *n.as_table()) out[std::string(k.str())] = read_string(v);
  return out;
}

std::map<std::string, std::uint64_t> read_u64_map(const toml::node& n) {
  if (!n.is_table()) bad(n, "a map");
  std::map<std::string, std::uint64_t> out;
  for (const auto& [k, v] : *n.as_table()) out[std::string(k.str())] = read_u64(v);
  return out;
}

// Takes two spellings: the word itself, or a table with that word as its one key and an empty
// table or array as value. So "deny" and { deny = {} } both give Deny, while { allow = 1 } or a
// table with two keys is a fault.
ScopeDefault read_scope(const toml::node& n) {
  const char* expected = "enum ScopeDefault";
  auto word = [&](const std::string& s, const toml::node& at) {
    // The match is case-sensitive: "Allow", as display() prints it, is rejected here.
    if (s == "allow") return ScopeDefault::Allow;
    if (s == "deny") return ScopeDefault::Deny;
    throw Fault{"unknown variant `" + s + "`, expected `allow` or `deny`", at.source().begin};
  };
  if (n.is_string()) return word(*n.value<std::string>(), n);
  if (n.is_table() && n.as_table()->size() == 1) {
    auto it = n.as_table()->begin();
    const std::string k(it->first.str());
    const toml::node& v = it->second;
    const bool empty =
        (v.is_table() && v.as_table()->empty()) || (v.is_array() && v.as_array()->empty());
    if (!empty) bad(n, expected);
    return word(k, n);
  }
  bad(n, expected);
}

// One field by its declared position or name.
void read_field(McpServerConfig& c, int index, const toml::node& v) {
  // The numbers are the positions in kFields and in the positional array form, so all three must
  // stay in step. A field not passed in keeps its default from McpServerConfig.
  switch (index) {
    case 0:
      c.command = read_string(v);
      break;
    case 1:
      c.args = read_strings(v);
      break;
    case 2:
      c.enabled = read_bool(v);
      break;
    case 3:
      // Setting the optional matters even for an empty string: url = "" counts as present, and
      // startable() then keeps the server.
      c.url = read_string(v);
      break;
    case 4:
      c.env = read_string_map(v);
      break;
    case 5:
      c.auth_token = read_string(v);
      break;
    case 6:
      c.headers = read_string_map(v);
      break;
    case 7:
      c.timeout_secs = read_u64(v);
      break;
    case 8:
      c.tool_timeouts = read_u64_map(v);
      break;
    case 9:
      c.allow = read_strings(v);
      break;
    case 10:
      c.deny = read_strings(v);
      break;
    case 11:
      c.default_scope = read_scope(v);
      break;
    default:
      break;
  }
}

// Same order as the cases in read_field. A new field needs an entry here, a case there, both
// literal 12s in read_server raised, and a line in render_mcp_toml, or it is lost on the next
// save.
constexpr const char* kFields[] = {"command",       "args",       "enabled", "url",
                                   "env",           "auth_token", "headers", "timeout_secs",
                                   "tool_timeouts", "allow",      "deny",    "default_scope"};

McpServerConfig read_server(const toml::node& n) {
  McpServerConfig c;
  if (n.is_array()) {
    int i = 0;
    for (const toml::node& e : *n.as_array()) {
      // Checked before reading, so a 13th element is a fault instead of being ignored by
      // read_field's default case.
      if (i >= 12)
        throw Fault{"invalid length, expected struct McpServerConfig with 12 elements",
                    n.source().begin};
      read_field(c, i++, e);
    }
    return c;
  }
  if (!n.is_table()) bad(n, "struct McpServerConfig");
  for (const auto& [k, v] : *n.as_table()) {
    for (int i = 0; i < 12; ++i) {
      // A key that matches no name is dropped without a message.
      if (k.str() == kFields[i]) read_field(c, i, v);
    }
  }
  return c;
}

// TOML's bare keys; anything else is written as a quoted key.
std::string key(const std::string& k) {
  // An empty key is not bare and must be quoted. So must "t.x": written bare, its dot would make a
  // nested table. The unsigned char keeps isalnum within its valid range for non-ASCII bytes.
  bool bare = !k.empty();
  for (unsigned char ch : k) {
    if (!std::isalnum(ch) && ch != '_' && ch != '-') bare = false;
  }
  if (bare) return k;
  std::ostringstream s;
  s << toml::value<std::string>(k);
  return s.str();
}

std::string str(const std::string& v) {
  std::ostringstream s;
  // Leaves quoting and escaping to toml++, so quotes and backslashes in a value survive the round
  // trip.
  s << toml::value<std::string>(v);
  return s.str();
}

std::string strings(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + str(v[i]);
  return out + "]";
}

Res<std::string> u64(std::uint64_t v) {
  // TOML holds signed 64-bit integers, so 9223372036854775807 is the largest that fits and one
  // more is refused.
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected("out-of-range value for i64 type: " + std::to_string(v));
  return std::to_string(v);
}

std::string home_error() { return "cannot determine home directory"; }

}  // namespace

Res<McpToml> parse_mcp_toml(const std::string& text, const std::filesystem::path& path) {
  auto where = [&](const std::string& msg, toml::source_position at) {
    return "parse " + path.string() + ": " + msg + " at line " + std::to_string(at.line) +
           " column " + std::to_string(at.column);
  };
  toml::table doc;
  try {
    doc = toml::parse(text, path.string());
  } catch (const toml::parse_error& e) {
    return std::unexpected(where(std::string(e.description()), e.source().begin));
  }
  McpToml out;
  try {
    // No servers key is fine and gives an empty map. One bad entry, however, fails the whole
    // parse: no partial map is returned that a later save could write back.
    if (const toml::node* s = doc.get("servers")) {
      if (!s->is_table()) bad(*s, "a map");
      for (const auto& [name, entry] : *s->as_table())
        out.servers[std::string(name.str())] = read_server(entry);
    }
  } catch (const Fault& f) {
    return std::unexpected(where(f.message, f.at));
  }
  return out;
}

// Writes each server's plain keys first and its tables last. The order is needed: after a header
// such as [servers.x.env], every following key belongs to env.
Res<std::string> render_mcp_toml(const McpToml& doc) {
  std::string out;
  for (const auto& [name, c] : doc.servers) {
    const std::string head = "servers." + key(name);
    if (!out.empty()) out += "\n";
    out += "[" + head + "]\n";
    out += "command = " + str(c.command) + "\n";
    out += "args = " + strings(c.args) + "\n";
    out += std::string("enabled = ") + (c.enabled ? "true" : "false") + "\n";
    // Unset optionals are left out, so they read back as unset rather than as empty values.
    if (c.url) out += "url = " + str(*c.url) + "\n";
    if (c.auth_token) out += "auth_token = " + str(*c.auth_token) + "\n";
    if (c.timeout_secs) {
      auto v = u64(*c.timeout_secs);
      if (!v) return std::unexpected(v.error());
      out += "timeout_secs = " + *v + "\n";
    }
    out += "allow = " + strings(c.allow) + "\n";
    out += "deny = " + strings(c.deny) + "\n";
    out += std::string("default_scope = ") +
           (c.default_scope == ScopeDefault::Allow ? "\"allow\"" : "\"deny\"") + "\n";
    out += "\n[" + head + ".env]\n";
    for (const auto& [k, v] : c.env) out += key(k) + " = " + str(v) + "\n";
    out += "\n[" + head + ".headers]\n";
    for (const auto& [k, v] : c.headers) out += key(k) + " = " + str(v) + "\n";
    out += "\n[" + head + ".tool_timeouts]\n";
    for (const auto& [k, v] : c.tool_timeouts) {
      auto n = u64(v);
      if (!n) return std::unexpected(n.error());
      out += key(k) + " = " + *n + "\n";
    }
  }
  // An empty map still gives a valid file, which reads back as no servers.
  if (out.empty()) out = "[servers]\n";
  return out;
}

std::optional<std::filesystem::path> config_path() {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  return *home / ".vesk" / "mcp.toml";
}

namespace {
Servers startable(Servers all) {
  Servers out;
  for (auto& [name, c] : all) {
    // A disabled entry is skipped, and so is one with neither command nor url, since nothing says
    // how to reach it.
    if (c.enabled && (!c.command.empty() || c.url)) out.emplace(name, std::move(c));
  }
  return out;
}
}  // namespace

Servers load_servers() {
  return startable(util::notice::read_config_file<Servers>(config_path(), load_all_servers_from));
}

// A missing or broken file gives an empty map here; callers that need the reason use
// load_all_servers_from.
Servers load_servers_from(const std::filesystem::path& path) {
  auto all = load_all_servers_from(path);
  return all ? startable(std::move(*all)) : Servers{};
}

// Returns disabled and incomplete servers too. The edits rely on that: saving a filtered map would
// delete those entries.
Res<Servers> load_all_servers_from(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("read " + path.string() + ": " + std::strerror(errno));
  std::ostringstream buf;
  buf << in.rdbuf();
  // Tests the input stream, not buf: copying an empty file sets the fail bit on buf, yet an empty
  // file is valid and parses to no servers.
  if (in.bad()) return std::unexpected("read " + path.string() + ": " + std::strerror(errno));
  auto doc = parse_mcp_toml(buf.str(), path);
  if (!doc) return std::unexpected(doc.error());
  return std::move(doc->servers);
}

Res<void> save_servers(const std::filesystem::path& path, const Servers& servers) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  // Rendered before the file is opened, so a value that can't be written leaves the old file as it
  // was.
  auto text = render_mcp_toml(McpToml{servers});
  if (!text) return std::unexpected(text.error());
  // The replacement keeps the target's mode, so the target is made owner-only first (a new file
  // is created so): the token never sits in a file others can read, not even for a moment.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  // The mode given to open() applies only to a file it creates; an existing one needs this call.
  // There is no O_TRUNC, so the old content stays until the replacement.
  const bool chmod_ok = ::fchmod(fd, 0600) == 0;
  // Kept because close() may overwrite errno.
  const int saved = errno;
  ::close(fd);
  if (!chmod_ok) return std::unexpected(std::string(std::strerror(saved)));
  auto w = util::atomic_write(path, *text);
  if (!w) return std::unexpected(w.error().message());
  return {};
}

namespace {

// Steps 1 to 3 of every editing operation: the path, and the current map when the file exists.
struct Loaded {
  std::filesystem::path path;
  std::optional<Servers> servers;  // none: the file is missing or inaccessible
};

// A missing file is not an error, since add_server starts one. A file that exists but can't be
// parsed is, so an edit never replaces it.
Res<Loaded> load_for_edit() {
  auto p = config_path();
  if (!p) return std::unexpected(home_error());
  std::error_code ec;
  (void)std::filesystem::status(*p, ec);
  if (ec || !std::filesystem::exists(*p, ec)) return Loaded{*p, std::nullopt};
  auto all = load_all_servers_from(*p);
  if (!all) return std::unexpected(all.error());
  return Loaded{*p, std::move(*all)};
}

// Shared frame for changes to an existing server. The flag in the result means the name was found,
// not that a value changed; with false nothing is written. `change` may erase the entry, as the
// iterator isn't used afterwards.
template <class F>
Res<std::pair<std::filesystem::path, bool>> edit(const std::string& name, F change) {
  auto l = load_for_edit();
  if (!l) return std::unexpected(l.error());
  if (!l->servers) return std::pair{l->path, false};
  auto it = l->servers->find(name);
  if (it == l->servers->end()) return std::pair{l->path, false};
  change(*l->servers, it);
  auto s = save_servers(l->path, *l->servers);
  if (!s) return std::unexpected(s.error());
  return std::pair{l->path, true};
}

}  // namespace

Res<std::filesystem::path> add_server(const std::string& name, McpServerConfig cfg) {
  auto l = load_for_edit();
  if (!l) return std::unexpected(l.error());
  Servers servers = l->servers ? std::move(*l->servers) : Servers{};
  // Replaces an existing entry completely: its old token, rules and timeouts are not merged into
  // the new one.
  servers[name] = std::move(cfg);
  auto s = save_servers(l->path, servers);
  if (!s) return std::unexpected(s.error());
  return l->path;
}

Res<std::pair<std::filesystem::path, bool>> remove_server(const std::string& name) {
  return edit(name, [](Servers& m, Servers::iterator it) { m.erase(it); });
}

Res<std::pair<std::filesystem::path, bool>> set_enabled(const std::string& name, bool enabled) {
  return edit(name, [&](Servers&, Servers::iterator it) { it->second.enabled = enabled; });
}

// Takes the pattern out of both lists and appends it to one, so it ends up in just one list, once.
// Matching is by exact text: adding "a*" leaves an existing "ab" alone. With allow [t, u],
// allowing t again gives [u, t].
Res<std::pair<std::filesystem::path, bool>> set_scope(const std::string& server,
                                                      const std::string& pattern, bool allow) {
  return edit(server, [&](Servers&, Servers::iterator it) {
    auto& c = it->second;
    std::erase(c.allow, pattern);
    std::erase(c.deny, pattern);
    (allow ? c.allow : c.deny).push_back(pattern);
  });
}

}  // namespace vesk::mcp
