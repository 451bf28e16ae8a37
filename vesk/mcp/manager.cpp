/*
 * Holds the process-wide set of MCP servers, starts each one on first use over HTTP or stdio,
 * lists their tools and runs tool calls. Operations go through `locked`, which keeps one mutex for
 * their whole length, waiting for servers included. A tool call passes the guards, gets a ready
 * transport from `ensure_started`, runs under a time bound and has its result turned into text. A
 * transport that breaks is dropped and counted, so the next use starts the server afresh until the
 * restart limit is reached.
 */
#include "vesk/mcp/manager.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <thread>

#include "vesk/util/notice.h"

namespace vesk::mcp {

namespace {

constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

// Cuts leading whitespace only. That is enough for its use, where just the emptiness of the result
// counts.
std::string blank_trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  return b == std::string::npos ? std::string() : s.substr(b);
}

// The lock and the manager. A thread that throws while holding the lock leaves the manager
// half-changed: every later operation then refuses, as a poisoned lock would.
struct Global {
  std::mutex mu;
  std::unique_ptr<McpManager> manager;
  // Guarded by `mu`, like the manager. Once set it stays set until `reset_manager_for_tests`.
  bool poisoned = false;
};

Global& global() {
  // Never destroyed: servers are ended by shutdown_servers at exit, not by static destructors
  // racing other threads.
  static Global* g = [] {
    auto* p = new Global();
    // The initializer of a static local runs once even when threads race, so the exit handler is
    // registered a single time.
    std::atexit(shutdown_servers);
    return p;
  }();
  return *g;
}

// The caller must hold `g.mu`. The configuration is loaded on first use and kept from then on.
McpManager& manager_locked(Global& g) {
  if (!g.manager) g.manager = std::make_unique<McpManager>(load_servers());
  return *g.manager;
}

// Runs `f` on the manager under the lock. An error that `f` returns is an ordinary outcome; only
// an exception poisons, one from loading the servers included. `f` must not call a function that
// takes the lock again, since `std::mutex` is not recursive, and pointers into the manager should
// not outlive it.
template <class T, class F>
Res<T> locked(F f) {
  Global& g = global();
  std::lock_guard lock(g.mu);
  if (g.poisoned) return std::unexpected(std::string(kPoisoned));
  try {
    return f(manager_locked(g));
  } catch (...) {
    g.poisoned = true;
    return std::unexpected(std::string(kPoisoned));
  }
}

}  // namespace

// --- transport ------------------------------------------------------------------------------

Res<McpTransport> McpTransport::connect(const McpServerConfig& cfg) {
  McpTransport t;
  // A url with any text in it selects HTTP, even if the configuration could also start a process;
  // an absent or blank one selects stdio.
  if (cfg.url && !blank_trim(*cfg.url).empty()) {
    auto c = HttpMcpClient::connect(cfg);
    if (!c) return std::unexpected(c.error());
    t.v_ = std::move(*c);
  } else {
    auto c = McpClient::spawn_stdio(cfg);
    if (!c) return std::unexpected(c.error());
    t.v_ = std::move(*c);
  }
  return t;
}

// `connect` stores exactly one of the two clients, so where `stdio()` is null `http()` is not.
Res<void> McpTransport::initialize() {
  if (auto* s = stdio()) return s->initialize();
  return http()->initialize();
}

// Used for set-up requests such as listings. Over stdio the deadline is fixed here; over HTTP the
// client's default total timeout applies.
Res<Json> McpTransport::request(const std::string& method, const Json& params) {
  if (auto* s = stdio())
    return s->request(method, params, std::chrono::steady_clock::now() + setup_bound());
  return http()->request(method, params);
}

