// The built vesk binary answering one prompt from loopback peers: plain and JSON output, the
// request the peer saw, failed starts, and the bridge and environment-file rules end to end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testkit/anthropic_sse.h"
#include "testkit/ports.h"
#include "testkit/scripted_peer.h"
#include "testkit/temp_home.h"
#include "vesk/util/rt/process.h"

namespace vesk::app {
namespace {
namespace fs = std::filesystem;

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::RefusedPort;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Variables of the test's own environment that would steer provider choice.
const char* const kProviderVars[] = {"ANTHROPIC_API_KEY",
                                     "ANTHROPIC_AUTH_TOKEN",
                                     "ANTHROPIC_BASE_URL",
                                     "ANTHROPIC_MODEL",
                                     "ANTHROPIC_SMALL_FAST_MODEL",
                                     "OLLAMA_HOST",
                                     "OPENAI_API_KEY",
                                     "OPENROUTER_API_KEY",
                                     "GROQ_API_KEY",
                                     "KIMI_API_KEY",
                                     "ZAI_API_KEY",
                                     "DEEPSEEK_API_KEY",
                                     "ALIYUN_QWEN_API_KEY",
                                     "VESK_PROVIDER",
                                     "VESK_DEV"};

class OneShot : public ::testing::Test {
 protected:
  fs::path home() const { return home_.path(); }

  using EnvList = std::vector<std::pair<std::string, std::optional<std::string>>>;

