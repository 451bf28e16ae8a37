// Background agents end to end: the built program spawns, messages, interrupts and stops real
// detached workers that talk to a scripted loopback model, and Python's TOML reader checks the
// files they leave.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "testkit/anthropic_sse.h"
#include "testkit/ports.h"
#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/util/rt/process.h"

namespace vesk::app {
namespace {
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

struct Outcome {
  int status = -1;
  std::string out, err;
};

const char* const kProviderVars[] = {"ANTHROPIC_API_KEY",  "ANTHROPIC_AUTH_TOKEN",
                                     "ANTHROPIC_BASE_URL", "ANTHROPIC_MODEL",
                                     "OLLAMA_HOST",        "OPENAI_API_KEY",
                                     "OPENROUTER_API_KEY", "VESK_PROVIDER",
                                     "VESK_MODEL",         "VESK_DEV"};

// Workers start a whole program each: a minute, not the kit's default, on a loaded machine.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
  return testkit::eventually(cond, limit);
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Live processes running `vesk agent worker <id>`.
int count_workers(const std::string& id) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string cmd = testkit::read_proc(it->path() / "cmdline");
    if (cmd.find(std::string("\0agent\0worker\0", 14) + id + '\0') == std::string::npos) continue;
    const std::string stat = testkit::read_proc(it->path() / "stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z') ++n;
  }
  return n;
}

class AgentPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_.set_reply(
        testkit::Reply::sse(testkit::anthropic_sse::text_round("My final answer: done.")));
  }
  void TearDown() override {
    // No worker of this test outlives it.
    for (const auto& id : ids_) {
      run({"agent", "stop", id});
    }
  }

  fs::path root() const { return home_.path() / "agents"; }
  fs::path dir(const std::string& id) const { return root() / id; }

  std::vector<std::pair<std::string, std::optional<std::string>>> env() const {
    std::vector<std::pair<std::string, std::optional<std::string>>> e;
    for (const char* v : kProviderVars) e.emplace_back(v, std::nullopt);
    e.emplace_back("HOME", home_.path().string());
    e.emplace_back("VESK_AGENTS_ROOT", root().string());
    e.emplace_back("ANTHROPIC_API_KEY", "k");
    e.emplace_back("ANTHROPIC_BASE_URL", peer_.url(""));
    return e;
  }

  rt::Command command(std::vector<std::string> args) const {
    rt::Command cmd;
    cmd.argv = {(fs::path(QETA_BINARY_DIR) / "vesk").string()};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.cwd = project_.path();
    cmd.env = env();
    cmd.timeout = 60s;
    return cmd;
  }

  Outcome run(std::vector<std::string> args) const {
    auto r = rt::run(command(std::move(args)));
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    return {r->status.code.value_or(-1), r->out, r->err};
  }

  std::string spawn(const std::string& label, const std::string& prompt) {
    const Outcome r =
        run({"agent", "spawn", "-p", "anthropic", "--label", label, "--prompt", prompt});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, MatchesRegex("agent-[0-9]+-0\n"));
    std::string id = r.out.substr(0, r.out.find('\n'));
    ids_.push_back(id);
    return id;
  }

  // The meta as Python's TOML reader sees it, as JSON (with the keys in file order).
  nlohmann::json toml(const fs::path& path) const {
    rt::Command py;
    py.argv = {"/usr/bin/python3", "-c",
               "import json,sys,tomllib\n"
               "d=tomllib.load(open(sys.argv[1],'rb'))\n"
               "print(json.dumps({'keys':list(d.keys()),'doc':d}))\n",
               path.string()};
    auto r = rt::run(py);
    if (!r || !r->status.success()) {
      ADD_FAILURE() << "tomllib: " << (r ? r->err : std::string("no python"));
      return {};
    }
    return nlohmann::json::parse(r->out);
  }

  bool idle(const std::string& id, std::size_t requests) const {
    const std::string meta = read(dir(id) / "meta.toml");
    return peer_.requests().size() >= requests &&
           meta.find("state = \"done\"") != std::string::npos &&
           meta.find("waiting_for = \"inbox\"") != std::string::npos;
  }

  std::vector<std::string> user_texts(const std::string& id) const {
    std::vector<std::string> texts;
    const auto doc = toml(dir(id) / "session.toml");
    for (const auto& m : doc["doc"]["messages"]) {
      if (m["role"] != "user") continue;
      for (const auto& b : m["content"]) {
        if (b["type"] == "text") texts.push_back(b["text"]);
      }
    }
    return texts;
  }

  std::optional<pid_t> meta_pid(const std::string& id) const {
    const auto doc = toml(dir(id) / "meta.toml");
    if (!doc["doc"].contains("pid")) return std::nullopt;
    return doc["doc"]["pid"].get<pid_t>();
  }

  testkit::LocalServerPortsLock ports_lock_;
  testkit::TempDir home_{"vesk-agent-home"};
  testkit::TempDir project_{"vesk-agent-project"};
  testkit::ScriptedPeer peer_;
  std::vector<std::string> ids_;
};

