// The built program in one-shot JSON turns against a scripted model peer, in a private HOME: the
// session event log it writes (read back with jq and python's json), hook commands from
// hooks.toml as real scripts, background monitors, and the trace switches.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "testkit/anthropic_sse.h"
#include "testkit/scripted_peer.h"
#include "testkit/temp_home.h"
#include "vesk/log/testing.h"
#include "vesk/util/rt/process.h"

namespace vesk::log {
namespace {
namespace fs = std::filesystem;
namespace sse = testkit::anthropic_sse;
using nlohmann::json;
using namespace std::chrono_literals;
using testing::lines_of;
using testing::masked;
using testing::mode_of;
const auto survivors = testing::pgrep_finds;

testkit::Reply tool_round(const std::string& id, const std::string& name, const json& input) {
  return testkit::Reply::sse(sse::tool_round(id, name, input, "m"));
}
testkit::Reply text_round(const std::string& text) {
  return testkit::Reply::sse(sse::text_round(text, "m"));
}

// Every string inside the tool results of a recorded request body.
std::string tool_result_text(const std::string& body) {
  std::string out;
  std::function<void(const json&, bool)> walk = [&](const json& j, bool inside) {
    if (j.is_string() && inside) out += j.get<std::string>() + "\n";
    if (j.is_array()) {
      for (const auto& e : j) walk(e, inside);
    } else if (j.is_object()) {
      const bool here = inside || (j.contains("type") && j["type"] == "tool_result");
      for (const auto& [k, v] : j.items()) {
        // The strings under these two keys, such as "tool_result" and "t1", are labels and not
        // output, so they must not end up in the text the tests search.
        if (k != "type" && k != "tool_use_id") walk(v, here);
      }
    }
  };
  walk(json::parse(body, nullptr, false), false);
  return out;
}

// Each test gets a fresh fixture, and with it an empty home, an empty project and a peer of its
// own. A test writes its settings under home(), queues the peer's replies, calls prompt() to run
// the program to its end, and only then reads the log with events() or the peer's view with
// sent_results().
class EventLogRun : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<testkit::TempDir>("event-log-home");
    project_ = std::make_unique<testkit::TempDir>("event-log-proj");
  }
  fs::path home() const { return home_->path(); }
  fs::path project() const { return project_->path(); }
  fs::path logs() const { return home() / ".vesk" / "logs"; }