// The flag in the result says that the watchdog killed the server. Over HTTP it is always false,
// as running out of time is an ordinary error there.
std::pair<Res<Json>, bool> McpTransport::request_timed(
    const Json& params, std::optional<std::chrono::seconds> timeout) {
  if (auto* h = http()) {
    // Without a timeout the HTTP client falls back to its default of 30 seconds, whereas the stdio
    // request below runs with no watchdog.
    std::optional<std::chrono::milliseconds> ms;
    if (timeout) ms = std::chrono::duration_cast<std::chrono::milliseconds>(*timeout);
    return {h->request_timed("tools/call", params, ms), false};
  }
  McpClient* s = stdio();
  if (!timeout) return {s->request("tools/call", params), false};
  // The request blocks this thread, so the bound is kept by another thread that kills the process
  // and thereby ends the wait.
  Watchdog w = Watchdog::arm(s->pid(), *timeout);
  auto r = s->request("tools/call", params);
  // `disarm` stands first so that it runs on success too, since it also joins the thread. A reply
  // that got in just before the kill still counts as an answer.
  const bool killed = w.disarm() && !r;
  return {std::move(r), killed};
}

// Only a closed pipe or a lost session counts. An HTTP timeout or a 500 leaves the transport in
// use.
bool McpTransport::broken() const {
  if (auto* s = stdio()) return s->closed();
  return http()->session_lost();
}

// --- instance -------------------------------------------------------------------------------

Res<McpTransport*> McpInstance::ensure_started() {
  using K = McpState::Kind;
  // Idle and Failed lead through Starting to Ready or back to Failed. Ready returns the existing
  // transport, so repeated calls cost nothing.
  switch (state.kind) {
    case K::Starting:
      return std::unexpected("server " + name + " still starting");
    case K::Ready:
      if (!transport) return std::unexpected(std::string("missing transport"));
      return &*transport;
    case K::Failed:
      // `restarts` counts failures, and a successful start does not clear it. A server that never
      // comes up is tried three times, the count going 1, 2, 3, and is refused from then on.
      if (restarts > 2) return std::unexpected("server " + name + " exceeded max restarts");
      break;
    case K::Idle:
      break;
  }
  state = {K::Starting, {}};
  auto t = McpTransport::connect(config);
  if (!t) {
    ++restarts;
    state = {K::Failed, t.error()};
    return std::unexpected(t.error());
  }
  if (auto i = t->initialize(); !i) {
    ++restarts;
    state = {K::Failed, i.error()};
    return std::unexpected(i.error());  // the new transport goes with `t`
  }
  // Stored only after the handshake succeeded, so no caller can reach a transport that is not
  // initialized.
  transport = std::move(*t);
  state = {K::Ready, {}};
  return &*transport;
}

// Destroys the transport, so a pointer obtained from `ensure_started` must not be used after this.
void McpInstance::fail(const std::string& message) {
  transport.reset();
  ++restarts;
  state = {McpState::Kind::Failed, message};
}

// Only records the servers; none is started until something asks for it.
McpManager::McpManager(const Servers& servers) {
  for (const auto& [name, cfg] : servers) {
    McpInstance i;
    i.config = cfg;
    i.name = name;
    instances.emplace(name, std::move(i));
  }
}

Res<McpInstance*> McpManager::instance(const std::string& name) {
  auto it = instances.find(name);
  if (it == instances.end()) return std::unexpected("unknown MCP server '" + name + "'");
  return &it->second;
}

// --- listing --------------------------------------------------------------------------------

std::string inventory_name(const std::string& server, const std::string& tool) {
  // Server "files" with tool "read" gives "mcp__files__read".
  return "mcp__" + server + "__" + tool;
}

// Turns one server's tool list into specs and remembers the schemas against which
// `check_arguments` later tests calls. Entries without a string name are skipped.
void collect_specs(McpManager& m, const std::string& server, const Json& tools,
                   std::vector<McpToolSpec>& out) {
  // Cleared first, so a tool the server no longer offers does not keep its old schema.
  auto& schemas = m.schemas[server];
  schemas.clear();
  for (const Json& t : tools) {
    if (!t.is_object()) continue;
    auto n = t.find("name");
    if (n == t.end() || !n->is_string()) continue;
    auto d = t.find("description");
    auto s = t.find("inputSchema");
    // A tool without a description or schema is still listed. The substitute schema names no
    // properties, so any object of arguments passes it.
    McpToolSpec spec{server, *n,
                     d != t.end() && d->is_string() ? d->get<std::string>() : "MCP tool",
                     s != t.end() ? *s : Json{{"type", "object"}, {"properties", Json::object()}}};
    // Must come before the push, which moves `spec` away.
    schemas[spec.name] = spec.input_schema;
    out.push_back(std::move(spec));
  }
}