TEST_F(AgentPeer, SpawnTurnFollowupResumeAndStop) {
  const std::string id = spawn("l", "do x");
  ASSERT_TRUE(eventually([&] { return idle(id, 1); })) << read(dir(id) / "meta.toml");
  const auto meta = toml(dir(id) / "meta.toml");
  EXPECT_EQ(meta["keys"],
            (nlohmann::json{"id", "label", "state", "waiting_for", "provider", "model", "pid"}));
  EXPECT_EQ(meta["doc"]["state"], "done");
  EXPECT_EQ(meta["doc"]["provider"], "anthropic");
  const pid_t worker = meta["doc"]["pid"];
  EXPECT_EQ(::kill(worker, 0), 0);
  // Detached: null streams, a session of its own, nothing else of its spawner's.
  const fs::path proc = "/proc/" + std::to_string(worker);
  for (const char* fd : {"0", "1", "2"}) {
    EXPECT_EQ(fs::read_symlink(proc / "fd" / fd), "/dev/null") << fd;
  }
  const std::string stat = read(proc / "stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, ppid, pgrp, session;
  fields >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(session, std::to_string(worker));
  // Its only pipes are its own, both ends held: none is one end of a spawner's pipe.
  std::map<std::string, int> pipe_ends;
  for (const auto& entry : fs::directory_iterator(proc / "fd")) {
    const auto target = fs::read_symlink(entry.path()).string();
    if (target.starts_with("pipe:")) ++pipe_ends[target];
  }
  for (const auto& [pipe, ends] : pipe_ends) EXPECT_EQ(ends, 2) << pipe;
  EXPECT_EQ(read(dir(id) / "events.jsonl"), "turn:start\nturn:done\n");
  EXPECT_EQ(user_texts(id), (std::vector<std::string>{"do x"}));

  Outcome listed = run({"agent", "list"});
  EXPECT_EQ(listed.out, id + "\tdone\tinbox\tl\t" + std::to_string(worker) + "\t" +
                            meta["doc"]["model"].get<std::string>() + "\n");

  // A follow-up to the idle worker: the next turn, in the same conversation.
  Outcome sent = run({"agent", "send", id, "and", "then", "y"});
  EXPECT_EQ(sent.out, "delivered: followup (turn-boundary)\n") << sent.err;
  ASSERT_TRUE(eventually([&] { return idle(id, 2); }));
  EXPECT_EQ(user_texts(id), (std::vector<std::string>{"do x", "and then y"}));
  EXPECT_EQ(meta_pid(id), worker);

  // The worker is killed: the next message starts a new one.
  ::kill(worker, SIGKILL);
  ASSERT_TRUE(eventually([&] { return count_workers(id) == 0; }));
  sent = run({"agent", "send", id, "z"});
  EXPECT_EQ(sent.out, "delivered: resume (new worker)\n") << sent.err;
  ASSERT_TRUE(eventually([&] { return idle(id, 3); }));
  const auto second = meta_pid(id);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, worker);
  EXPECT_EQ(user_texts(id), (std::vector<std::string>{"do x", "and then y", "z"}));

  Outcome stopped = run({"agent", "stop", id});
  EXPECT_EQ(stopped.out, "agent stop: " + id + " stopped (session kept)\n") << stopped.err;
  EXPECT_EQ(count_workers(id), 0);
  const auto after = toml(dir(id) / "meta.toml");
  EXPECT_EQ(after["doc"]["state"], "stopped");
  EXPECT_FALSE(after["doc"].contains("pid"));
  EXPECT_FALSE(after["doc"].contains("waiting_for"));
  sent = run({"agent", "send", id, "again"});
  EXPECT_EQ(sent.status, 1);
  EXPECT_EQ(sent.err, "error: agent " + id + " is stopped; spawn a new agent\n");
}