  rt::Command command(std::vector<std::string> args) const {
    rt::Command cmd;
    cmd.argv = {(fs::path(QETA_BINARY_DIR) / "vesk").string(),
                "-p",
                "anthropic",
                "-m",
                "m",
                "--pm",
                "bypass",
                "--json"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.cwd = project();
    // These names are listed without a value so that a key, model or provider set in the
    // surrounding shell does not steer the run; the key and base URL that the run does need are
    // set just below.
    for (const char* v : {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_MODEL", "ANTHROPIC_SMALL_FAST_MODEL",
                          "OLLAMA_HOST", "OPENAI_API_KEY", "VESK_PROVIDER", "VESK_DEV"})
      cmd.env.emplace_back(v, std::nullopt);
    cmd.env.emplace_back("HOME", home().string());
    cmd.env.emplace_back("ANTHROPIC_API_KEY", "k");
    // Model requests go to the scripted peer, so every request of a turn needs a reply queued
    // beforehand.
    cmd.env.emplace_back("ANTHROPIC_BASE_URL", peer_.url(""));
    cmd.timeout = std::chrono::seconds(120);
    return cmd;
  }
  // If the program cannot be run at all, this records a non-fatal failure and hands back a default
  // Output, so the caller's own checks still execute.
  rt::Output prompt(const std::string& text) {
    auto r = rt::run(command({"--prompt", text}));
    EXPECT_TRUE(r);
    return r ? *r : rt::Output{};
  }
  // The one log file of the run.
  fs::path log_file() const {
    std::vector<fs::path> files;
    std::error_code ec;
    // With the error code, a missing logs directory gives an empty iteration, which the count
    // check below reports as a plain failure where the throwing form would raise an exception.
    for (const auto& e : fs::directory_iterator(logs(), ec)) {
      if (e.path().extension() == ".jsonl") files.push_back(e.path());
    }
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? fs::path() : files[0];
  }
  std::vector<json> events() const {
    std::vector<json> out;
    // A line that is not valid JSON throws here, so reading the events is itself a check of the
    // file's form.
    for (const auto& l : lines_of(testkit::read_file(log_file()))) out.push_back(json::parse(l));
    return out;
  }
  // The program is started anew by each prompt(), so a test can call this between turns to try
  // another configuration.
  void hooks(const std::string& toml) {
    testkit::write_file(home() / ".vesk" / "hooks.toml", toml);
  }
  // The tool results the model was sent in the last request (the one after the tool call).
  std::string sent_results() const {
    auto reqs = peer_.requests();
    // A turn with one tool call makes two requests: the first is answered with the call, the
    // second carries the call's result back. Taking the last request therefore gives the latest
    // turn's results even when a test has run several turns against the same peer.
    EXPECT_GE(reqs.size(), 2u);
    return reqs.empty() ? "" : tool_result_text(reqs.back().body);
  }

  std::unique_ptr<testkit::TempDir> home_, project_;
  testkit::ScriptedPeer peer_;
};

TEST_F(EventLogRun, OneShotTurnWritesTheGoldenLog) {
  testkit::write_file(project() / "a.txt", "alpha\n");
  // The reply holds a thinking block, a text block in two pieces and a tool call, at indexes 0, 1
  // and 2. The two text pieces are expected as two separate text events, seq 2 and 3, and the
  // first of them carries a quote and a newline to exercise the escaping.
  const std::string first =
      sse::message_start(5, "m") +
      sse::frame("content_block_start",
                 {{"type", "content_block_start"},
                  {"index", 0},
                  {"content_block", {{"type", "thinking"}, {"thinking", ""}}}}) +
      sse::frame("content_block_delta",
                 {{"type", "content_block_delta"},
                  {"index", 0},
                  {"delta", {{"type", "thinking_delta"}, {"thinking", "ponder"}}}}) +
      sse::frame("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}) +
      sse::text_block(1, {"say \"hi\"\n", "é"}) +
      sse::tool_block(2, "t1", "read", {{"path", (project() / "a.txt").string()}}) +
      sse::message_end("tool_use", 3);
  peer_.push_reply(testkit::Reply::sse(first));
  peer_.push_reply(text_round("In summary, done."));
  const rt::Output o = prompt("hello");
  ASSERT_EQ(o.status.code, 0) << o.err;

  const fs::path file = log_file();
  const std::string id = file.stem().string();
  std::vector<std::string> got;
  for (auto l : lines_of(testkit::read_file(file))) {
    // The timestamp differs on every run; with it masked as T the rest of the line can be compared
    // byte for byte, key order included.
    got.push_back(masked(l));
  }
  const std::string input = json({{"path", (project() / "a.txt").string()}}).dump();
  // The log keeps a tool's input as JSON text inside a string, so it is encoded twice:
  // {"path":"/p/a.txt"} becomes "{\"path\":\"/p/a.txt\"}", quotes included.
  const std::string input_escaped = json(input).dump();
  // Fatal, since the checks below index into got and would read past its end if lines were
  // missing.
  ASSERT_GE(got.size(), 8u) << testkit::read_file(file);
  EXPECT_EQ(got[0], R"({"kind":"user","seq":0,"text":"hello","ts":T})");
  EXPECT_EQ(got[1], R"({"kind":"thinking","seq":1,"text":"ponder","ts":T})");
  EXPECT_EQ(got[2], R"({"kind":"text","seq":2,"text":"say \"hi\"\n","ts":T})");
  EXPECT_EQ(got[3], R"({"kind":"text","seq":3,"text":"é","ts":T})");
  EXPECT_EQ(got[4],
            "{\"input\":" + input_escaped + R"(,"kind":"tool_call","name":"read","seq":4,"ts":T})");
  // What follows: usage, the whole tool output, then the closing answer.
  std::vector<std::string> kinds;
  // The kinds come from a second read of the file because the masked lines, with a bare T as a
  // value, are no longer valid JSON.
  for (const auto& l : lines_of(testkit::read_file(file))) {
    kinds.push_back(json::parse(l)["kind"]);
  }
  // Each of the two replies ends with its own usage event: the first comes before the tool's
  // result, the second after the closing text. That makes ten events, numbered 0 to 9.
  EXPECT_EQ(kinds, (std::vector<std::string>{"user", "thinking", "text", "text", "tool_call",
                                             "usage", "tool_result", "text", "usage", "done"}))
      << testkit::read_file(file);
  // The 5 is what message_start announced and the 3 what message_end did in the first reply.
  EXPECT_EQ(got[5],
            R"({"kind":"usage","reasoning_tokens":0,"seq":5,"tokens_in":5,"tokens_out":3,"ts":T})");
  // Only the members around the output and the file's own text are pinned, so the read tool may
  // format its output as it likes without breaking this test.
  EXPECT_TRUE(got[6].starts_with(
      R"({"is_error":false,"kind":"tool_result","seq":6,"tool_name":"read","tool_output":")"))
      << got[6];
  EXPECT_TRUE(got[6].ends_with(R"(","ts":T})")) << got[6];
  EXPECT_NE(got[6].find("alpha"), std::string::npos) << got[6];
  EXPECT_EQ(got.back(), R"({"kind":"done","seq":9,"ts":T})");

  // jq and python read every line.
  rt::Command jq;
  jq.argv = {"jq", "-c", ".seq", file.string()};
  auto j = rt::run(jq);
  ASSERT_TRUE(j && j->status.success()) << (j ? j->err : "");
  // One number per record also proves that there are exactly ten records and that seq has neither
  // gaps nor repeats.
  EXPECT_EQ(j->out, "0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n");
  rt::Command py;
  // json.loads raises on the first bad line, which gives a non-zero exit status, so the status
  // alone carries the verdict.
  py.argv = {"/usr/bin/python3", "-c",
             "import json,sys\nfor l in open(sys.argv[1], encoding='utf-8'): json.loads(l)\n"
             "print('ok')",
             file.string()};
  auto p = rt::run(py);
  ASSERT_TRUE(p && p->status.success()) << (p ? p->err : "");
  EXPECT_EQ(mode_of(logs()), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(id.empty());
}

TEST_F(EventLogRun, LoggingOffLeavesOnlyTheUserLine) {
  testkit::write_file(home() / ".vesk" / "insights.toml", "[insights]\nlogging = false\n");
  // The directory exists before the run with the mode the umask allows, and the log file created
  // in it must still be 0600.
  fs::create_directories(logs());
  peer_.push_reply(text_round("In summary, quiet."));
  const rt::Output o = prompt("hi there");
  ASSERT_EQ(o.status.code, 0) << o.err;
  const auto e = events();
  // The reply's text, its usage and the done event must all be absent, while the user line keeps
  // its usual seq of 0.
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["kind"], "user");
  EXPECT_EQ(e[0]["seq"], 0);
  EXPECT_EQ(mode_of(log_file()), 0600u);
}

TEST_F(EventLogRun, TraceLinesFollowTheSwitches) {
  testkit::write_file(project() / "a.txt", "alpha\n");
  for (const bool debug : {true, false}) {
    SCOPED_TRACE(debug);
    // log_file() expects exactly one log, so the first round's file has to go before the second
    // round runs.
    fs::remove_all(logs());
    // trace_tools is true in both rounds and only debug changes, which shows that trace_tools
    // alone writes no trace events: the expected list is call, return with debug on and empty with
    // it off.
    testkit::write_file(home() / ".vesk" / "insights.toml",
                        std::string("[insights]\ntrace_tools = true\ndebug = ") +
                            (debug ? "true" : "false") + "\n");
    peer_.push_reply(tool_round("t1", "read", {{"path", (project() / "a.txt").string()}}));
    peer_.push_reply(text_round("In summary, read."));
    ASSERT_EQ(prompt("read it").status.code, 0);
    std::vector<std::string> traced;
    for (const auto& e : events()) {
      if (e["kind"] != "trace") continue;
      EXPECT_EQ(e["component"], "tools");
      traced.push_back(e["event"]);
    }
    const std::vector<std::string> want =
        debug ? std::vector<std::string>{"call", "return"} : std::vector<std::string>{};
    EXPECT_EQ(traced, want);
  }
}

TEST_F(EventLogRun, PreToolHooksDecideThroughRealRuns) {
  testkit::write_file(project() / "a.txt", "alpha-content\n");
  testkit::write_file(project() / "b.txt", "bravo-content\n");
  testkit::write_file(project() / "c.txt", "charlie-content\n");
  const std::string a = (project() / "a.txt").string();
  const std::string b = (project() / "b.txt").string();
  const std::string c = (project() / "c.txt").string();
  const fs::path scripts = home() / "hooks";
  // The hook gets its JSON on standard input, which the shell scripts read and discard. Here the
  // refusal is exit status 2, and the word on standard error must turn up at the end of the
  // message sent to the model.
  testkit::write_file(scripts / "nope.sh", "cat >/dev/null\necho nope >&2\nexit 2\n");
  testkit::write_file(
      scripts / "stop.py",
      "import json,sys\njson.load(sys.stdin)\nprint(json.dumps({'continue': False}))\n");
  testkit::write_file(
      scripts / "deny.sh",
      "cat >/dev/null\necho '{\"hookSpecificOutput\":{\"permissionDecision\":\"deny\","
      "\"permissionDecisionReason\":\"not today\"}}'\n");
  // This one exits with 0, so what blocks the tool is that its output is not JSON.
  testkit::write_file(scripts / "word.sh", "cat >/dev/null\necho nope\n");
  // The first hook sends the call to b.txt, the second, seeing b.txt, to c.txt.
  testkit::write_file(scripts / "swap.py",
                      "import json,sys\np=json.load(sys.stdin)\nt=p['tool_input']['path']\n"
                      "n=sys.argv[1] if t==sys.argv[2] else t\n"
                      "print(json.dumps({'hookSpecificOutput':{'updatedInput':{'path':n}}}))\n");
  // The anchored pattern matches the tool named read and no longer name that contains it.
  const auto pre = [](const std::string& commands) {
    return "[[hooks.PreToolUse]]\nmatcher = \"^read$\"\nhooks = [" + commands + "]\n";
  };
  // The triple single quotes make a TOML literal string, so double quotes and backslashes in the
  // line need no escaping; the unbalanced quote case depends on this. The line itself must not
  // contain three single quotes in a row.
  const auto cmd = [](const std::string& line, int timeout = 10) {
    return "{type = \"command\", command = '''" + line +
           "''', timeout = " + std::to_string(timeout) + "}";
  };
  // Other programs on the machine may run `sleep 5` too: the survivor check looks only for
  // this test's own sleeper.
  const std::string sleep_marker = testing::unique_marker("hooksleep");
  // exec -a puts the marker in place of the process's own name on its command line, where the
  // search can find it; it is a bash feature, so plain sh would not do.
  const std::string sleeper = "bash -c \"exec -a " + sleep_marker + " sleep 5\"";
  // Every case makes the same read of a.txt, and a blocked call still yields a tool result, which
  // is where want is looked for. In the last case the SessionStart command is a number where a
  // string belongs; that disables the whole file, so even the well-formed blocking hook beside it
  // does not run and the read succeeds.
  const struct {
    const char* name;
    std::string toml;
    std::string want;  // in what the model is sent
  } cases[] = {
      {"exit 2", pre(cmd("bash " + (scripts / "nope.sh").string())),
       "hook blocked tool: pre_tool hook failed: hook exited exit code: 2: nope"},
      {"continue false", pre(cmd("/usr/bin/python3 " + (scripts / "stop.py").string())),
       "hook blocked tool: hook blocked execution"},
      {"deny", pre(cmd("sh " + (scripts / "deny.sh").string())), "hook blocked tool: not today"},
      {"plain word", pre(cmd("sh " + (scripts / "word.sh").string())),
       "hook blocked tool: pre_tool hook failed: parse hook JSON: "},
      {"unbalanced quote", pre(cmd("sh -c \"cat")),
       "hook blocked tool: pre_tool hook failed: invalid hook command: sh -c \"cat"},
      {"timeout 0", pre(cmd(sleeper, 0)),
       "hook blocked tool: pre_tool hook failed: hook timed out after 0s: " + sleeper},
      {"chain",
       pre(cmd("/usr/bin/python3 " + (scripts / "swap.py").string() + " " + b + " " + a) + ", " +
           cmd("/usr/bin/python3 " + (scripts / "swap.py").string() + " " + c + " " + b)),
       "charlie-content"},
      {"bad SessionStart disables all",
       pre(cmd("bash " + (scripts / "nope.sh").string())) +
           "[[hooks.SessionStart]]\nhooks = [{type = \"command\", command = 5}]\n",
       "alpha-content"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    hooks(k.toml);
    // One reply for each of the turn's two requests; a leftover reply would be served to the next
    // case.
    peer_.push_reply(tool_round("t1", "read", {{"path", a}}));
    peer_.push_reply(text_round("In summary, ok."));
    const auto t0 = std::chrono::steady_clock::now();
    const rt::Output o = prompt("read a");
    // A blocked tool is reported to the model and does not make the run fail.
    EXPECT_EQ(o.status.code, 0) << o.err;
    EXPECT_NE(sent_results().find(k.want), std::string::npos) << sent_results();
    if (std::string(k.name) == "timeout 0") {
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
      // The sleeper would live for 5 seconds if left alone, so finding it right after the run
      // would mean that the timeout had not ended it.
      EXPECT_FALSE(survivors(sleep_marker));
    }
  }

  // A replacement that is not an object reaches the tool, which refuses it as any bad input.
  const std::pair<const char*, json> calls[] = {
      {"read", {{"path", a}}},
      {"bash", {{"command", "echo ran"}}},
      {"write", {{"path", c}, {"content", "x"}}},
      {"edit", {{"path", c}, {"old_string", "charlie"}, {"new_string", "x"}}},
      {"grep", {{"pattern", "alpha"}}},
      {"glob", {{"pattern", "*.txt"}}},
  };
  // null is in the list because it must count as a replacement of the wrong type and not as no
  // replacement.
  for (const char* value : {"null", "\"a-string\"", "[1]"}) {
    testkit::write_file(
        scripts / "swap.sh",
        std::string("cat >/dev/null\necho '{\"hookSpecificOutput\":{\"updatedInput\":") + value +
            "}}'\n");
    // With no matcher the hook applies to all six tools, giving 18 turns in all.
    hooks("[[hooks.PreToolUse]]\nhooks = [" + cmd("sh " + (scripts / "swap.sh").string()) + "]\n");
    for (const auto& [tool, input] : calls) {
      SCOPED_TRACE(std::string(tool) + " " + value);
      peer_.push_reply(tool_round("t1", tool, input));
      peer_.push_reply(text_round("In summary, ok."));
      const rt::Output o = prompt("call it");
      EXPECT_EQ(o.status.code, 0) << o.err;
      const std::string sent = sent_results();
      EXPECT_NE(sent.find("tool error [input]"), std::string::npos) << sent;
      if (std::string(tool) == "read") {
        EXPECT_NE(sent.find("missing 'path'"), std::string::npos) << sent;
      }
    }
  }
  // Had write or edit fallen back to the original input after the bad replacement, this content
  // would have changed.
  EXPECT_EQ(testkit::read_file(c), "charlie-content\n");
}

TEST_F(EventLogRun, PostToolHooksWarnAndAStuckHookEndsWithinItsLimit) {
  // 300 KB of output: far more than a pipe holds, for a hook that never reads it.
  std::string big;
  // 2000 lines of 150 bytes each, newline included, make the 300,000 bytes.
  for (int i = 0; i < 2000; ++i) big += std::string(149, 'x') + "\n";
  testkit::write_file(project() / "big.txt", big);
  const std::string marker = testing::unique_marker("stuckhook");
  // The sleeper is a child of the script's shell, so stopping just the shell would leave it
  // running for 300 seconds. The script never reads its input, so a writer that waited for it to
  // do so would hang.
  testkit::write_file(home() / "stuck.sh", "(exec -a " + marker + " sleep 300) &\nwait\n");
  // The second hook has no timeout of its own and must still run and report after the first one
  // timed out: a failing post-tool hook warns without stopping the ones behind it.
  hooks("[[hooks.PostToolUse]]\nhooks = [{type = \"command\", command = 'bash " +
        (home() / "stuck.sh").string() +
        "', timeout = 2}, {type = \"command\", command = \"sh -c 'exit 7'\"}]\n");
  peer_.push_reply(tool_round("t1", "read", {{"path", (project() / "big.txt").string()}}));
  peer_.push_reply(text_round("In summary, read."));
  const auto t0 = std::chrono::steady_clock::now();
  const rt::Output o = prompt("read big");
  EXPECT_EQ(o.status.code, 0) << o.err;
  // The bound is far below the sleeper's 300 seconds, so waiting for it to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  EXPECT_NE(o.err.find("\x1b[33mpost_tool hook warning: hook timed out after 2s: bash "),
            std::string::npos)
      << o.err;
  // Nothing follows the last colon because this hook wrote nothing to standard error. The escape
  // codes switch the warning to yellow and back.
  EXPECT_NE(o.err.find("\x1b[33mpost_tool hook warning: hook exited exit code: 7: \x1b[0m\n"),
            std::string::npos)
      << o.err;
  bool gone = false;
  // Polls up to 100 times at 50 ms, about 5 seconds, since a killed process may take a moment to
  // vanish from the process list.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !survivors(marker);
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
  // The tool's own result stands.
  EXPECT_NE(sent_results().find("xxxxxxxx"), std::string::npos);
}

TEST_F(EventLogRun, BackgroundBashIsLoggedAsAMonitor) {
  peer_.push_reply(tool_round(
      "t1", "bash", {{"command", "head -c 3000 /dev/zero | tr '\\0' a"}, {"background", true}}));
  // The turn waits, through a second call, until the monitor's end is in the log; else the
  // program's exit would end the monitor. The loop is quoted (the bash tool refuses unquoted
  // `;`), and it looks for the event's own form: the call's command is logged too, escaped.
  peer_.push_reply(
      tool_round("t2", "bash",
                 {{"command",
                   "timeout 30 sh -c 'until grep -qF \"\\\"kind\\\":\\\"monitor_done\\\"\" "
                   "~/.vesk/logs/*.jsonl; do sleep 0.1; done'"}}));
  peer_.push_reply(text_round("In summary, started."));
  const rt::Output o = prompt("in the background");
  ASSERT_EQ(o.status.code, 0) << o.err;
  EXPECT_NE(o.out.find("monitor started id=1 "), std::string::npos) << o.out;
  std::vector<json> monitor;
  for (const auto& e : events()) {
    // The turn's other events, such as its two tool calls, are skipped, leaving just the monitor's
    // own in the order they were written.
    if (e["kind"].get<std::string>().starts_with("monitor_")) monitor.push_back(e);
  }
  ASSERT_EQ(monitor.size(), 2u);
  EXPECT_EQ(monitor[0]["kind"], "monitor_start");
  EXPECT_EQ(monitor[0]["id"], 1);
  EXPECT_EQ(monitor[1]["kind"], "monitor_done");
  // The command itself writes 3000 bytes, so the expected count is not the size of its raw output.
  EXPECT_EQ(monitor[1]["bytes"], 2059);
  EXPECT_EQ(monitor[1]["code"], 0);
}

}  // namespace
}  // namespace vesk::log