  Outcome vesk(std::vector<std::string> args, EnvList env = {}) {
    std::vector<std::string> argv = {(fs::path(QETA_BINARY_DIR) / "vesk").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_in(std::move(argv), std::move(env));
  }

  // Runs `argv` in the project directory with the sandboxed home and no provider variables.
  Outcome run_in(std::vector<std::string> argv, EnvList env) {
    rt::Command cmd;
    cmd.argv = std::move(argv);
    cmd.cwd = project_.path();
    for (const char* v : kProviderVars) cmd.env.emplace_back(v, std::nullopt);
    // Nothing local answers on these ports, so the local backend probes end at once.
    cmd.env.emplace_back("HOME", home().string());
    for (auto& e : env) cmd.env.push_back(std::move(e));
    cmd.timeout = std::chrono::seconds(60);
    auto r = rt::run(cmd);
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    return {r->status.code.value_or(-1), r->out, r->err};
  }

  static std::string fixture(const char* name) {
    return testkit::read_file(testkit::source_dir() / "vesk/app/testdata" / name);
  }

  // Start-up detection probes the local servers' fixed ports: no other test's fakes may sit there.
  testkit::LocalServerPortsLock ports_lock_;
  testkit::TempDir home_{"vesk-home"};
  testkit::TempDir project_{"vesk-project"};
};

// A start loads only what every run needs: the HTTP server library of `vesk serve` (with TLS
// and compression), libzip of the trace bundle, libcurl, libcrypto, SQLite of recall, and
// libcapstone and libplist of `vesk re` are opened by the runs that use them. The loader's own
// record names every file it opens, linked or opened later.
TEST_F(OneShot, VersionLoadsNoLibraryOnlySomeRunsUse) {
  const Outcome r = vesk({"--version"}, {{"LD_DEBUG", "files"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("vesk "));
  EXPECT_THAT(r.err, HasSubstr("file=libc.so.6"));
  for (const char* lib : {"libcpp-httplib", "libssl", "libcrypto", "libzip", "libbrotli", "libcurl",
                          "vesk-http", "libcapstone", "libplist", "libsqlite3"})
    EXPECT_THAT(r.err, Not(HasSubstr(lib))) << lib;
}

TEST_F(OneShot, ProviderFileLimitCapsTheRequest) {
  testkit::write_file(home() / ".vesk" / "models" / "acme.toml",
                      "provider_name = \"Acme\"\nfactory_id = \"anthropic\"\nkey_vars = "
                      "[\"ANTHROPIC_API_KEY\"]\nmodels = [[\"Capped\", \"capped-model\", false, "
                      "false, false, 0, 4096]]\n");
  testkit::ScriptedPeer peer(testkit::Reply::sse(fixture("anthropic_text.sse")));
  const Outcome r = vesk({"-p", "anthropic", "-m", "capped-model", "--json", "--prompt", "hi"},
                         {{"ANTHROPIC_API_KEY", "k"}, {"ANTHROPIC_BASE_URL", peer.url("")}});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["max_tokens"], 4096);
}

TEST_F(OneShot, AnthropicJsonEvents) {
  testkit::ScriptedPeer peer(testkit::Reply::sse(fixture("anthropic_text.sse")));
  const Outcome r = vesk({"-p", "anthropic", "-m", "m", "--json", "--prompt", "hi"},
                         {{"ANTHROPIC_API_KEY", "k"}, {"ANTHROPIC_BASE_URL", peer.url("")}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\"content\":\"model: m\",\"type\":\"status\"}\n"
            "{\"content\":\"Hello\",\"type\":\"text\"}\n"
            "{\"content\":\"! How can I help? café\",\"type\":\"text\"}\n"
            "{\"tokens_in\":472,\"tokens_out\":15,\"type\":\"usage\"}\n"
            "{\"type\":\"done\"}\n");
  EXPECT_EQ(r.err, "");

  const auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  EXPECT_EQ(reqs[0].header("x-api-key"), "k");
  EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-06-01");
  const auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["model"], "m");
  EXPECT_EQ(body["stream"], true);
  ASSERT_TRUE(body["messages"].is_array());
  EXPECT_EQ(body["messages"].back()["role"], "user");
  EXPECT_THAT(body["messages"].back().dump(), HasSubstr("hi"));
  // The file tools are linked into the program and offered to the model.
  ASSERT_TRUE(body.contains("tools"));
  EXPECT_THAT(body["tools"].dump(), HasSubstr("\"name\":\"read\""));
  // A one-shot run leaves no session behind.
  EXPECT_FALSE(fs::exists(home() / ".vesk" / "sessions"));
}

// A configuration file that cannot be read is still dropped whole, but named once on standard
// error with the place of the fault; the run goes on and its standard output stays JSON.
TEST_F(OneShot, BrokenConfigurationFilesAreNamedOnceWithTheirPlace) {
  const struct {
    const char* file;
    const char* text;
    int line;
  } cases[] = {
      {"mcp.toml", "[servers.a]\ncommand = \"x\"\n[\n", 3},
      {"mcp.toml", "[servers.a]\ncommand = 5\n", 2},
      {"hooks.toml", "[[hooks.PreToolUse]\nmatcher = \"x\"\n", 1},
      // A deny hook with its time limit written as text: every hook was dropped in silence.
      {"hooks.toml",
       "[[hooks.PreToolUse]]\nmatcher = \"^read$\"\n"
       "hooks = [{type = \"command\", command = \"false\", timeout = \"5\"}]\n",
       3},
      {"lsp.toml", "[servers.c]\ncommand = \"clangd\"\n[\n", 3},
      {"lsp.toml", "[servers]\nc = 5\n", 2},
  };
  testkit::write_file(project_.path() / "a.txt", "alpha\n");
  testkit::write_file(project_.path() / "a.c", "int x;\n");
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.file) + ": " + k.text);
    for (const char* f : {"mcp.toml", "hooks.toml", "lsp.toml"}) fs::remove(home() / ".vesk" / f);
    const fs::path path = home() / ".vesk" / k.file;
    testkit::write_file(path, k.text);
    testkit::ScriptedPeer peer(
        testkit::Reply::sse(testkit::anthropic_sse::text_round("Done.", "m")));
    peer.push_reply(testkit::Reply::sse(
        testkit::anthropic_sse::tool_round("t1", "read", {{"path", "a.txt"}}, "m")));
    peer.push_reply(testkit::Reply::sse(
        testkit::anthropic_sse::tool_round("t2", "lsp_diagnostics", {{"file_path", "a.c"}}, "m")));
    const Outcome r = vesk({"-p", "anthropic", "-m", "m", "--json", "--prompt", "look"},
                           {{"ANTHROPIC_API_KEY", "k"}, {"ANTHROPIC_BASE_URL", peer.url("")}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(peer.requests().size(), 3u) << r.out << r.err;  // the run went on
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);)
      EXPECT_TRUE(nlohmann::json::parse(line, nullptr, false).is_object()) << line;
    std::vector<std::string> named;
    std::istringstream err(r.err);
    for (std::string line; std::getline(err, line);)
      if (line.find(path.string()) != std::string::npos) named.push_back(line);
    ASSERT_EQ(named.size(), 1u) << r.err;
    EXPECT_THAT(named[0], StartsWith("parse " + path.string() + ": "));
    EXPECT_THAT(named[0], MatchesRegex(".* at line " + std::to_string(k.line) +
                                       " column [0-9]+; nothing in this file is in effect"));
  }
}

TEST_F(OneShot, AnthropicPlainAnswer) {
  testkit::ScriptedPeer peer(testkit::Reply::sse(fixture("anthropic_text.sse")));
  const Outcome r = vesk({"-p", "anthropic", "-m", "m", "hi"},
                         {{"ANTHROPIC_API_KEY", "k"}, {"ANTHROPIC_BASE_URL", peer.url("")}});
  EXPECT_EQ(r.status, 0) << r.err;
  // Standard output is a pipe: the answer and the completion line as plain text, no spinner,
  // no colour, no carriage returns.
  EXPECT_THAT(r.out, StartsWith("  Hello! How can I help? café\n✻ Completed in 0s"));
  EXPECT_THAT(r.out, HasSubstr(" · 472 in / 15 out"));
  EXPECT_THAT(r.out, EndsWith("\n"));
  EXPECT_EQ(r.out.find_first_of("\x1b\r"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(peer.requests().size(), 1u);
}

TEST_F(OneShot, AnswerRedirectedToAFileIsPlainText) {
  testkit::ScriptedPeer peer(testkit::Reply::sse(fixture("anthropic_text.sse")));
  const fs::path file = project_.path() / "out.txt";
  const Outcome r = run_in({"/bin/sh", "-c", "\"$0\" -p anthropic -m m1 hi > \"$1\"",
                            (fs::path(QETA_BINARY_DIR) / "vesk").string(), file.string()},
                           {{"ANTHROPIC_API_KEY", "k"}, {"ANTHROPIC_BASE_URL", peer.url("")}});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string text = testkit::read_file(file);
  EXPECT_THAT(text, StartsWith("  Hello! How can I help? café\n✻ Completed in 0s · "));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\x1b'), 0) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 0) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

TEST_F(OneShot, OnATerminalTheSpinnerAndColoursStay) {
  // `script` runs the program with a terminal as its standard output and copies what it wrote.
  rt::Command probe;
  probe.argv = {"script", "--version"};
  if (auto v = rt::run(probe); !v || !v->status.success()) GTEST_SKIP() << "no `script` here";
  struct Case {
    std::optional<std::string> no_color;
    bool decorated;
  };
  for (const Case& c : {Case{std::nullopt, true}, Case{"1", false}}) {
    testkit::ScriptedPeer peer(testkit::Reply::sse(fixture("anthropic_text.sse")));
    const std::string vesk_bin = (fs::path(QETA_BINARY_DIR) / "vesk").string();
    const Outcome r =
        run_in({"script", "-qec", "'" + vesk_bin + "' -p anthropic -m m1 hi", "/dev/null"},
               {{"ANTHROPIC_API_KEY", "k"},
                {"ANTHROPIC_BASE_URL", peer.url("")},
                {"NO_COLOR", c.no_color}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Hello! How can I help? café"));
    // (The terminal turns each line feed into a carriage return and a line feed.)
    if (c.decorated) {
      // The first spinner frame, wiped before the answer, and the dim completion line.
      EXPECT_THAT(r.out, StartsWith("\x1b[33m⏺ Waiting…\x1b[0m"));
      EXPECT_THAT(r.out, HasSubstr("\x1b[0m\r\x1b[2K  Hello!"));
      EXPECT_THAT(r.out, HasSubstr("\n\x1b[2m✻ Completed in 0s"));
    } else {
      // NO_COLOR on a terminal: plain lines only.
      EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
      EXPECT_THAT(r.out, StartsWith("  Hello! How can I help? café\r"));
      EXPECT_THAT(r.out, HasSubstr("\n✻ Completed in 0s"));
    }
  }
}

TEST_F(OneShot, OllamaJsonEvents) {
  testkit::ScriptedPeer peer;
  peer.push_reply(testkit::Reply::whole(200, fixture("ollama_tags.json")));
  peer.push_reply(testkit::Reply::ndjson(
      testkit::read_file(testkit::source_dir() / "vesk/provider/testdata/ollama_chat.ndjson")));
  const Outcome r = vesk({"-p", "ollama", "-m", "m", "--json", "--prompt", "hi"},
                         {{"OLLAMA_HOST", peer.url("")}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("{\"content\":\"model: m\",\"type\":\"status\"}\n"
                                "{\"content\":\"Hi there \",\"type\":\"text\"}\n"
                                "{\"content\":\"🙂 café\",\"type\":\"text\"}\n"
                                "{\"content\":\".\",\"type\":\"text\"}\n"));
  EXPECT_THAT(r.out, EndsWith("{\"type\":\"done\"}\n"));
  EXPECT_EQ(r.err, "");
  const auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/tags");
  EXPECT_EQ(reqs[1].path, "/api/chat");
  EXPECT_EQ(nlohmann::json::parse(reqs[1].body)["model"], "m");
}

TEST_F(OneShot, OllamaPlainAnswer) {
  testkit::ScriptedPeer peer;
  peer.push_reply(testkit::Reply::whole(200, fixture("ollama_tags.json")));
  peer.push_reply(testkit::Reply::ndjson(
      testkit::read_file(testkit::source_dir() / "vesk/provider/testdata/ollama_chat.ndjson")));
  const Outcome r = vesk({"-p", "ollama", "-m", "m", "hi"}, {{"OLLAMA_HOST", peer.url("")}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("  Hi there 🙂 café.\n✻ Completed in 0s"));
  EXPECT_EQ(r.out.find_first_of("\x1b\r"), std::string::npos) << r.out;
}

TEST_F(OneShot, BadFlagFailsBeforeAnything) {
  const Outcome r = vesk({"--no-such-flag"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: unknown argument: --no-such-flag\n");
  EXPECT_FALSE(fs::exists(home() / ".vesk" / "sessions"));
  EXPECT_FALSE(fs::exists(home() / ".vesk" / "logs"));
}

TEST_F(OneShot, RejectedKeyCarriesTheAuthHint) {
  testkit::ScriptedPeer peer(testkit::Reply::whole(
      401,
      R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"));
  const Outcome r = vesk({"-p", "anthropic", "-m", "m", "--prompt", "hi"},
                         {{"ANTHROPIC_API_KEY", "wrong"}, {"ANTHROPIC_BASE_URL", peer.url("")}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("error: provider error: "));
  EXPECT_THAT(r.err, HasSubstr("check API key / auth (HTTP 401)"));
  EXPECT_THAT(r.err, EndsWith("\n"));
  // The key is never echoed.
  EXPECT_THAT(r.err + r.out, ::testing::Not(HasSubstr("wrong")));
  EXPECT_FALSE(fs::exists(home() / ".vesk" / "sessions"));
}

// An overloaded or unavailable service answers with its status before any of the answer: the
// request is tried again after 500 ms, 1 s and 2 s, and a fourth failure ends the run.
TEST_F(OneShot, OverloadedAndUnavailableAnswersAreRetried) {
  const std::string overloaded =
      R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})";
  {
    testkit::ScriptedPeer peer;
    peer.push_reply(testkit::Reply::whole(529, overloaded));
    peer.push_reply(testkit::Reply::whole(503, "upstream busy", "text/plain"));
    peer.push_reply(testkit::Reply::sse(testkit::anthropic_sse::text_round("In summary, third time.", "m")));
    const Outcome r = vesk({"-p", "anthropic", "-m", "m", "--prompt", "hi"},
                           {{"ANTHROPIC_API_KEY", "k"}, {"ANTHROPIC_BASE_URL", peer.url("")}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "retrying in 500ms (1/3)...\nretrying in 1s (2/3)...\n");
    EXPECT_THAT(r.out, StartsWith("  In summary, third time.\n"));
    EXPECT_EQ(peer.requests().size(), 3u);
  }
  {
    testkit::ScriptedPeer peer(testkit::Reply::whole(529, overloaded));
    const Outcome r = vesk({"-p", "anthropic", "-m", "m", "--prompt", "hi"},
                           {{"ANTHROPIC_API_KEY", "k"}, {"ANTHROPIC_BASE_URL", peer.url("")}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "retrying in 500ms (1/3)...\nretrying in 1s (2/3)...\nretrying in 2s (3/3)...\n"
              "error: provider error: API 529: " +
                  overloaded + "\n");
    EXPECT_EQ(peer.requests().size(), 4u);
  }
}

TEST_F(OneShot, MissingKeyFallsBackAndFails) {
  // No key for the chosen vendor: resolution says which variables it looked for, detection ends
  // at the local server, which does not answer here, and the final error names the key again.
  const RefusedPort refused;
  const Outcome r =
      vesk({"-p", "anthropic", "-m", "m", "--prompt", "hi"}, {{"VESK_MLX_PORT", refused.str()}});
  EXPECT_EQ(r.status, 1);
  const std::string reason =
      "Provider 'anthropic' unavailable: Ensure ANTHROPIC_AUTH_TOKEN or ANTHROPIC_API_KEY is set "
      "in the environment seen by Vesk.";
  EXPECT_THAT(r.err, StartsWith("\x1b[33m" + reason + " Falling back to auto-detect...\x1b[0m\n"));
  EXPECT_THAT(r.err, HasSubstr("\nerror: provider error: "));
  EXPECT_THAT(r.err, EndsWith("\n" + reason + "\n"));
  EXPECT_FALSE(fs::exists(home() / ".vesk" / "sessions"));
}

TEST_F(OneShot, ForeignServerOnTheLocalPortEndsAtOnce) {
  // Another program answers on the local server's port, but not as our server does: the run
  // ends within seconds naming the port and how to choose another, instead of waiting out the
  // model wait in silence.
  for (const testkit::Reply& reply : {testkit::Reply::whole(404, "Not Found", "text/plain"),
                                      testkit::Reply::whole(200, R"({"status":"ok"})")}) {
    testkit::ScriptedPeer other(reply);
    const std::string where = "127.0.0.1:" + std::to_string(other.port());
    const auto start = std::chrono::steady_clock::now();
    const Outcome r = vesk({"-m", "m1", "hi"}, {{"VESK_MLX_BACKEND", "mlx_tarvo"},
                                                {"VESK_MLX_PORT", std::to_string(other.port())},
                                                {"VESK_MLX_AUTOSTART", "0"}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("error: provider error: another program holds " + where)) << r.err;
    EXPECT_THAT(r.err, HasSubstr("set VESK_MLX_PORT")) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  }
}

TEST_F(OneShot, UnreachableEndpoint) {
  const RefusedPort refused;
  const Outcome r = vesk({"-p", "ollama", "-m", "m", "--prompt", "hi"},
                         {{"OLLAMA_HOST", "http://127.0.0.1:" + refused.str()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Ollama model 'm' unavailable (Ollama not running), running "
                               "auto-route..."));
  EXPECT_THAT(r.err, HasSubstr("\nerror: "));
  EXPECT_THAT(r.err, EndsWith("\n"));
  EXPECT_FALSE(fs::exists(home() / ".vesk" / "sessions"));
}

TEST_F(OneShot, KeyFromTheEnvironmentFile) {
  testkit::ScriptedPeer peer(testkit::Reply::sse(fixture("anthropic_text.sse")));
  testkit::write_file(home() / ".vesk" / "vesk.env",
                      "# switched by hand\nexport ANTHROPIC_BASE_URL=\"" + peer.url("") +
                          "\"\nexport ANTHROPIC_API_KEY=\"from-file\"\n");
  const Outcome r = vesk({"-p", "anthropic", "-m", "m", "--json", "--prompt", "hi"});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(peer.requests().size(), 1u);
  EXPECT_EQ(peer.requests()[0].header("x-api-key"), "from-file");
}

TEST_F(OneShot, ShellKeyNeverGoesToTheFilesEndpoint) {
  // The file points at another vendor's address with an empty key; the shell's key belongs to
  // the shell's (default) endpoint and must not be sent to the file's.
  testkit::ScriptedPeer file_peer(testkit::Reply::sse(fixture("anthropic_text.sse")));
  testkit::ScriptedPeer shell_peer(testkit::Reply::sse(fixture("anthropic_text.sse")));
  testkit::write_file(home() / ".vesk" / "vesk.env",
                      "export ANTHROPIC_BASE_URL=\"" + file_peer.url("") +
                          "\"\nexport ANTHROPIC_AUTH_TOKEN=\"\"\nexport ANTHROPIC_API_KEY=\"\"\n");
  const Outcome r =
      vesk({"-p", "anthropic", "-m", "m", "--json", "--prompt", "hi"},
           {{"ANTHROPIC_API_KEY", "shell-key"}, {"ANTHROPIC_BASE_URL", shell_peer.url("")}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(file_peer.requests().empty());
  ASSERT_EQ(shell_peer.requests().size(), 1u);
  EXPECT_EQ(shell_peer.requests()[0].header("x-api-key"), "shell-key");
}

TEST_F(OneShot, FileKeyNeverGoesToTheShellsEndpoint) {
  // The shell names its own endpoint without a key; the file's key (for the vendor's default
  // endpoint) is not filled in, so the run is told the key is missing instead of leaking it.
  testkit::ScriptedPeer shell_peer(testkit::Reply::sse(fixture("anthropic_text.sse")));
  testkit::write_file(home() / ".vesk" / "vesk.env", "ANTHROPIC_API_KEY=file-key\n");
  const RefusedPort refused;
  const Outcome r =
      vesk({"-p", "anthropic", "-m", "m", "--prompt", "hi"},
           {{"ANTHROPIC_BASE_URL", shell_peer.url("")}, {"VESK_MLX_PORT", refused.str()}});
  for (const auto& req : shell_peer.requests()) EXPECT_NE(req.header("x-api-key"), "file-key");
  EXPECT_THAT(r.err, HasSubstr("API key not set for custom provider."));
  EXPECT_EQ(r.status, 1);
}

TEST_F(OneShot, RemoteFlagAfterResolution) {
  testkit::ScriptedPeer peer(testkit::Reply::sse(fixture("anthropic_text.sse")));
  const Outcome r = vesk({"-p", "anthropic", "-m", "m", "--remote", "vesk"},
                         {{"ANTHROPIC_API_KEY", "k"}, {"ANTHROPIC_BASE_URL", peer.url("")}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Vesk Remote is not available in this build.\n");
  EXPECT_TRUE(peer.requests().empty());
}

// Without a prompt the full-screen session starts; with no terminal to put into raw mode it
// leaves through the end-of-session hooks with that error, and its instance record is gone.
TEST_F(OneShot, NoPromptWithoutATerminalEndsWithTheTerminalErrorAndNoRecord) {
  testkit::ScriptedPeer peer(testkit::Reply::sse(fixture("anthropic_text.sse")));
  const Outcome r = vesk({"-p", "anthropic", "-m", "m"},
                         {{"ANTHROPIC_API_KEY", "k"}, {"ANTHROPIC_BASE_URL", peer.url("")}});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("error: io: Inappropriate ioctl for device"));
  EXPECT_TRUE(peer.requests().empty());
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(home() / ".vesk" / "instances", ec)) << ec.message();
  // The catalogue warm-up started with the session must not outlive it: the program's exit
  // destroys what it reads. Each start below ends while it may still be building.
  for (int i = 0; i < 5; ++i) {
    fs::remove_all(home() / ".vesk");
    const Outcome again = vesk({"-p", "anthropic", "-m", "m"},
                               {{"ANTHROPIC_API_KEY", "k"}, {"ANTHROPIC_BASE_URL", peer.url("")}});
    EXPECT_EQ(again.status, 1) << again.err;
    EXPECT_THAT(again.err, ::testing::Not(HasSubstr("AddressSanitizer"))) << again.err;
  }
}

}  // namespace
}  // namespace vesk::app
