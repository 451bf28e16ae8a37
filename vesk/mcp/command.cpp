/*
 * Carries out the /mcp command line: it splits the text into words, checks the sub-command and
 * writes coloured results to the given stream. The test, refresh and restart commands act on the
 * manager's servers and finish before the configuration path is needed; the others read or change
 * the file. Mistakes by the user and most failures are printed and still return success. Only the
 * storing form of auth returns an error to the caller, when the file cannot be loaded or saved.
 */
#include "vesk/mcp/command.h"

#include <filesystem>
#include <sstream>
#include <vector>

#include "vesk/mcp/manager.h"

namespace vesk::mcp {

namespace {

// Each colour helper resets the colour and ends the line itself, so callers pass text without a
// newline.
void red(std::ostream& o, const std::string& s) { o << "\x1b[31m" << s << "\x1b[0m\n"; }
void green(std::ostream& o, const std::string& s) { o << "\x1b[32m" << s << "\x1b[0m\n"; }
void yellow(std::ostream& o, const std::string& s) { o << "\x1b[33m" << s << "\x1b[0m\n"; }
void cyan(std::ostream& o, const std::string& s) { o << "\x1b[36m" << s << "\x1b[0m\n"; }

void usage(std::ostream& o) {
  o << "Usage:\n"
       "  /mcp list\n"
       "  /mcp add <name> <command> [args...]\n"
       "  /mcp remove <name>\n"
       "  /mcp test <name>\n"
       "  /mcp auth [<name> [token]]\n"
       "  /mcp refresh <name>          re-list tools now, report what changed\n"
       "  /mcp restart <name>          drop the connection; reconnect on next use\n"
       "  /mcp enable|disable <name>   flip the server on/off without deleting it\n"
       "  /mcp allow|deny <name> <tool>  grant or block ONE tool (deny always wins)\n"
       "  /mcp scope <name>            show the permission rules in force\n";
}

std::string join(const std::vector<std::string>& v, const char* sep) {
  std::string s;
  // The separator goes before each element but the first, so an empty list gives an empty string
  // and {"a", "b"} with ", " gives "a, b".
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? sep : "") + v[i];
  return s;
}

std::string not_found(const std::string& name, const std::filesystem::path& p) {
  return "no server named '" + name + "' in " + p.string();
}

void list(std::ostream& o, const std::filesystem::path& path) {
  Servers servers;
  std::error_code ec;
  // A file that does not exist is treated as an empty configuration, not as an error; the
  // error_code overload keeps exists from throwing.
  if (std::filesystem::exists(path, ec)) {
    auto all = load_all_servers_from(path);
    if (!all) return red(o, all.error());
    servers = std::move(*all);
  }
  if (servers.empty()) return cyan(o, "no MCP servers in " + path.string());
  for (const auto& [name, c] : servers) {  // the map is in ascending byte order
    // The url alone decides the label: a server that has one is shown as http, even if a command
    // is set too.
    o << name << " [" << (c.url ? "http" : "stdio") << ", " << (c.enabled ? "enabled" : "disabled")
      << "]\n";
    if (!c.command.empty()) o << "  command: " << c.command << " " << join(c.args, " ") << "\n";
    if (c.url) o << "  url: " << *c.url << "\n";
  }
  cyan(o, std::to_string(servers.size()) + " server(s) in " + path.string());
}

// The number of words picks the action: none prints the help, one reports whether that server has
// credentials, two or more store the second word as its token.
Res<void> auth(std::ostream& o, const std::vector<std::string>& a,
               const std::filesystem::path& path) {
  if (a.empty()) {
    cyan(o, "MCP auth scaffold — store bearer tokens per server.");
    cyan(o, "usage: /mcp auth <name> <token>  (writes " + path.string() + ")");
    return {};
  }
  if (a.size() == 1) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      yellow(o, "no config at " + path.string());
      return {};
    }
    auto all = load_all_servers_from(path);
    if (!all) {
      red(o, all.error());
      return {};
    }
    auto it = all->find(a[0]);
    if (it == all->end()) {
      red(o, "unknown server '" + a[0] + "'");
      return {};
    }
    const auto& c = it->second;
    // One header of any name is enough for "configured", even without a token. The token itself is
    // not printed by this line.
    cyan(o, "server '" + a[0] + "': auth " +
                (c.auth_token || !c.headers.empty() ? "configured" : "not set"));
    for (const auto& line : auth_diagnostics(c)) cyan(o, line);
    return {};
  }
  // Loads the whole file because save_servers is given the whole set; the other servers must be in
  // it to be kept.
  auto all = load_all_servers_from(path);
  if (!all) return std::unexpected(all.error());
  auto it = all->find(a[0]);
  if (it == all->end()) {
    red(o, "unknown server '" + a[0] + "'");
    return {};
  }
  it->second.auth_token = a[1];
  // Replaces an Authorization header that was there and leaves the other headers alone. Field and
  // header are set together so that they name the same token.
  it->second.headers["Authorization"] = "Bearer " + a[1];
  // save_servers leaves the file readable and writable by its owner alone.
  auto s = save_servers(path, *all);
  if (!s) return std::unexpected(s.error());
  green(o, "auth token saved for '" + a[0] + "'");
  return {};
}

}  // namespace

