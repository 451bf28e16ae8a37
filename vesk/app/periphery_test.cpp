// The built vesk binary's periphery end to end: `targets` on real directories and links, both
// transports of `serve` (curl as the HTTP client), `--context` through each search engine,
// `run --auto` and `--arena` against loopback peers, and the thin subcommands.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "testkit/anthropic_sse.h"
#include "testkit/ports.h"
#include "testkit/scripted_peer.h"
#include "testkit/temp_home.h"
#include "vesk/session/session.h"
#include "vesk/session/storage.h"
#include "vesk/util/rt/process.h"

namespace vesk::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The status stays -1 when the process could not be run or ended without an exit code, so a test
// that expects a real status fails in either case.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Each of these is put into the child's environment without a value, so the keys and settings of
// whoever runs the tests do not choose a provider for vesk. A test that needs one hands it back
// through its own env list.
const char* const kProviderVars[] = {"ANTHROPIC_API_KEY",  "ANTHROPIC_AUTH_TOKEN",
                                     "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL",
                                     "OLLAMA_HOST",        "OPENAI_API_KEY",
                                     "OPENROUTER_API_KEY", "GROQ_API_KEY",
                                     "VESK_PROVIDER",      "VESK_DEV"};

// Returns the text before each newline. A last piece without a newline is dropped, so "a\nb" gives
// just "a" and empty text gives an empty list. A check on the number of lines therefore also
// checks that the last line was ended.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t s = 0, nl; (nl = text.find('\n', s)) != std::string::npos; s = nl + 1)
    out.push_back(text.substr(s, nl - s));
  return out;
}

// Runs the built binary in a home and a project directory of its own. GoogleTest makes a new
// fixture object for each test, so nothing carries over between tests, while the commands within
// one test share both directories and see what earlier ones left there.
class Periphery : public ::testing::Test {
 protected:
  using EnvList = std::vector<std::pair<std::string, std::optional<std::string>>>;

  static std::string vesk_bin() { return (fs::path(QETA_BINARY_DIR) / "vesk").string(); }

  // Builds the command without starting it, for tests that need to change it or keep the process
  // running. The caller's env entries go in last, after the cleared provider variables and HOME,
  // so that a value a test sets for one of those names follows the entry it replaces.
  rt::Command command(std::vector<std::string> args, EnvList env = {}) {
    rt::Command cmd;
    cmd.argv = {vesk_bin()};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.cwd = project_.path();
    for (const char* v : kProviderVars) cmd.env.emplace_back(v, std::nullopt);
    cmd.env.emplace_back("HOME", home_.path().string());
    for (auto& e : env) cmd.env.push_back(std::move(e));
    cmd.timeout = std::chrono::seconds(60);
    return cmd;
  }

  // Runs vesk to its end and collects its output. Stdin is a pipe even when the input is empty, so
  // a command that reads it does not wait on the terminal of the test run. If the run itself
  // fails, the test is marked as failed and a default Outcome comes back, so the caller goes on
  // with status -1.
  Outcome vesk(std::vector<std::string> args, EnvList env = {}, std::string input = {}) {
    rt::Command cmd = command(std::move(args), std::move(env));
    cmd.in = rt::Stdio::Pipe;
    cmd.input = std::move(input);
    auto r = rt::run(cmd);
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    return {r->status.code.value_or(-1), r->out, r->err};
  }

  testkit::TempHome home_;  // this process too: the session fixture writes under HOME
  testkit::TempDir project_{"vesk-project"};
};