TEST_F(AgentPeer, TwentySendsRightAfterSpawnShareOneWorker) {
  const std::string id = spawn("many", "first");
  std::vector<rt::Child> senders;
  for (int i = 0; i < 20; ++i) {
    rt::Command cmd = command({"agent", "send", id, "m" + std::to_string(i)});
    auto child = rt::Child::spawn(cmd);
    ASSERT_TRUE(child.has_value());
    senders.push_back(std::move(*child));
  }
  int most = 0;
  for (auto& c : senders) {
    most = std::max(most, count_workers(id));
    auto status = c.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->success());
  }
  ASSERT_TRUE(eventually([&] {
    most = std::max(most, count_workers(id));
    return idle(id, 21) && read(dir(id) / "inbox.jsonl").empty();
  }));
  EXPECT_LE(most, 1);
  EXPECT_EQ(count_workers(id), 1);
  const auto texts = user_texts(id);
  ASSERT_EQ(texts.size(), 21u);
  EXPECT_EQ(texts.front(), "first");
}

TEST_F(AgentPeer, InterruptCutsTheStalledTurn) {
  testkit::Reply stalled =
      testkit::Reply::sse(testkit::anthropic_sse::text_round("My final answer: slow."));
  stalled.held = true;
  peer_.push_reply(stalled);
  const std::string id = spawn("i", "long job");
  ASSERT_TRUE(peer_.wait_for_requests(1, 60s));
  ASSERT_TRUE(eventually([&] { return read(dir(id) / "events.jsonl") == "turn:start\n"; }));
  // A follow-up queued during the turn waits behind the interrupt.
  Outcome r = run({"agent", "send", id, "queued-later"});
  EXPECT_EQ(r.out, "delivered: followup (turn-boundary)\n") << r.err;
  const auto cut_at = std::chrono::steady_clock::now();
  r = run({"agent", "interrupt", id, "stop", "that"});
  EXPECT_EQ(r.out, "delivered: interrupt (immediate)\n") << r.err;
  ASSERT_TRUE(eventually(
      [&] { return read(dir(id) / "events.jsonl").find("turn:abort ") != std::string::npos; }));
  EXPECT_LT(std::chrono::steady_clock::now() - cut_at, 5s);  // generous on a loaded machine
  ASSERT_TRUE(eventually([&] { return idle(id, 3) && read(dir(id) / "inbox.jsonl").empty(); }));
  const std::string second = peer_.requests()[1].body;
  EXPECT_NE(second.find("stop that"), std::string::npos);
  EXPECT_EQ(second.find("queued-later"), std::string::npos);
  EXPECT_EQ(user_texts(id), (std::vector<std::string>{"long job", "stop that", "queued-later"}));

  // Idle now: nothing to interrupt, and the inbox stays as it was.
  const std::string inbox = read(dir(id) / "inbox.jsonl");
  r = run({"agent", "interrupt", id, "again"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: agent " + id + " is not running (use send to resume)\n");
  EXPECT_EQ(read(dir(id) / "inbox.jsonl"), inbox);
}

TEST_F(AgentPeer, FailedTurnAndStoppedMetaEndTheWorker) {
  // A provider that cannot be built fails the turn; with nothing queued the worker ends.
  Outcome r = run({"agent", "spawn", "-p", "nosuch", "--prompt", "x"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string bad = r.out.substr(0, r.out.find('\n'));
  ids_.push_back(bad);
  ASSERT_TRUE(eventually([&] {
    return read(dir(bad) / "meta.toml").find("state = \"done\"") != std::string::npos &&
           count_workers(bad) == 0;
  }));
  const std::string events = read(dir(bad) / "events.jsonl");
  EXPECT_EQ(events.rfind("turn:start\nturn:abort ", 0), 0u) << events;
  EXPECT_FALSE(toml(dir(bad) / "meta.toml")["doc"].contains("waiting_for"));
  // The worker's own log of the agent holds the turn marker.
  EXPECT_THAT(read(home_.path() / ".vesk" / "logs" / (bad + ".jsonl")),
              HasSubstr("turn: user message"));

  // An idle agent whose meta is set to stopped: its worker leaves and drops the pid.
  const std::string id = spawn("s", "y");
  ASSERT_TRUE(eventually([&] { return idle(id, 1); }));
  std::string meta = read(dir(id) / "meta.toml");
  meta.replace(meta.find("\"done\""), 6, "\"stopped\"");
  testkit::write_file(dir(id) / "meta.toml", meta);
  ASSERT_TRUE(eventually([&] { return count_workers(id) == 0; }, 10s));
  const auto after = toml(dir(id) / "meta.toml");
  EXPECT_EQ(after["doc"]["state"], "stopped");
  EXPECT_FALSE(after["doc"].contains("pid"));
}

// Through a real terminal: a worker spawned from a tmux session that is then killed still
// finishes its turn, and `attach` follows the event lines until Ctrl+C.
TEST_F(AgentPeer, TerminalClosedUnderTheWorkerAndAttach) {
  if (!testkit::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
  std::string script = "cd " + testkit::shell_quote(project_.path().string());
  for (const auto& [name, value] : env()) {
    if (value) script += " && export " + name + "=" + testkit::shell_quote(*value);
  }
  script += " && exec " + testkit::shell_quote((fs::path(QETA_BINARY_DIR) / "vesk").string()) +
            " \"$@\"\n";
  testkit::write_file(home_.path() / "a", script);
  testkit::Reply held = testkit::Reply::sse(testkit::anthropic_sse::text_round("My final answer."));
  held.held = true;
  peer_.push_reply(held);

  std::string id;
  {
    testkit::TmuxServer tmux(home_.path(), "vesk-agent");
    ASSERT_TRUE(tmux.start("PS1='$ ' /bin/sh", 100, 20));
    tmux.run("send-keys -t t -l " +
             testkit::shell_quote("sh ~/a agent spawn -p anthropic --prompt hold > ~/id") +
             " \\; send-keys -t t Enter");
    ASSERT_TRUE(peer_.wait_for_requests(1, 60s));
    id = read(home_.path() / "id");
    id = id.substr(0, id.find('\n'));
    ASSERT_FALSE(id.empty());
    ids_.push_back(id);
    tmux.run("kill-session -t t");
  }
  peer_.release_held();
  ASSERT_TRUE(eventually([&] { return idle(id, 1); }));
  EXPECT_EQ(count_workers(id), 1);

  testkit::TmuxServer tmux(home_.path(), "vesk-attach");
  ASSERT_TRUE(tmux.start("PS1='$ ' /bin/sh", 100, 20));
  tmux.run("send-keys -t t -l " + testkit::shell_quote("sh ~/a agent attach " + id) +
           " \\; send-keys -t t Enter");
  auto screen = [&] { return tmux.run("capture-pane -p -t t"); };
  ASSERT_TRUE(eventually([&] { return screen().find("turn:done") != std::string::npos; }))
      << screen();
  {
    std::ofstream events(dir(id) / "events.jsonl", std::ios::app);
    events << "\n   \nlater-line\n";
  }
  ASSERT_TRUE(eventually([&] { return screen().find("later-line") != std::string::npos; }))
      << screen();
  EXPECT_NE(screen().find("turn:start\nturn:done\nlater-line\n"), std::string::npos) << screen();
  tmux.run("send-keys -t t C-c");
  ASSERT_TRUE(eventually([&] {
    const std::string s = screen();
    const auto at = s.find("later-line");
    return at != std::string::npos && s.find("\n$", at) != std::string::npos;
  })) << screen();
}

TEST_F(AgentPeer, StopNeverSignalsARecordedPidAlone) {
  rt::Command sleeper;
  sleeper.argv = {"sleep", "60"};
  auto child = rt::Child::spawn(sleeper);
  ASSERT_TRUE(child.has_value());
  testkit::write_file(
      dir("agent-7-0") / "meta.toml",
      "id = \"agent-7-0\"\nstate = \"running\"\npid = " + std::to_string(child->pid()) + "\n");
  Outcome r = run({"agent", "stop", "agent-7-0"});
  EXPECT_EQ(r.out, "agent stop: agent-7-0 stopped (session kept)\n") << r.err;
  EXPECT_EQ(::kill(child->pid(), 0), 0);
  EXPECT_EQ(read(dir("agent-7-0") / "meta.toml"),
            "id = \"agent-7-0\"\nlabel = \"\"\nstate = \"stopped\"\nprovider = \"\"\nmodel = "
            "\"\"\n");
  child->kill_and_reap();
}

}  // namespace
}  // namespace vesk::app