namespace {

// A server that restarted forgot our HTTP session: one new session, then the request again.
// False when this was no such case or the new session could not be opened.
bool renew_session(McpInstance& inst, Res<McpTransport*>& t) {
  // Applies only to an HTTP transport whose session is lost; for every other failure the instance
  // is left alone.
  if (!(*t)->http() || !(*t)->broken()) return false;
  // From here until `t` is assigned again its pointer dangles. The state has to go back to Idle as
  // well, because Ready without a transport is refused as "missing transport".
  inst.transport.reset();
  inst.state = {};
  t = inst.ensure_started();
  return t.has_value();
}

// `tools` begins as an error, so a slot that was never filled reads as a failed listing.
struct Listing {
  bool attempted = false;
  Res<Json> tools = std::unexpected(std::string());
};

// One server's start and `tools/list`. Touches nothing but `inst`, so servers list side by side.
Listing list_one(McpInstance& inst) {
  Listing out;
  // A server past its restarts is refused without a try: nothing new to report.
  out.attempted = !(inst.state.kind == McpState::Kind::Failed && inst.restarts > 2);
  auto t = inst.ensure_started();
  if (!t) {
    out.tools = std::unexpected(t.error());
    return out;
  }
  // Cleared before the request: a change announced while the listing runs sets it again, and
  // `check_arguments` then drops the schemas.
  if (auto* s = (*t)->stdio()) s->tools_changed() = false;
  auto r = (*t)->request("tools/list", Json::object());
  if (!r && renew_session(inst, t)) r = (*t)->request("tools/list", Json::object());
  // `t` holds an error if the renewal failed, so it is tested before it is dereferenced; that
  // failure was already counted. A server that gave no answer is dropped too, even if its
  // transport does not call itself broken.
  if (!r && t && ((*t)->broken() || r.error().starts_with("MCP server did not answer")))
    inst.fail(r.error());
  out.tools = std::move(r);
  return out;
}

}  // namespace

// Takes the lock itself, so it cannot be called from inside `locked`. A poisoned manager gives an
// empty list, the same as having no tools.
std::vector<McpToolSpec> list_tool_specs() {
  auto r = locked<std::vector<McpToolSpec>>([](McpManager& m) {
    // Every server starts at once, each under its own bounds; a server that hangs costs its
    // bound once, not once per server before it. The tools keep the servers' order.
    std::vector<McpInstance*> order;
    for (auto& [name, inst] : m.instances) order.push_back(&inst);
    // Sized before the threads start, so each thread writes to its own slot and no slot moves.
    std::vector<Listing> listings(order.size());
    std::atomic<bool> threw{false};
    {
      // The jthreads join when this block ends, which is what makes `listings` complete for the
      // code below. The first server is listed on the current thread, so a single server needs no
      // extra one.
      std::vector<std::jthread> starts;
      for (std::size_t i = 1; i < order.size(); ++i) {
        starts.emplace_back([&, i] {
          try {
            listings[i] = list_one(*order[i]);
          } catch (...) {
            // An exception that left a thread would end the process; it is noted here and raised
            // again after the join.
            threw = true;
          }
        });
      }
      if (!order.empty()) listings[0] = list_one(*order[0]);
    }
    if (threw) throw std::runtime_error("MCP listing failed");  // poisons, as on this thread
    std::vector<McpToolSpec> out;
    for (std::size_t i = 0; i < order.size(); ++i) {
      McpInstance& inst = *order[i];
      const Res<Json>& tools = listings[i].tools;
      if (!tools) {
        // A failure is announced once and stays quiet until a listing succeeds, so a dead server
        // does not repeat its notice on every listing.
        if (listings[i].attempted && !inst.failure_reported) {
          inst.failure_reported = true;
          util::notice::event("MCP server '" + inst.name + "' is not available: " + tools.error());
        }
        continue;
      }
      inst.failure_reported = false;
      if (auto list = tools->find("tools");
          tools->is_object() && list != tools->end() && list->is_array())
        collect_specs(m, inst.name, *list, out);
    }
    return out;
  });
  return r ? std::move(*r) : std::vector<McpToolSpec>{};
}