Res<void> run_mcp_command(std::string_view args, std::ostream& o) {
  // Words are split at white space only and quotes have no meaning: "a b" in quotes arrives as two
  // words, each with one quote mark.
  std::istringstream in{std::string(args)};
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty()) {
    usage(o);
    return {};
  }
  const std::string sub = words.front();
  const std::vector<std::string> a(words.begin() + 1, words.end());
  // Checked before any other work, so a new sub-command needs an entry here as well as a branch
  // below, or it is refused as unknown.
  static const char* kKnown[] = {"list",    "add",    "remove",  "rm",    "test", "auth", "refresh",
                                 "restart", "enable", "disable", "allow", "deny", "scope"};
  if (std::find(std::begin(kKnown), std::end(kKnown), sub) == std::end(kKnown)) {
    red(o, "unknown /mcp subcommand: " + sub);
    usage(o);
    return {};
  }
  // The sub-commands that only talk to live servers need no file path.
  if (sub == "test") {
    // The comma expression prints the message and then returns an empty success, since the user
    // has already been told; the branches below do the same.
    if (a.empty()) return red(o, "usage: /mcp test <name>"), Res<void>{};
    cyan(o, "testing MCP server '" + a[0] + "'…");
    auto r = test_server(a[0]);
    if (!r) return red(o, "test failed: " + r.error()), Res<void>{};
    // Stays 0 when the reply has no "tools" array, so an odd reply is still reported and printed
    // in full.
    std::size_t n = 0;
    if (r->is_object())
      if (auto t = r->find("tools"); t != r->end() && t->is_array()) n = t->size();
    green(o, "connected to '" + a[0] + "' — " + std::to_string(n) + " tool(s) advertised");
    o << r->dump(2) << "\n";
    return {};
  }
  if (sub == "refresh") {
    if (a.empty()) return red(o, "usage: /mcp refresh <name>"), Res<void>{};
    auto r = refresh(a[0]);
    if (!r) return red(o, r.error()), Res<void>{};
    const std::string line = a[0] + ": " + r->text();
    // Green marks a changed tool list, cyan an unchanged one.
    r->changed() ? green(o, line) : cyan(o, line);
    return {};
  }
  if (sub == "restart") {
    if (a.empty()) return red(o, "usage: /mcp restart <name>"), Res<void>{};
    auto r = restart(a[0]);
    if (!r) return red(o, r.error()), Res<void>{};
    green(o, a[0] + ": connection dropped, crash counter cleared");
    cyan(o, "it will reconnect on next use — run `/mcp test` to prove it comes back");
    return {};
  }

  // Asked for only now, so the commands above do not fail here when no home directory can be
  // found.
  auto path = config_path();
  if (!path) return red(o, "cannot determine home directory"), Res<void>{};

  if (sub == "list") {
    list(o, *path);
  } else if (sub == "add") {
    if (a.size() < 2) return red(o, "usage: /mcp add <name> <command> [args...]"), Res<void>{};
    McpServerConfig c;
    c.command = a[1];
    // The size check above makes begin() + 2 valid; with exactly two words the range is empty.
    // "add fs npx -y pkg" gives the name "fs", the command "npx" and the arguments "-y" and "pkg".
    c.args.assign(a.begin() + 2, a.end());
    auto r = add_server(a[0], std::move(c));
    if (!r) return red(o, r.error()), Res<void>{};
    green(o, "MCP server '" + a[0] + "' saved to " + r->string());
  } else if (sub == "remove" || sub == "rm") {
    if (a.empty()) return red(o, "usage: /mcp remove <name>"), Res<void>{};
    auto r = remove_server(a[0]);
    if (!r) return red(o, r.error()), Res<void>{};
    // Two outcomes are told apart: an error means the change could not be made, while a false
    // second value means that the file has no such server.
    if (r->second)
      green(o, "removed '" + a[0] + "' from " + r->first.string());
    else
      yellow(o, not_found(a[0], r->first));
  } else if (sub == "auth") {
    return auth(o, a, *path);
  } else if (sub == "enable" || sub == "disable") {
    if (a.empty()) return red(o, "usage: /mcp " + sub + " <name>"), Res<void>{};
    auto r = set_enabled(a[0], sub == "enable");
    if (!r) return red(o, r.error()), Res<void>{};
    if (!r->second) return yellow(o, not_found(a[0], r->first)), Res<void>{};
    // The file is already changed; this also drops a connection that may still be open. Its result
    // is ignored, so the command still reports the saved change.
    if (sub == "disable") (void)restart(a[0]);
    // Adding "d" to the sub-command gives "enabled" or "disabled".
    green(o, a[0] + ": " + sub + "d in " + r->first.string());
  } else if (sub == "allow" || sub == "deny") {
    if (a.size() < 2)
      return red(o, "usage: /mcp " + sub + " <server> <tool>   (tool may end in '*')"), Res<void>{};
    // One call serves both commands, with the last argument true for allow and false for deny.
    auto r = set_scope(a[0], a[1], sub == "allow");
    if (!r) return red(o, r.error()), Res<void>{};
    if (!r->second) return yellow(o, not_found(a[0], r->first)), Res<void>{};
    green(o, a[0] + "/" + a[1] + ": " + (sub == "allow" ? "allowed" : "denied") + " in " +
                 r->first.string());
    if (sub == "allow")
      cyan(o, "deny rules still win — run `/mcp scope <server>` if it stays blocked");
  } else if (sub == "scope") {
    if (a.empty()) return red(o, "usage: /mcp scope <server>"), Res<void>{};
    // Reads the rules from the file, so what is shown is what is saved there.
    auto all = load_all_servers_from(*path);
    if (!all) return red(o, all.error()), Res<void>{};
    auto it = all->find(a[0]);
    if (it == all->end()) return yellow(o, not_found(a[0], *path)), Res<void>{};
    const auto& c = it->second;
    cyan(o, a[0] + ": default = " + display(c.default_scope));
    cyan(o, "  allow: " + (c.allow.empty() ? std::string("(none)") : join(c.allow, ", ")));
    cyan(o, "  deny:  " + (c.deny.empty() ? std::string("(none)") : join(c.deny, ", ")) +
                "   (deny always wins)");
    // Worth a line of its own because the first allow entry changes the meaning for all other
    // tools: with only "echo" allowed, a tool named "fetch" is denied though no deny rule names
    // it.
    if (!c.allow.empty())
      cyan(o, "  allow list is non-empty ⇒ every tool NOT listed above is denied");
  }
  return {};
}

}  // namespace vesk::mcp
