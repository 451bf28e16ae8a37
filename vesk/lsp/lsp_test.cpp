/*
 * Tests the configuration reader, the URI functions, the diagnostics registry, and the client and
 * manager running against a scripted Python server. A Workspace writes an lsp.toml into a
 * temporary home, naming the script, a mode that picks its behaviour, and a log file. Tests then
 * call lsp_request or await_diagnostics on the workspace root and check the outcome, the messages
 * read back from the log, and what the registry holds. The wait bounds are shared by the whole
 * process, so tests that shorten them also put the defaults back.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "testkit/temp_home.h"
#include "vesk/lsp/client.h"
#include "vesk/lsp/config.h"
#include "vesk/lsp/manager.h"
#include "vesk/lsp/registry.h"
#include "vesk/lsp/uri.h"

namespace vesk::lsp {
namespace {
namespace fs = std::filesystem;
using config::LspServerConfig;

// --- configuration ---------------------------------------------------------------------------

config::ServerMap load_text(const std::string& text) {
  // The directory can go when this returns, since the map owns its strings. Errors are swallowed
  // by load_servers_from, so callers see only which servers are left.
  testkit::TempDir dir;
  testkit::write_file(dir.path() / "lsp.toml", text);
  return config::load_servers_from(dir.path() / "lsp.toml");
}

TEST(LspConfig, ReadingRules) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> servers;
  };
  // An empty expected list means either that the file names no server or that the whole file was
  // refused. The two-server cases tell the rules apart: an empty command removes only `a`, while a
  // wrong type or a missing command takes the valid `b` along.
  const Case cases[] = {
      {"no servers key", "[other]\nx = 1\n", {}},
      {"command only", "[servers.c]\ncommand = \"clangd\"\n", {"c"}},
      {"empty command drops one",
       "[servers.a]\ncommand = \"\"\n[servers.b]\ncommand = \"x\"\n",
       {"b"}},
      {"blank command kept", "[servers.a]\ncommand = \" \"\n", {"a"}},
      {"args as a string empties all",
       "[servers.a]\ncommand = \"x\"\nargs = \"-v\"\n[servers.b]\ncommand = \"y\"\n",
       {}},
      {"missing command empties all", "[servers.a]\nargs = []\n[servers.b]\ncommand = \"y\"\n", {}},
      {"unknown key ignored", "[servers.a]\ncommand = \"x\"\ncolour = 3\n", {"a"}},
      {"inline table", "servers = { a = { command = \"x\" } }\n", {"a"}},
      {"array form", "[servers]\na = [\"pylsp\", [\"--stdio\"]]\n", {"a"}},
      {"empty array lacks command", "[servers]\na = []\n", {}},
      {"extension value not a string",
       "[servers.a]\ncommand = \"x\"\nextensions = {\".c\" = 1}\n",
       {}},
      {"servers not a table", "servers = 3\n", {}},
      {"duplicate key", "[servers.a]\ncommand = \"x\"\ncommand = \"y\"\n", {}},
      {"not TOML", "[servers.a\n", {}},
      {"not UTF-8", "[servers.a]\ncommand = \"\xff\"\n", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // The map iterates in key order, so the expected names must be listed sorted.
    for (const auto& [name, cfg] : load_text(c.text)) got.push_back(name);
    EXPECT_EQ(got, c.servers) << c.name;
  }
  auto arr = load_text("[servers]\na = [\"pylsp\", [\"--stdio\"]]\n");
  // The third element is absent, so the extensions stay empty.
  EXPECT_EQ(arr["a"], (LspServerConfig{"pylsp", {"--stdio"}, {}}));
  EXPECT_TRUE(config::load_servers_from("/nonexistent/lsp.toml").empty());
}

TEST(LspConfig, LoadServersReadsTheHomeFileAndLanguageLookupFoldsOnlyTheQuery) {
  testkit::TempHome home;
  // The new home has no lsp.toml yet, and that gives an empty map and not an error.
  EXPECT_TRUE(config::load_servers().empty());
  EXPECT_EQ(config::config_path(), home.path() / ".vesk/lsp.toml");
  testkit::write_file(
      home.path() / ".vesk/lsp.toml",
      "[servers.py]\ncommand = \"pyright-langserver\"\nargs = [\"--stdio\"]\n"
      "extensions = { \".py\" = \"python\", \".PYI\" = \"stub\", \"rs\" = \"rust\" }\n");
  auto servers = config::load_servers();
  ASSERT_EQ(servers.size(), 1u);
  const LspServerConfig& py = servers["py"];
  EXPECT_EQ(config::language_for_ext(py, ".py"), "python");
  EXPECT_EQ(config::language_for_ext(py, ".PY"), "python");
  EXPECT_EQ(config::language_for_ext(py, ".Py"), "python");
  // `.PYI` folds to `.pyi`, which is no key, and then matches as given.
  EXPECT_EQ(config::language_for_ext(py, ".PYI"), "stub");
  // Neither the folded nor the given spelling equals the key `.PYI`, so the lookup finds nothing;
  // `.Pyi` fails the same way.
  EXPECT_EQ(config::language_for_ext(py, ".pyi"), std::nullopt);
  EXPECT_EQ(config::language_for_ext(py, ".Pyi"), std::nullopt);
  // The key `rs` was written without its dot, and a query carries one, so they never meet.
  EXPECT_EQ(config::language_for_ext(py, ".rs"), std::nullopt);
  EXPECT_EQ(config::language_for_ext(LspServerConfig{"x", {}, {}}, ".py"), std::nullopt);
}

// --- URIs and the registry -------------------------------------------------------------------

TEST(LspUri, EncodingAndPaths) {
  // Encoding works on bytes: the two bytes of é become %C3%A9. Letters, digits, `-._~` and the
  // slash stay as they are.
  EXPECT_EQ(percent_encode("a b:c\\é-._~/Z9"), "a%20b%3Ac%5C%C3%A9-._~/Z9");
  EXPECT_EQ(path_to_uri("/no/such/dir/main.rs"), "file:///no/such/dir/main.rs");
  // The path does not exist, yet its `.` and `..` parts are still resolved by name.
  EXPECT_EQ(path_to_uri("/no/such/./x/../my file.c"), "file:///no/such/x/my%20file.c");
  EXPECT_EQ(file_uri("/no/root", "src/a.c"), "file:///no/root/src/a.c");
  // An absolute file path replaces the root.
  EXPECT_EQ(file_uri("/no/root", "/abs/a.c"), "file:///abs/a.c");
  testkit::TempDir dir;
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  testkit::write_file(dir.path() / "real/a.c", "");
  // For an existing file the link is resolved, so both ways to reach it give one URI. The expected
  // side is canonical too, because the temporary directory may itself lie behind a link.
  EXPECT_EQ(path_to_uri(dir.path() / "link/a.c"),
            "file://" + percent_encode(fs::canonical(dir.path() / "real/a.c").string()));
  // A bare `+` becomes %2B, %3a becomes %3A, and an existing %2B is not encoded twice, so
  // different spellings end as one key.
  EXPECT_EQ(normal_uri("file:///x/a+b%3ac%2Bd"), "file:///x/a%2Bb%3Ac%2Bd");
}

TEST(LspRegistry, LimitsAndTheLatestListStaysUntilTheNext) {
  // Makes n diagnostics whose messages are "0" to "n-1".
  auto diags = [](int n) {
    std::vector<nlohmann::json> v;
    for (int i = 0; i < n; ++i) v.push_back({{"message", std::to_string(i)}});
    return v;
  };
  registry::DiagnosticRegistry r;
  // Twelve go in and ten are kept, the limit for one document.
  r.store("a", diags(12));
  EXPECT_EQ(r.total(), 10u);
  // Reading a list leaves it held: a second look at an unchanged file sees the same errors.
  EXPECT_EQ(r.latest("a").size(), 10u);
  EXPECT_EQ(r.latest("a").size(), 10u);
  // Storing an empty list drops the diagnostics but still records the document. That keeps "the
  // server reported nothing wrong" apart from "the server has not reported", which holds() tells.
  r.store("a", {});
  EXPECT_EQ(r.total(), 0u);
  EXPECT_TRUE(r.latest("a").empty());
  EXPECT_TRUE(r.holds("a"));
  registry::DiagnosticRegistry limits;
  // Four documents of ten would make 40; the overall limit of 30 leaves room for three.
  for (const char* u : {"d1", "d2", "d3", "d4"}) limits.store(u, diags(10));
  EXPECT_EQ(limits.total(), 30u);
  EXPECT_EQ(limits.documents(), 3u);
  // Asking for an unknown document must not create an entry for it, as the holds() check after it
  // shows.
  EXPECT_TRUE(limits.latest("never").empty());
  EXPECT_FALSE(limits.holds("never"));
  EXPECT_EQ(limits.total(), 30u);
  // Summing over all four names leaves open which document was left out.
  std::size_t held = 0;
  for (const char* u : {"d1", "d2", "d3", "d4"}) held += limits.latest(u).size();
  EXPECT_EQ(held, 30u);
  EXPECT_EQ(limits.total(), 30u);

  // The process-wide functions normalise the URI: stored under `a+b.c`, the list is found under
  // `a%2Bb.c`.
  registry::register_diagnostics("file:///reg/a+b.c", diags(2));
  EXPECT_EQ(registry::latest_diagnostics("file:///reg/a%2Bb.c").size(), 2u);
  EXPECT_EQ(registry::latest_diagnostics("file:///reg/a%2Bb.c").size(), 2u);
  EXPECT_TRUE(registry::holds_diagnostics("file:///reg/a+b.c"));
  // A new list replaces the old one: the count is 1, not 3.
  registry::register_diagnostics("file:///reg/a+b.c", diags(1));
  EXPECT_EQ(registry::latest_diagnostics("file:///reg/a%2Bb.c").size(), 1u);
}

// --- the client and the manager against the scripted server -----------------------------------

fs::path fake_server() { return testkit::source_dir() / "vesk/lsp/testdata/fake_lsp.py"; }

// A home with one configured server, `fake`, and a project directory holding a.py. Members are
// initialised in the order declared, so dir must stay before root and root before log. The root is
// canonical because the URIs and error texts compared below are built from resolved paths.
struct Workspace {
  testkit::TempHome home;
  testkit::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::path log = root / "server.log";

  // The server receives the mode and the log path as arguments. `.PYX` is in upper case on
  // purpose, for the lookup checks further down. Passing another command lets a test name a
  // program that does not exist.
  explicit Workspace(const std::string& mode, const std::string& command = "/usr/bin/python3") {
    testkit::write_file(home.path() / ".vesk/lsp.toml",
                        "[servers.fake]\ncommand = \"" + command + "\"\nargs = [\"" +
                            fake_server().string() + "\", \"" + mode + "\", \"" + log.string() +
                            "\"]\nextensions = { \".py\" = \"python\", \".PYX\" = \"cython\" }\n");
    testkit::write_file(root / "a.py", "x = 1\n");
  }
  // Reads one JSON message per line, in the order logged. A log that does not exist yet gives an
  // empty list, and a line that is not whole JSON throws and fails the test.
  std::vector<nlohmann::json> received() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Goes through the manager, so the first call also starts the server and opens the document
  // before the request itself is sent.
  Res<Json> symbols(const std::string& file = "a.py") {
    return lsp_request(root, file, "textDocument/documentSymbol",
                       {{"textDocument", {{"uri", file_uri(root, file)}}}});
  }
};

// Until the server of `root` has ended (it stays our unreaped child until then).
void wait_for_exit(const fs::path& root) {
  auto mgr = manager_for(root);
  // The lock is held through the whole wait, so the client cannot be replaced while its pid is
  // being polled.
  std::lock_guard lock(mgr->mutex);
  LspInstance& inst = mgr->instances.at("fake");
  // Without a client there is no process to wait for.
  if (!inst.client) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    // WNOWAIT leaves the child unreaped, so its status is still there for the client. With WNOHANG
    // a running child gives 0 and si_pid 0, hence the zeroed info; a failing call also ends the
    // wait.
    if (::waitid(P_PID, static_cast<id_t>(inst.client->pid()), &info,
                 WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid != 0) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Allows 20 s for initialize, 2 s for a request and 5 s for diagnostics. The destructor sets the
// defaults of WaitBounds, not whatever was in force before.
struct ShortBounds {
  ShortBounds() {
    set_wait_bounds({std::chrono::seconds(20), std::chrono::seconds(2), std::chrono::seconds(5)});
  }
  ~ShortBounds() { set_wait_bounds({}); }
};

// Expects seven messages: initialize (id 1), initialized, didOpen, request 2, didChange, request 3
// and request 4. Only requests use up ids, and the third symbols call adds no document message
// because a.py has not changed.
TEST(LspClient, HandshakeIdsOpenThenChangeAndNoise) {
  Workspace ws("echo");
  auto first = ws.symbols();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["method"], "textDocument/documentSymbol");
  EXPECT_EQ((*first)["answered"], 0);
  // The new text is as long as the old one, so only its content shows the change.
  testkit::write_file(ws.root / "a.py", "x = 2\n");
  auto second = ws.symbols();
  ASSERT_TRUE(second) << second.error();

  // Unchanged since it was last sent: the request goes out alone.
  ASSERT_TRUE(ws.symbols());

  auto got = ws.received();
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[6]["id"], 4);
  EXPECT_EQ(got[6]["method"], "textDocument/documentSymbol");
  EXPECT_EQ(got[0]["method"], "initialize");
  EXPECT_EQ(got[0]["id"], 1);
  EXPECT_EQ(got[0]["params"]["clientInfo"], (Json{{"name", "vesk"}, {"version", "0.1.0"}}));
  EXPECT_EQ(got[0]["params"]["capabilities"],
            (Json{{"textDocument", {{"publishDiagnostics", Json::object()}}},
                  {"workspace", {{"workspaceFolders", true}}}}));
  EXPECT_EQ(got[0]["params"]["rootUri"], path_to_uri(ws.root));
  // The root as the one workspace folder, for servers that search only those.
  EXPECT_EQ(
      got[0]["params"]["workspaceFolders"],
      (Json::array({{{"name", ws.root.filename().string()}, {"uri", path_to_uri(ws.root)}}})));
  EXPECT_EQ(got[0]["params"]["processId"], ::getpid());
  EXPECT_EQ(got[1]["method"], "initialized");
  EXPECT_EQ(got[2]["method"], "textDocument/didOpen");
  EXPECT_EQ(got[2]["params"]["textDocument"], (Json{{"languageId", "python"},
                                                    {"text", "x = 1\n"},
                                                    {"uri", file_uri(ws.root, "a.py")},
                                                    {"version", 1}}));
  EXPECT_EQ(got[3]["id"], 2);
  EXPECT_EQ(got[4]["method"], "textDocument/didChange");
  EXPECT_EQ(got[4]["params"]["textDocument"]["version"], 2);
  // A change without a range stands for the whole new text of the document.
  EXPECT_EQ(got[4]["params"]["contentChanges"], (Json::array({{{"text", "x = 2\n"}}})));
  EXPECT_EQ(got[5]["id"], 3);
  // The diagnostics published on the way were kept for the document.
  auto diags = registry::latest_diagnostics(file_uri(ws.root, "a.py"));
  ASSERT_FALSE(diags.empty());
  // The last list stored belongs to version 2, the text sent by the second call.
  EXPECT_EQ(diags.back()["message"], "v2 0");
}

// Each row starts in a fresh Workspace and makes one call per outcome. Three failed starts use up
// the allowance, so the fourth call is refused with the restart error. In the `silent` row the
// unanswered request is number 2 because initialize took 1.
TEST(LspManager, ScriptedServerTable) {
  ShortBounds bounds;
  struct Case {
    const char* mode;
    const char* command;
    std::vector<std::string> outcomes;  // per call: "ok", or the start of the error text
  };
  const std::string py = "/usr/bin/python3";
  const Case cases[] = {
      {"error", "/usr/bin/python3", {"LSP error -32600: bad request"}},
      {"init_error",
       "/usr/bin/python3",
       {"LSP error -32002: cannot start", "LSP error -32002: cannot start",
        "LSP error -32002: cannot start", "server fake exceeded max restarts"}},
      {"diag_first", "/usr/bin/python3", {"ok"}},
      {"server_request", "/usr/bin/python3", {"ok", "ok"}},
      {"null", "/usr/bin/python3", {"ok"}},
      {"silent", "/usr/bin/python3", {"LSP read: no answer to request 2 in time", "LSP read: no "}},
      {"exit_after_first", "/usr/bin/python3", {"ok", "ok", "ok"}},
      {"echo",
       "/no/such/lsp-server",
       {"failed to spawn /no/such/lsp-server: No such file", "failed to spawn", "failed to spawn",
        "server fake exceeded max restarts"}},
  };
  for (const Case& c : cases) {
    Workspace ws(c.mode, c.command);
    for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto r = ws.symbols();
      const std::string& want = c.outcomes[i];
      if (want == "ok") {
        // The streamed text is evaluated only when the check fails, so error() is read only when
        // there is one; the same goes for dump() in the other branch.
        EXPECT_TRUE(r) << c.mode << " call " << i << ": " << r.error();
      } else {
        ASSERT_FALSE(r) << c.mode << " call " << i << ": " << r->dump();
        EXPECT_TRUE(r.error().starts_with(want)) << c.mode << " call " << i << ": " << r.error();
      }
      // Well above the 2 s request bound and below the 30 s default, so a call that ignored the
      // shortened bound would show up here.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << c.mode;
      // Without this wait the next call could reach a server that is still on its way out, and the
      // outcome would depend on timing.
      if (std::string(c.mode) == "exit_after_first") wait_for_exit(ws.root);
    }
    const std::string mode = c.mode;
    if (mode == "diag_first") {
      auto diags = registry::latest_diagnostics(file_uri(ws.root, "a.py"));
      ASSERT_EQ(diags.size(), 3u);
      EXPECT_EQ(diags[0]["message"], "early 0");
    } else if (mode == "server_request") {
      // Our answer to the server's question is the MethodNotFound error.
      bool answered = false;
      for (const auto& m : ws.received()) {
        // Notifications have no id and yield null here, which never equals the text. The server
        // chose a string id, and the reply has to carry it back unchanged.
        if (m.value("id", Json()) == "ask-1") {
          answered = true;
          EXPECT_EQ(m["error"]["code"], -32601);
        }
      }
      EXPECT_TRUE(answered);
    } else if (mode == "null") {
      // A null result is a successful answer, not a missing one.
      EXPECT_EQ(*ws.symbols(), Json(nullptr));
    } else if (mode == "init_error") {
      // `initialized` may follow only a successful initialize, so none of the failed starts may
      // have sent it.
      for (const auto& m : ws.received()) EXPECT_NE(m.value("method", ""), "initialized");
    } else if (mode == "exit_after_first") {
      std::size_t inits = 0;
      for (const auto& m : ws.received()) inits += m.value("method", "") == "initialize";
      // Each of the three calls found the previous server gone and started a new one, with a
      // handshake of its own.
      EXPECT_EQ(inits, 3u);
    }
  }
}

TEST(LspManager, AHandshakeThatNeverEndsCountsAsAFailedStart) {
  // Only initialize gets the very short bound, because each of the three starts below waits it out
  // in full.
  set_wait_bounds(
      {std::chrono::milliseconds(500), std::chrono::seconds(2), std::chrono::seconds(2)});
  Workspace ws("hang_init");
  for (int i = 0; i < 3; ++i) {
    auto r = ws.symbols();
    ASSERT_FALSE(r);
    // It is request 1 each time: every attempt starts a new client, whose ids begin again at 1.
    EXPECT_EQ(r.error(), "LSP read: no answer to request 1 in time; the server was stopped");
  }
  auto last = ws.symbols();
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), "server fake exceeded max restarts");
  set_wait_bounds({});
}

TEST(LspManager, FileLookupAndDiagnosticsWait) {
  ShortBounds bounds;
  {
    testkit::TempHome home;  // no lsp.toml at all
    testkit::TempDir dir;
    // Neither a.py nor the method `x` exists, but the missing server is reported first.
    auto r = lsp_request(dir.path(), "a.py", "x", Json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no LSP server for " + (fs::canonical(dir.path()) / "a.py").string());
  }
  Workspace ws("diag15");
  auto no_ext = ws.symbols("Makefile");
  ASSERT_FALSE(no_ext);
  EXPECT_TRUE(no_ext.error().starts_with("no LSP server for ")) << no_ext.error();
  auto mgr = manager_for(ws.dir.path());
  // Given the directory as the system names it, the manager stores the canonical root.
  EXPECT_EQ(mgr->root, ws.root);
  EXPECT_EQ(mgr->server_names_for("x.PY"), (std::vector<std::string>{"fake"}));
  EXPECT_EQ(mgr->language_for("fake", "x.pyx"), std::nullopt);
  // A key written in upper case finds the server but never its language.
  EXPECT_EQ(mgr->language_for("fake", "x.PYX"), std::nullopt);
  // Choosing a server ignores case on both sides: `.pyx` matches the key `.PYX`.
  EXPECT_EQ(mgr->server_names_for("x.pyx"), (std::vector<std::string>{"fake"}));
  // The extension has a server, so this gets as far as reading the file and fails there.
  auto missing = ws.symbols("gone.py");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("read " + (ws.root / "gone.py").string() + ": "))
      << missing.error();

  ASSERT_TRUE(await_diagnostics(ws.root, "a.py"));
  // However long the published list is, the registry keeps ten for one document.
  EXPECT_EQ(registry::latest_diagnostics(file_uri(ws.root, "a.py")).size(), 10u);

  // Asked again about the unchanged file: the server's last word, at once and untold.
  const std::size_t sent = ws.received().size();
  const auto again = std::chrono::steady_clock::now();
  ASSERT_TRUE(await_diagnostics(ws.root, "a.py"));
  // Waiting for a new publication could last up to the 5 s bound, so a quick return shows that the
  // stored list was used.
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(500));
  EXPECT_EQ(ws.received().size(), sent);
  EXPECT_EQ(registry::latest_diagnostics(file_uri(ws.root, "a.py")).size(), 10u);
  // A changed file is announced and waited for again.
  testkit::write_file(ws.root / "a.py", "x = 3\n");
  ASSERT_TRUE(await_diagnostics(ws.root, "a.py"));
  auto got = ws.received();
  // Just one message more: the change goes out without a request after it.
  ASSERT_EQ(got.size(), sent + 1);
  EXPECT_EQ(got.back()["method"], "textDocument/didChange");
}

TEST(LspManager, OddPublicationsAndUnreadableDocuments) {
  ShortBounds bounds;
  Workspace ws("odd_publish");
  // Seeds an old list, so that the empty result below proves it was replaced and not merely never
  // stored.
  registry::register_diagnostics(file_uri(ws.root, "a.py"), {Json{{"message", "old"}}});
  ASSERT_TRUE(await_diagnostics(ws.root, "a.py"));
  // No uri: kept under the empty text; not a list: the document's list is emptied.
  EXPECT_EQ(registry::latest_diagnostics("").size(), 1u);
  EXPECT_TRUE(registry::latest_diagnostics(file_uri(ws.root, "a.py")).empty());

  {
    // The byte 0xff is not valid in UTF-8. The inner scope closes the stream, so the bytes are on
    // disk before the request reads the file.
    std::ofstream raw(ws.root / "bad.py", std::ios::binary);
    raw << "x = '\xff'\n";
  }
  // Counted after the server is up, so its handshake cannot hide a message sent for bad.py.
  const std::size_t before = ws.received().size();
  auto r = ws.symbols("bad.py");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("read " + (ws.root / "bad.py").string() + ": ")) << r.error();
  EXPECT_EQ(ws.received().size(), before);  // nothing was sent for it
}

// `+` and `:` in the name become %2B and %3A in our own URI. Finding both diagnostics under it
// shows that the server's spelling was brought to the same form before storing.
TEST(LspManager, DiagnosticsUnderAnotherSpellingOfTheUri) {
  ShortBounds bounds;
  Workspace ws("weird_uri");
  testkit::write_file(ws.root / "a+b:c.py", "y = 1\n");
  ASSERT_TRUE(await_diagnostics(ws.root, "a+b:c.py"));
  EXPECT_EQ(registry::latest_diagnostics(file_uri(ws.root, "a+b:c.py")).size(), 2u);
}

}  // namespace
}  // namespace vesk::lsp