// Compares as sets, so names come out sorted and without duplicates, while `total` counts `after`
// as given. From a, b to b, c: c is added, a is removed and the total is 2.
RefreshReport RefreshReport::diff(const std::vector<std::string>& before,
                                  const std::vector<std::string>& after) {
  RefreshReport r;
  const std::set<std::string> b(before.begin(), before.end()), a(after.begin(), after.end());
  for (const auto& n : a)
    if (!b.contains(n)) r.added.push_back(n);
  for (const auto& n : b)
    if (!a.contains(n)) r.removed.push_back(n);
  r.total = after.size();
  return r;
}

std::string RefreshReport::text() const {
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + v[i];
    return s;
  };
  std::string s = std::to_string(total) + " tool(s)";
  if (!added.empty()) s += " \u00b7 +" + std::to_string(added.size()) + " (" + join(added) + ")";
  if (!removed.empty())
    s += " \u00b7 -" + std::to_string(removed.size()) + " (" + join(removed) + ")";
  if (!changed()) s += " \u00b7 unchanged";
  return s;
}

// Lists again and reports what changed against the remembered schemas; if nothing was listed
// before, every tool shows as added. Each step takes the lock separately because `list_tool_specs`
// needs it, so other operations may run in between.
Res<RefreshReport> refresh(const std::string& server) {
  auto before = locked<std::vector<std::string>>([&](McpManager& m) {
    std::vector<std::string> names;
    if (auto it = m.schemas.find(server); it != m.schemas.end())
      for (const auto& [n, s] : it->second) names.push_back(n);
    return names;
  });
  if (!before) return std::unexpected(before.error());
  // The old names have to be read before this, since the schemas are their only record.
  auto dropped = locked<bool>([&](McpManager& m) { return m.schemas.erase(server) > 0; });
  if (!dropped) return std::unexpected(dropped.error());
  std::vector<std::string> after;
  // This lists every server, not only the one asked for, and may start others on the way.
  for (const auto& s : list_tool_specs())
    if (s.server == server) after.push_back(s.name);
  // An empty list may mean an unknown server, which is an error, or a known one that failed or has
  // no tools, which yields a report.
  if (after.empty()) {
    auto e = server_exists(server);
    if (!e) return std::unexpected(e.error());
    if (!*e) return std::unexpected("unknown MCP server '" + server + "'");
  }
  return RefreshReport::diff(*before, after);
}

Res<void> restart(const std::string& server) {
  // Starts nothing: it puts the instance back to Idle, and the next use starts it. Clearing
  // `restarts` is what lets a server past its limit run again.
  return locked<void>([&](McpManager& m) -> Res<void> {
    auto i = m.instance(server);
    if (!i) return std::unexpected(i.error());
    (*i)->transport.reset();
    (*i)->restarts = 0;
    (*i)->state = {};
    (*i)->failure_reported = false;
    m.schemas.erase(server);
    return {};
  });
}

// Hands back the raw `tools/list` answer; the remembered schemas are not touched.
Res<Json> test_server(const std::string& server) {
  return locked<Json>([&](McpManager& m) -> Res<Json> {
    auto i = m.instance(server);
    if (!i) return std::unexpected(i.error());
    auto t = (*i)->ensure_started();
    if (!t) return std::unexpected(t.error());
    auto r = (*t)->request("tools/list", Json::object());
    if (!r && ((*t)->broken() || r.error().starts_with("MCP server did not answer")))
      (*i)->fail(r.error());
    return r;
  });
}

Res<bool> server_exists(const std::string& server) {
  return locked<bool>([&](McpManager& m) { return m.instances.contains(server); });
}

// Copies the values out under the lock. Nothing is returned both for an unknown server and for a
// poisoned manager.
std::optional<std::pair<McpState, std::uint32_t>> instance_state(const std::string& server) {
  auto r = locked<std::pair<McpState, std::uint32_t>>(
      [&](McpManager& m) -> Res<std::pair<McpState, std::uint32_t>> {
        auto i = m.instance(server);
        if (!i) return std::unexpected(i.error());
        return std::pair{(*i)->state, (*i)->restarts};
      });
  if (!r) return std::nullopt;
  return *r;
}