// With no roots file in the fresh home, two built-in roots are listed. Their paths are printed
// with $DRIVE and $HOME left unexpanded, and roots in bad health do not change the exit status of
// 0.
TEST_F(Periphery, TargetsWithoutARootsFile) {
  const Outcome r = vesk({"targets"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "ok targets\n"
            "name=\"Coding\" path=\"$DRIVE/AppData/Data/.claude/projects-coding\" "
            "symlink=\"$HOME/.claude/projects-coding\" "
            "target=\"$DRIVE/AppData/Data/.claude/projects-coding\" stable=missing link=missing "
            "health=bad\n"
            "name=\"Reversing\" path=\"$DRIVE/AppData/Data/.claude/projects-reversing\" "
            "symlink=\"$DRIVE/AppData/Data/.claude/projects-reversing\" "
            "target=\"$DRIVE/AppData/Data/.claude/projects-reversing\" stable=missing "
            "link=missing health=bad\n");
}

TEST_F(Periphery, TargetsOnRealDirectoriesAndLinks) {
  const fs::path d = home_.path() / "roots";
  fs::create_directories(d / "real");
  fs::create_directories(d / "gone");
  // A plain file as a root is neither a directory nor a link, which is the case reported as
  // mismatch below.
  testkit::write_file(d / "file", "x");
  ASSERT_TRUE(rt::run([&] {
                rt::Command ln;
                ln.argv = {"ln", "-s", (d / "real").string(), (d / "link").string()};
                return ln;
              }())
                  .has_value());
  rt::Command ln2;
  ln2.argv = {"ln", "-s", "gone", (d / "dangling").string()};  // relative to its own directory
  ASSERT_TRUE(rt::run(ln2).has_value());
  // With its directory gone the link itself remains, so the path exists as a link but leads
  // nowhere. That is what tells dangling apart from missing.
  fs::remove(d / "gone");
  const std::string real = (d / "real").string();
  // The four roots leave out different fields. The first has no target, the next two have no
  // symlink, and the last has just a name and a path. The last uses TOML's single-quoted strings,
  // in which backslashes and double quotes stand for themselves.
  testkit::write_file(home_.path() / ".vesk" / "projects-roots.toml",
                      "[[root]]\nname = \"linked\"\npath = \"" + real + "\"\nsymlink = \"" +
                          (d / "link").string() +
                          "\"\n"
                          "[[root]]\nname = \"dangling\"\npath = \"" +
                          (d / "dangling").string() + "\"\ntarget = \"" + real +
                          "\"\n"
                          "[[root]]\nname = \"file\"\npath = \"" +
                          (d / "file").string() + "\"\ntarget = \"" + real +
                          "\"\n"
                          "[[root]]\nname = 'say \"hi\"'\npath = 'C:\\Users\\me\\code'\n");
  const Outcome r = vesk({"targets"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  // The header and one line per root, in the order of the file. The two built-in roots are not
  // among them, so a roots file replaces the defaults instead of adding to them.
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], "ok targets");
  EXPECT_THAT(lines[1], HasSubstr("stable=directory link=symlink health=ok"));
  EXPECT_THAT(lines[2], HasSubstr("stable=dangling link=dangling health=bad"));
  EXPECT_THAT(lines[3], HasSubstr("stable=mismatch link=mismatch health=bad"));
  // Left-out symlink and target fall back to the path. Quotes and backslashes are escaped on
  // output, so C:\Users comes out as C:\\Users and the value stays readable between its own double
  // quotes.
  EXPECT_EQ(lines[4],
            "name=\"say \\\"hi\\\"\" path=\"C:\\\\Users\\\\me\\\\code\" "
            "symlink=\"C:\\\\Users\\\\me\\\\code\" target=\"C:\\\\Users\\\\me\\\\code\" "
            "stable=missing link=missing health=bad");
}

// Four lines go in and two answers come out: the empty line and the line of spaces are skipped
// without a reply. The garbage line gets a null id, since no id could be read from it, and the
// server carries on to the next request. The end of the input ends the server with status 0. The
// codes are JSON-RPC's own for a parse error and an unknown method.
TEST_F(Periphery, ServeStdio) {
  const Outcome r =
      vesk({"serve", "--stdio"}, {}, "\n     \ngarbage\n{\"id\":1,\"method\":\"no.such\"}\n");
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out;
  const json parse_error = json::parse(lines[0]);
  EXPECT_TRUE(parse_error["id"].is_null());
  EXPECT_EQ(parse_error["error"]["code"], -32700);
  EXPECT_THAT(parse_error["error"]["message"].get<std::string>(), StartsWith("parse error: "));
  EXPECT_EQ(lines[1], R"({"id":1,"error":{"code":-32601,"message":"method not found: no.such"}})");
}

TEST_F(Periphery, ServeHttp) {
  const int port = testkit::free_port();
  rt::Command cmd = command({"serve", "--port", std::to_string(port)});
  // Nothing here reads the server's stdout, so it is discarded; the startup messages are read from
  // stderr.
  cmd.out = rt::Stdio::Null;
  auto child = rt::Child::spawn(cmd);
  ASSERT_TRUE(child.has_value());
  // The listening line comes once the socket is bound, then where the token is.
  std::string err;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A single read may return part of a line, so the loop collects text until two newlines have
  // arrived. The short poll lets the deadline be checked while the server is silent, and a read of
  // zero or less means the pipe has ended or failed. Whichever way the loop ends, incomplete text
  // fails the exact comparison below.
  while (std::count(err.begin(), err.end(), '\n') < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{child->stderr_pipe().get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(p.fd, buf, sizeof buf);
    if (n <= 0) break;
    err.append(buf, n);
  }
  const fs::path token_file = home_.path() / ".vesk" / "serve" / ("token-" + std::to_string(port));
  EXPECT_EQ(err, "vesk serve listening on http://127.0.0.1:" + std::to_string(port) +
                     "  (POST /rpc, GET /events)\nvesk serve token in " + token_file.string() +
                     "  (send it as Authorization: Bearer <token>)\n");
  std::string token = testkit::read_file(token_file);
  // This has to stop the test on an empty token, because pop_back on an empty string is undefined.
  // The character dropped next is the one that ends the file, which must not get into the header.
  ASSERT_FALSE(token.empty());
  token.pop_back();

  // Posts a ping with the right token and returns the body, a newline and the HTTP status, such as
  // a pong followed by 200. As the token is correct in each call, a 403 below comes from the extra
  // header. A Host header passed in extra takes the place of the one curl would send.
  auto curl = [&](std::vector<std::string> extra) {
    rt::Command c;
    c.argv = {"curl",
              "-s",
              "-w",
              "\n%{http_code}",
              "-X",
              "POST",
              "http://127.0.0.1:" + std::to_string(port) + "/rpc",
              "-H",
              "Content-Type: application/json",
              "-d",
              R"({"id":"a","method":"ping"})",
              "-H",
              "Authorization: Bearer " + token};
    c.argv.insert(c.argv.end(), extra.begin(), extra.end());
    c.timeout = std::chrono::seconds(20);
    auto r = rt::run(c);
    EXPECT_TRUE(r.has_value());
    return r ? r->out : std::string();
  };
  EXPECT_EQ(curl({}), "{\"id\":\"a\",\"result\":\"pong\"}\n200");
  EXPECT_THAT(curl({"-H", "Host: attacker.example"}), ::testing::EndsWith("\n403"));
  EXPECT_THAT(curl({"-H", "Origin: http://attacker.example"}), ::testing::EndsWith("\n403"));
  // Origins as long as the allowed one, so that their bytes are compared, not only sizes.
  const std::string here = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_THAT(curl({"-H", "Origin: " + here}), ::testing::EndsWith("\n200"));
  EXPECT_THAT(curl({"-H", "Origin: http://127.0.0.2:" + std::to_string(port)}),
              ::testing::EndsWith("\n403"));
  EXPECT_THAT(curl({"-H", "Host: localhost:" + std::to_string(port)}),
              ::testing::EndsWith("\n200"));

  // The first server must still be running here, since it is its hold on the port that makes the
  // second one fail. Hence the kill comes last.
  const Outcome second = vesk({"serve", "--port", std::to_string(port)});
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.err, StartsWith("error: "));
  EXPECT_THAT(second.err, HasSubstr("Address already in use"));
  child->kill_and_reap();
}

TEST_F(Periphery, ContextThroughEachEngine) {
  // The expected output holds full paths, so the project path is resolved first in case the
  // temporary directory is reached through a link.
  const fs::path repo = fs::canonical(project_.path());
  rt::Command git;
  // No template: its sample hooks would be hits of the engines that search .git.
  git.argv = {"git", "init", "-q", "--template=", repo.string()};
  ASSERT_TRUE(rt::run(git).has_value());
  testkit::write_file(repo / ".gitignore", "*.log\n");
  testkit::write_file(repo / "parse.cpp", "// a PARSER lives here\n");
  // This file matches the query too but is ignored through .gitignore. The expected text names
  // just parse.cpp, so an engine that let ignored files through would fail. That hit also shows
  // that one word of the query is enough and that case does not matter.
  testkit::write_file(repo / "trace.log", "parser error\n");
  const std::string want = "Fast context results for: Parser Error\n\n" +
                           (repo / "parse.cpp").string() + ":1  // a PARSER lives here\n";
  testkit::TempDir bins;
  int n = 0;
  // PATH is cut down to one directory of links, giving three rounds: rg, grep and git; then grep
  // and git; then no program at all. The output must be the same each time. Each round has a
  // directory of its own so that links from an earlier one are not found, and a failure prints 3,
  // 2 or 0 to tell which round it was.
  for (std::vector<const char*> programs :
       {std::vector<const char*>{"rg", "grep", "git"}, {"grep", "git"}, {}}) {
    const fs::path bin = bins.path() / std::to_string(n++);
    fs::create_directories(bin);
    for (const char* p : programs) fs::create_symlink(fs::path("/usr/bin") / p, bin / p);
    const Outcome r = vesk({"--context", "Parser Error"}, {{"PATH", bin.string()}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want) << programs.size();
  }
}

TEST_F(Periphery, RunAuto) {
  testkit::ScriptedPeer peer(testkit::Reply::sse(testkit::anthropic_sse::text_round("done x")));
  const EnvList env = {{"ANTHROPIC_API_KEY", "k"}, {"ANTHROPIC_BASE_URL", peer.url("")}};
  const Outcome r = vesk({"-p", "anthropic", "-m", "m", "run", "--auto", "do x"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  // The first and last lines frame the run: both carry the same run_id, and that id also names the
  // record file under .vesk/runs. The record's path is known at the end, so it is null in the
  // status line.
  const json status = json::parse(lines.front());
  const json result = json::parse(lines.back());
  EXPECT_EQ(status["type"], "status");
  EXPECT_EQ(status["status"], "run --auto: starting");
  EXPECT_TRUE(status["tombstone"].is_null());
  // The turn's own event lines sit between the two (the autonomous truth guard may answer
  // for the model, so only their frame is fixed here).
  EXPECT_EQ(lines[lines.size() - 2], R"({"type":"done"})");
  EXPECT_THAT(r.out, HasSubstr(R"("type":"text"})"));
  EXPECT_EQ(result["type"], "result");
  EXPECT_EQ(result["status"], "ok");
  EXPECT_EQ(result["run_id"], status["run_id"]);
  const std::string record = result["tombstone"];
  EXPECT_EQ(fs::path(record),
            home_.path() / ".vesk" / "runs" / (status["run_id"].get<std::string>() + ".toml"));
  // Python's own TOML parser reads the record, which checks that it is valid TOML and not merely
  // the expected text. Printing the sorted keys makes an extra or a missing key fail as well.
  rt::Command py;
  py.argv = {"/usr/bin/python3", "-c",
             "import sys, tomllib; d = tomllib.load(open(sys.argv[1], 'rb')); "
             "print(sorted(d), d['status'], d['exit_code'], d['task'])",
             record};
  auto toml = rt::run(py);
  ASSERT_TRUE(toml.has_value());
  EXPECT_EQ(toml->out, "['epoch_secs', 'exit_code', 'run_id', 'status', 'task'] ok 0 do x\n")
      << toml->err;

  // Neither a prompt nor any stdin text: the command fails before it prints an event line, so
  // stdout stays empty. The next run differs just in its piped text, which is then taken as the
  // task.
  const Outcome none = vesk({"-p", "anthropic", "-m", "m", "run", "--auto"}, env, "");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "error: no task: pass --task FILE, a prompt, or pipe stdin\n");

  const Outcome piped = vesk({"-p", "anthropic", "-m", "m", "run", "--auto"}, env, "piped task\n");
  EXPECT_EQ(piped.status, 0) << piped.err;

  // The same peer now refuses the request, so env still points to it. A failed run must still end
  // with a result line and leave a record, and the exit status of 1 has to agree with the one
  // stored there.
  peer.set_reply(testkit::Reply::whole(400, R"({"type":"error","error":{"message":"bad"}})"));
  const Outcome failing = vesk({"-p", "anthropic", "-m", "m", "run", "--auto", "do y"}, env);
  EXPECT_EQ(failing.status, 1);
  const json last = json::parse(lines_of(failing.out).back());
  EXPECT_EQ(last["status"], "error");
  EXPECT_THAT(testkit::read_file(last["tombstone"].get<std::string>()),
              HasSubstr("status = \"error\"\nexit_code = 1\n"));
  EXPECT_THAT(failing.err, StartsWith("error: "));
}

// One peer answers and the other returns a 500. The failure is shown in that model's own block
// with zero token counts, while the other answer is still printed and the command ends with 0. The
// space after the comma in the model list is dropped. Names are padded to a common width: 14
// characters plus 7 spaces and 17 plus 4 both put "in:" after 21.
TEST_F(Periphery, Arena) {
  testkit::ScriptedPeer messages(
      testkit::Reply::sse(testkit::anthropic_sse::text_round("Answer one")));
  testkit::ScriptedPeer ollama(testkit::Reply::whole(500, R"({"error":"boom"})"));
  const EnvList env = {{"ANTHROPIC_API_KEY", "k"},
                       {"ANTHROPIC_BASE_URL", messages.url("")},
                       {"OLLAMA_HOST", ollama.url("")}};
  const Outcome r = vesk({"--arena", "anthropic/m1, ollama-cloud/m2", "--prompt", "hi"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("ARENA  RESULTS"));
  EXPECT_THAT(r.out, HasSubstr("║ anthropic / m1       in:"));
  EXPECT_THAT(r.out, HasSubstr("║   Answer one\n"));
  EXPECT_THAT(r.out, HasSubstr("║ ollama-cloud / m2    in:   0 out:   0"));
  EXPECT_THAT(r.out, HasSubstr("║   ERROR: "));

  // The missing prompt is what gets reported, even though neither name has a provider part.
  const Outcome bare = vesk({"--arena", "a,b"});
  EXPECT_EQ(bare.status, 1);
  EXPECT_EQ(bare.err, "error: --arena requires --prompt\n");
}

TEST_F(Periphery, ThinSubcommands) {
  // An unknown remote subcommand is explained on stderr, yet the exit status is 0.
  const Outcome restart = vesk({"remote", "restart"});
  EXPECT_EQ(restart.status, 0);
  EXPECT_EQ(restart.out, "");
  EXPECT_EQ(restart.err, "Unknown remote subcommand 'restart'. Use: start | stop | status\n");
  EXPECT_EQ(vesk({"remote"}).out, "Vesk Remote is not available in this build.\n");

  // A fake development build that reports what it was given and fails with 3.
  testkit::TempDir bin;
  testkit::write_file(bin.path() / "vesk-dev", "#!/bin/sh\necho \"dev:$VESK_DEV:$*\"\nexit 3\n");
  fs::permissions(bin.path() / "vesk-dev", fs::perms::owner_all);
  const std::string path = bin.path().string() + ":/usr/bin:/bin";
  // The script's output shows that vesk sets VESK_DEV to 1 itself, as the fixture cleared it, and
  // passes the arguments on unchanged. The script's exit status 3 becomes that of vesk.
  const Outcome dev = vesk({"dev", "a", "--b"}, {{"PATH", path}});
  EXPECT_EQ(dev.status, 3);
  EXPECT_EQ(dev.out, "dev:1:a --b\n");
  const Outcome no_dev = vesk({"dev"}, {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(no_dev.status, 1);
  EXPECT_EQ(no_dev.err,
            "error: failed to execute vesk-dev: No such file or directory (os error 2)\n"
            "Hint: build it first with './build.command dev'\n");

  const Outcome usage = vesk({"export"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_EQ(usage.err, "error: Usage: vesk export --pdf [session-id] [--out file.pdf]\n");
  // This has to run before the session is saved below, while the home has none.
  EXPECT_EQ(vesk({"export", "--pdf"}).err, "error: no saved sessions to export\n");
  EXPECT_EQ(vesk({"export", "--pdf", "s-1"}).err, "error: session 's-1' not found\n");

  // With a saved session the newest is exported, by default to "<id>.pdf" here.
  session::Session saved = session::Session::create(project_.path());
  saved.push_user("hello");
  (void)session::save_to_dir(saved, home_.path() / ".vesk" / "sessions");
  const Outcome exported = vesk({"export", "--pdf"});
  EXPECT_EQ(exported.err, "");
  // The escaped bytes are the UTF-8 form of a right arrow.
  EXPECT_THAT(exported.out,
              StartsWith("exported " + saved.id() + " \xe2\x86\x92 " + saved.id() + ".pdf ("));
  EXPECT_THAT(exported.out, HasSubstr(" bytes, reasoning: summary)\n"));
  EXPECT_TRUE(fs::exists(project_.path() / (saved.id() + ".pdf")));
  // The sub directory does not exist yet, so the export has to create it. The relative path is
  // taken from the project directory, where the command runs.
  EXPECT_EQ(vesk({"export", "--pdf", saved.id(), "--out", "sub/x.pdf"}).status, 0);
  EXPECT_TRUE(fs::exists(project_.path() / "sub" / "x.pdf"));

  EXPECT_EQ(vesk({"catalog"}).err, "");  // probes, prints the first-run text
  const Outcome cat = vesk({"catalog", "list"});
  EXPECT_EQ(cat.err, "error: unknown catalog subcommand 'list' — try: probe, rescan-roots\n");
  EXPECT_EQ(vesk({"re", "zap"}).err,
            "error: unknown `vesk re` subcommand 'zap'. Use: addr | info | funcscan | locate | "
            "save | new\n");
  EXPECT_EQ(vesk({"re"}).err, "error: usage: vesk re info <bin>\n");
}

}  // namespace
}  // namespace vesk::app

namespace vesk::app {
namespace {

// Adds an environment in which the model folders vesk finds depend on what a test creates in its
// home.
class CatalogCommand : public Periphery {
 protected:
  // These variables can point to model caches outside the test's home. They are cleared so that
  // such folders do not turn up as extra roots and upset the exact counts and texts below.
  EnvList env() const {
    return {{"PATH", "/usr/bin:/bin"},       {"HF_HUB_CACHE", std::nullopt},
            {"HF_HOME", std::nullopt},       {"OLLAMA_MODELS", std::nullopt},
            {"XDG_DATA_HOME", std::nullopt}, {"USER", std::nullopt}};
  }
  fs::path roots() const { return home_.path() / ".vesk" / "model-roots.toml"; }
};

TEST_F(CatalogCommand, ProbePrintsTheFirstRunTextAndRescanMergesNewFolders) {
  fs::create_directories(home_.path() / ".ollama" / "models");
  testkit::LocalServerPortsLock lock;
  const Outcome first = vesk({"catalog", "rescan-roots"}, env());
  EXPECT_EQ(first.status, 0) << first.err;
  // The expected beginning is exactly 60 characters long, so a change to the text needs the length
  // changed with it.
  EXPECT_EQ(testkit::read_file(roots()).substr(0, 60),
            "# Where vesk looks for models. Edit here or in vesk's model ");
  // This folder appears after the roots file was written, so the next rescan has to merge it in: 1
  // added, 2 in total with the Ollama one. Running it again must add 0, which shows that known
  // roots are not entered twice.
  fs::create_directories(home_.path() / ".cache" / "huggingface" / "hub" / "models--a--b");
  const Outcome added = vesk({"catalog", "rescan-roots"}, env());
  EXPECT_EQ(added.out, "rescan-roots: added 1 root(s), 2 total — catalog now shows 2 model(s)\n")
      << added.err;
  const Outcome again = vesk({"catalog", "rescan-roots"}, env());
  EXPECT_THAT(again.out, StartsWith("rescan-roots: added 0 root(s), 2 total"));

  // The header's brackets are not closed, so the file cannot be parsed. The rescan must fail and
  // leave the bytes as they are, or a user's hand-edited file would be lost over a typing slip.
  const std::string malformed = "[[roots]\n";
  testkit::write_file(roots(), malformed);
  const Outcome bad = vesk({"catalog", "rescan-roots"}, env());
  EXPECT_NE(bad.status, 0);
  EXPECT_THAT(bad.err, StartsWith("error: "));
  EXPECT_EQ(testkit::read_file(roots()), malformed);
}

TEST_F(CatalogCommand, ProbeOutputIsWhatAFirstRunWrites) {
  fs::create_directories(home_.path() / ".ollama" / "models");
  const Outcome probe = vesk({"catalog", "probe"}, env());
  EXPECT_EQ(probe.status, 0) << probe.err;
  // The test accepts a probe that writes no roots file. If there is one, it must match the printed
  // text byte for byte.
  if (fs::exists(roots())) {
    EXPECT_EQ(testkit::read_file(roots()), probe.out);
  }
  // Just the Ollama folder exists in this home, so it is the one root listed, with the home
  // directory shortened to a tilde.
  EXPECT_EQ(probe.out,
            "# Auto-probed on first run — edit freely; re-run `vesk catalog rescan-roots` to add "
            "new dirs.\n# Paths may use `~`. Set `enabled = false` to mute a root without "
            "deleting it.\n\nraziduvo_root = \"~/.vesk-raziduvo\"\n\n[[roots]]\npath  = "
            "\"~/.ollama/models\"\nlabel = \"Ollama\"\ndepth = 2\n");
}

}  // namespace
}  // namespace vesk::app