void shutdown_servers() {
  Global& g = global();
  // Tries instead of waiting, because a running call keeps the lock until its server answers and
  // would hold up the exit.
  std::unique_lock lock(g.mu, std::try_to_lock);
  // A call still holding the lock at exit (a job of the blocking pool): its servers cannot be
  // closed in order, so their groups are ended outright.
  if (!lock.owns_lock()) return rt::end_exit_groups();
  if (!g.manager) return;
  for (auto& [name, inst] : g.manager->instances) {
    if (inst.transport) {
      inst.transport.reset();
      inst.state = {};
    }
  }
}

// Lifts the poisoning and makes the next use load the configuration again.
void reset_manager_for_tests() {
  Global& g = global();
  std::lock_guard lock(g.mu);
  g.manager.reset();
  g.poisoned = false;
}

// --- the call -------------------------------------------------------------------------------

Res<std::string> call_tool(const std::string& server, const std::string& tool, const Json& args) {
  // Both guards run before `ensure_started`, so a refused call starts no server. They use only
  // what is already known: before a first listing there is no schema, and the arguments go
  // unchecked.
  return locked<std::string>([&](McpManager& m) -> Res<std::string> {
    auto i = m.instance(server);
    if (!i) return std::unexpected(i.error());
    McpInstance& inst = **i;
    const std::string who = "MCP " + server + "/" + tool;
    if (auto reason = decide(inst.config, tool))
      return std::unexpected(who + ": blocked — " + *reason);
    if (auto msg = check_arguments(m, server, tool, args))
      return std::unexpected(who + ": invalid call — " + *msg);
    const auto timeout = resolve(inst.config, tool);
    auto t = inst.ensure_started();
    if (!t) return std::unexpected(t.error());
    const Json params{{"arguments", args}, {"name", tool}};
    auto [r, killed] = (*t)->request_timed(params, timeout);
    // A refused session ran nothing, so the call may go again on the new one.
    if (!r && !killed && renew_session(inst, t)) r = (*t)->request_timed(params, timeout).first;
    // Set when the session was lost and the new one could not be opened.
    if (!t) return std::unexpected(t.error());
    // The watchdog is armed only when a timeout exists, so `timeout` holds a value here.
    if (killed) {
      inst.fail(r.error());
      return std::unexpected(who + ": exceeded its " + std::to_string(timeout->count()) +
                             "s bound and was killed (" + r.error() + ")");
    }
    if (!r) {
      // The server died or forgot our session: the next use starts it afresh.
      if ((*t)->broken()) inst.fail(r.error());
      return std::unexpected(r.error());
    }
    return format_tool_result(*r);
  });
}

// --- guards ---------------------------------------------------------------------------------

bool matches(const std::string& pattern, const std::string& tool) {
  // A star has meaning only at the end: "read_*" matches "read_file", "*" matches everything, and
  // "*_file" matches only a tool of that very name.
  if (!pattern.empty() && pattern.back() == '*')
    return tool.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
  return pattern == tool;
}

// Returns the reason for a refusal, or nothing if the tool may run. Deny rules win over allow
// rules; a non-empty allow list then decides alone, and `default_scope` counts only when that list
// is empty.
std::optional<std::string> decide(const McpServerConfig& cfg, const std::string& tool) {
  for (const auto& p : cfg.deny)
    if (matches(p, tool)) return "denied by rule '" + p + "'";
  if (!cfg.allow.empty()) {
    for (const auto& p : cfg.allow)
      if (matches(p, tool)) return std::nullopt;
    return std::string("not in this server's allow list");
  }
  if (cfg.default_scope == ScopeDefault::Deny)
    return std::string("this server is default-deny and grants no scope for it");
  return std::nullopt;
}

std::optional<std::string> check_arguments(McpManager& m, const std::string& server,
                                           const std::string& tool, const Json& args) {
  // The server announced that its tools changed, so the remembered schemas may refuse valid calls.
  // Taking the flag drops them once, and calls go unchecked until the next listing.
  if (auto i = m.instances.find(server); i != m.instances.end() && i->second.transport) {
    if (auto* s = i->second.transport->stdio(); s && s->tools_changed().exchange(false))
      m.schemas.erase(server);
  }
  auto it = m.schemas.find(server);
  // An unknown server, an empty listing and an unknown tool all pass; the server itself gives the
  // verdict.
  if (it == m.schemas.end() || it->second.empty()) return std::nullopt;
  auto s = it->second.find(tool);
  if (s == it->second.end()) return std::nullopt;
  return validate_args(s->second, args);
}

namespace {

const char* kind_word(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// Structural equality in which an integer and a float never match.
bool same(const Json& a, const Json& b) {
  // The library's own `==` treats 1 and 1.0 as equal, so the float test must come first.
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() != b.is_number_float()) return false;
  }
  // Signed and unsigned integers are different types to the library, and the same number may be
  // stored as either; that difference alone must not fail the match.
  if (a.type() != b.type()) {
    if (!(a.is_number_integer() && b.is_number_integer())) return false;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // With equal sizes, finding every key of `a` in `b` is enough; no second pass is needed.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto o = b.find(it.key());
      if (o == b.end() || !same(*it, *o)) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

// Writes a value with its kind for the error message: {"a":[1,null]} becomes Object {"a": Array
// [Number(1), Null]}.
std::string enum_notation(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "Null";
    case Json::value_t::boolean:
      return std::string("Bool(") + (v.get<bool>() ? "true" : "false") + ")";
    case Json::value_t::string:
      return "String(" + v.dump() + ")";
    case Json::value_t::array: {
      std::string s = "Array [";
      for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + enum_notation(v[i]);
      return s + "]";
    }
    case Json::value_t::object: {
      std::string s = "Object {";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        s += (first ? "" : ", ") + Json(it.key()).dump() + ": " + enum_notation(*it);
        first = false;
      }
      return s + "}";
    }
    default:
      return "Number(" + v.dump() + ")";
  }
}

// "integer" goes by how the number is stored, so 1.0 fails while "number" accepts it. An unknown
// type name accepts everything.
bool type_matches(const std::string& type, const Json& v) {
  if (type == "null") return v.is_null();
  if (type == "boolean") return v.is_boolean();
  if (type == "number") return v.is_number();
  if (type == "integer") return v.is_number_integer();
  if (type == "string") return v.is_string();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  return true;
}

// Returns the first problem found, or nothing. Only top-level arguments are checked, and only if
// the schema has type "object"; any other schema lets the call through.
std::optional<std::string> validate_args(const Json& schema, const Json& args) {
  if (!schema.is_object()) return std::nullopt;
  auto ty = schema.find("type");
  if (ty == schema.end() || !ty->is_string() || *ty != "object") return std::nullopt;
  if (!args.is_object())
    return std::string("expects an object of arguments, got ") + kind_word(args);
  // Presence is all that counts here: an argument given as null is not missing.
  if (auto req = schema.find("required"); req != schema.end() && req->is_array()) {
    for (const Json& k : *req)
      if (k.is_string() && !args.contains(k.get<std::string>()))
        return "missing required argument '" + k.get<std::string>() + "'";
  }
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return std::nullopt;
  for (auto it = args.begin(); it != args.end(); ++it) {  // keys in ascending byte order
    auto p = props->find(it.key());
    // An argument the schema does not describe is let through.
    if (p == props->end() || !p->is_object()) continue;
    if (auto t = p->find("type"); t != p->end() && t->is_string()) {
      if (!type_matches(*t, *it))
        return "argument '" + it.key() + "' must be " + t->get<std::string>() + ", got " +
               kind_word(*it);
      // A property with a single type name is judged by that alone; `enum` is consulted when
      // `type` is absent or not a string.
      continue;
    }
    if (auto e = p->find("enum"); e != p->end() && e->is_array()) {
      bool ok = std::any_of(e->begin(), e->end(), [&](const Json& x) { return same(x, *it); });
      if (!ok) {
        std::string allowed = "[";
        for (std::size_t i = 0; i < e->size(); ++i)
          allowed += (i ? ", " : "") + enum_notation((*e)[i]);
        allowed += "]";
        return "argument '" + it.key() + "' must be one of " + allowed + ", got " + it->dump();
      }
    }
  }
  return std::nullopt;
}

std::optional<std::chrono::seconds> resolve(const McpServerConfig& cfg, const std::string& tool) {
  // The tool's own setting goes before the server's, and that before 60 seconds. An explicit 0
  // means no bound, so a tool set to 0 has none even if the server sets 30.
  std::uint64_t secs = 60;
  if (auto it = cfg.tool_timeouts.find(tool); it != cfg.tool_timeouts.end())
    secs = it->second;
  else if (cfg.timeout_secs)
    secs = *cfg.timeout_secs;
  if (secs == 0) return std::nullopt;
  // Capped at 9223372036 seconds, the most that still fits a signed 64-bit count of nanoseconds.
  return std::chrono::seconds(static_cast<std::int64_t>(
      std::min<std::uint64_t>(secs, static_cast<std::uint64_t>(INT64_MAX / 1'000'000'000))));
}

// Joins the text blocks with newlines and skips blocks of other kinds. A result without text is
// returned as indented JSON, so its content is not lost; with `isError` set, the text becomes the
// error.
Res<std::string> format_tool_result(const Json& result) {
  bool is_error = false;
  std::string text;
  if (result.is_object()) {
    if (auto e = result.find("isError"); e != result.end() && e->is_boolean()) is_error = *e;
    if (auto c = result.find("content"); c != result.end() && c->is_array()) {
      bool first = true;
      for (const Json& b : *c) {
        if (!b.is_object()) continue;
        auto ty = b.find("type");
        auto tx = b.find("text");
        if (ty == b.end() || *ty != "text" || tx == b.end() || !tx->is_string()) continue;
        text += (first ? "" : "\n") + tx->get<std::string>();
        first = false;
      }
    }
  }
  if (is_error)
    return std::unexpected(text.empty() ? std::string("MCP tool returned an error") : text);
  if (!text.empty()) return text;
  // `dump` throws on strings that are not valid UTF-8. Caught here, because an exception reaching
  // `locked` would poison the manager.
  try {
    return result.dump(2);
  } catch (...) {
    return std::string("{}");
  }
}

// --- watchdog -------------------------------------------------------------------------------

struct Watchdog::Shared {
  // Guards both flags; the condition variable waits on `disarmed`.
  std::mutex mu;
  std::condition_variable cv;
  bool disarmed = false;
  bool fired = false;
  // The thread holds a reference to the state that owns it, so it has to be joined before that
  // state is let go.
  std::thread thread;
};

Watchdog Watchdog::arm(std::uint32_t pid, std::chrono::seconds d) {
  Watchdog w;
  w.s_ = std::make_shared<Shared>();
  auto s = w.s_;
  s->thread = std::thread([s, pid, d] {
    std::unique_lock lock(s->mu);
    const auto now = std::chrono::steady_clock::now();
    // Subtracting from the maximum avoids the overflow that `now + d` could cause. A bound too
    // large to express becomes a wait that only `disarm` ends.
    const bool representable = d < std::chrono::steady_clock::time_point::max() - now;
    if (representable)
      s->cv.wait_until(lock, now + d, [&] { return s->disarmed; });
    else
      s->cv.wait(lock, [&] { return s->disarmed; });
    // The mutex is held from here through the kills, so `disarm` either is seen at this point or
    // waits until they are done.
    if (s->disarmed) return;
    s->fired = true;
    // The server leads its own group; an `npx` chain holds the pipe in grandchildren, so the
    // whole group goes, not only the leader.
    ::kill(-static_cast<pid_t>(pid), SIGKILL);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  });
  return w;
}

bool Watchdog::disarm() {
  // A second call finds no state and returns false.
  if (!s_) return false;
  {
    std::lock_guard lock(s_->mu);
    s_->disarmed = true;
  }
  s_->cv.notify_all();
  // Comes after the lock is released, since the thread needs `mu` to wake up. Once joined, `fired`
  // can be read without the lock.
  if (s_->thread.joinable()) s_->thread.join();
  const bool fired = s_->fired;
  s_.reset();
  return fired;
}

}  // namespace vesk::mcp
