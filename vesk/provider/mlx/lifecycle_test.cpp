// The server lifecycle against a stand-in `mlx-tarvo-server` on a temporary PATH: a detached
// start (own session, null streams, no inherited descriptors), the port and /health polls,
// reuse of a running server, the time-outs and error texts, and the last process's exit.
#include "vesk/provider/mlx/lifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "testkit/ports.h"
#include "testkit/scripted_peer.h"
#include "testkit/temp_home.h"
#include "vesk/provider/mlx/backend.h"
#include "vesk/provider/mlx/fake_local_stack.h"
#include "vesk/provider/mlx/probes.h"
#include "vesk/provider/mlx/registry.h"
#include "vesk/util/rt/process.h"

namespace vesk::provider::mlx::lifecycle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets or unsets one environment variable for a scope and puts the earlier state back at the end.
// "Unset" is kept apart from "empty" by the optional.
class Env {
 public:
  Env(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, since `setenv` may invalidate the pointer
    // `getenv` returned.
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~Env() { set(old_); }
  // May be called again in mid-test; the destructor still restores the value found at
  // construction, not the last one set.
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object, as the string literals used
  // here do.
  const char* name_;
  std::optional<std::string> old_;
};


// Records how it was started, then answers /health ("loading" for a moment, then "ready") and
// /v1/models on 127.0.0.1 at --port; with FAKE_NO_LISTEN it never opens the port.
constexpr const char* kFakeServer = R"(#!/usr/bin/python3
import http.server, json, os, sys, time
if sys.argv[1:] == ["--version"]:
    print("mlx-tarvo-server 0.0-test"); sys.exit(3)
rec = os.environ["FAKE_SERVER_RECORD"]
fds = sorted(int(f) for f in os.listdir("/proc/self/fd"))
with open(rec, "a") as f:
    f.write(json.dumps({"argv": sys.argv[1:], "pid": os.getpid(), "sid": os.getsid(0),
                        "pgid": os.getpgid(0), "ctx": os.environ.get("QETA_MAX_CONTEXT"),
                        "fds": fds, "streams": [os.readlink("/proc/self/fd/%d" % i) for i in range(3)]}) + "\n")
if os.environ.get("FAKE_NO_LISTEN"):
    time.sleep(600); sys.exit(0)
args = sys.argv[1:]
port = int(args[args.index("--port") + 1]); model = args[args.index("--model") + 1]
start = time.time()
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/health":
            body = {"status": "ready" if time.time() - start > 0.3 else "loading"}
        elif self.path == "/v1/models":
            body = {"data": [{"id": model}]}
        else:
            self.send_response(404); self.end_headers(); return
        data = json.dumps(body).encode()
        self.send_response(200); self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data))); self.end_headers(); self.wfile.write(data)
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.1", port), H).serve_forever()
)";

// Gives one entry per start of the fake server. A file that does not exist yields an empty list,
// which the tests read as "nothing was started".
std::vector<nlohmann::json> read_records(const fs::path& p) {
  std::vector<nlohmann::json> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
  return out;
}

// Puts the fake server first on PATH and points the settings at a free port, so `ensure_running`
// takes its real path through start, polls and registration. The members are built in declaration
// order: `bin_` and `port_` must come before the variables made from them.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::write_file(bin_.path() / "mlx-tarvo-server", kFakeServer);
    fs::permissions(bin_.path() / "mlx-tarvo-server", fs::perms::owner_all);
    // A record left by an earlier test would add its pids and flags to this one's.
    fs::remove(registry::paths::state_path());
  }
  void TearDown() override {
    // The servers run detached and would outlive the test, so they are killed by the pid each one
    // wrote down. The record is still there, because the members are destroyed only after
    // `TearDown`.
    for (const auto& r : read_records(record_)) ::kill(r["pid"].get<int>(), SIGKILL);
    fs::remove(registry::paths::state_path());
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  testkit::TempDir bin_{"mlx-bin"};
  fs::path record_ = bin_.path() / "record.jsonl";
  int port_ = testkit::free_port();
  // The old PATH stays behind the temporary directory, because the tests also run `ps` and
  // `sleep`.
  Env path_{"PATH", bin_.path().string() + ":" + std::getenv("PATH")};
  Env rec_{"FAKE_SERVER_RECORD", record_.string()};
  // Naming the backend and, below, the model keeps `resolve_settings` from probing or discovering
  // anything on the machine running the test.
  Env backend_{"VESK_MLX_BACKEND", "mlx_tarvo"};
  Env host_{"VESK_MLX_HOST", "127.0.0.1"};
  Env port_var_{"VESK_MLX_PORT", std::to_string(port_)};
  Env model_{"VESK_MLX_MODEL", "tiny"};
  Env autostart_{"VESK_MLX_AUTOSTART", "1"};
  Env max_tokens_{"VESK_MLX_MAX_TOKENS", std::nullopt};
  // Cleared so that a value from the outer environment cannot keep the fake server from listening.
  Env no_listen_{"FAKE_NO_LISTEN", std::nullopt};
  // Polls quickly but leaves room for a slow interpreter start. `notice_after` keeps its default
  // of one second.
  ScopedWaits waits_{Waits{50ms, 10s, 10s}};
};

TEST_F(Lifecycle, StartsDetachedPollsHealthAndReusesTheServer) {
  auto r = ensure_running();
  ASSERT_TRUE(r) << r.error().display();
  auto records = read_records(record_);
  // The script exits before recording when its only argument is `--version`, so the single record
  // stands for a single real start.
  ASSERT_EQ(records.size(), 1u);
  const auto& rec = records[0];
  EXPECT_EQ(rec["argv"], nlohmann::json({"--model", "tiny", "--port", std::to_string(port_)}));
  EXPECT_EQ(rec["ctx"], "16384");
  // Its own session and group, standard streams on /dev/null, nothing else inherited.
  const int pid = rec["pid"];
  EXPECT_EQ(rec["sid"], pid);
  EXPECT_EQ(rec["pgid"], pid);
  EXPECT_NE(rec["sid"].get<int>(), ::getsid(0));
  EXPECT_EQ(rec["streams"], nlohmann::json({"/dev/null", "/dev/null", "/dev/null"}));
  // Descriptors 0 to 2 are the standard streams, and 3 is the one the script itself opens to list
  // the directory. A higher number would have come from the parent.
  for (int fd : rec["fds"]) EXPECT_LE(fd, 3) << "descriptor " << fd << " leaked into the server";
  rt::Command ps;
  // Asks the system from outside as well, while the server still runs, instead of relying only on
  // what the script wrote at its start.
  ps.argv = {"ps", "-o", "sid=,pgid=", "-p", std::to_string(pid)};
  auto out = rt::run(ps);
  ASSERT_TRUE(out);
  std::istringstream cols(out->out);
  int sid = 0, pgid = 0;
  cols >> sid >> pgid;
  EXPECT_EQ(sid, pid);
  EXPECT_EQ(pgid, pid);

  auto state = registry::snapshot();
  EXPECT_EQ(state.backend, "mlx_tarvo");
  EXPECT_EQ(state.model, "tiny");
  EXPECT_TRUE(state.vesk_started_server);
  // It answered "loading" at first, so this process waited for the model it brought up.
  EXPECT_TRUE(state.vesk_loaded_model);
  EXPECT_THAT(state.pids, ElementsAre(::getpid()));

  // A running server is found by its port and never started again.
  ASSERT_TRUE(ensure_running());
  EXPECT_EQ(read_records(record_).size(), 1u);
  auto st = status();
  EXPECT_TRUE(st.up);
  // The fake lists the name it was given with `--model`, so this also shows that the setting
  // reached the server.
  EXPECT_THAT(st.loaded, ElementsAre("tiny"));
}

// A second agent process, run by the test below: it shares the first one's home.
TEST(LifecycleHelper, SecondAgent) {
  // In an ordinary run of the whole binary the variable is unset and the test skips itself.
  const char* home = std::getenv("LIFECYCLE_HELPER_HOME");
  if (home == nullptr) GTEST_SKIP() << "run as the second agent of SecondAgentReusesTheServer";
  // With the first agent's home as its own, this process reads and writes the same registry
  // record.
  Env h("HOME", std::string(home));
  ASSERT_TRUE(ensure_running());
  // The parent test reads these lines back, so their wording must match the words it looks for.
  for (int pid : registry::snapshot().pids) std::printf("pid %d\n", pid);
  std::printf("self %d\n", ::getpid());
}

TEST_F(Lifecycle, SecondAgentReusesTheServer) {
  ASSERT_TRUE(ensure_running());
  rt::Command second;
  // Runs this same test binary again, limited to the helper, to get a second agent with a pid of
  // its own.
  second.argv = {"/proc/self/exe", "--gtest_filter=LifecycleHelper.SecondAgent"};
  second.env = {{"LIFECYCLE_HELPER_HOME", std::string(std::getenv("HOME"))}};
  second.timeout = 60s;
  auto out = rt::run(second);
  ASSERT_TRUE(out);
  // The helper's failed assertions show up as a failing exit status, and its output is then
  // printed here.
  ASSERT_TRUE(out->status.success()) << out->out << out->err;
  std::istringstream lines(out->out);
  std::vector<int> registered;
  int self = 0;
  std::string word;
  // The helper's lines are mixed with the test framework's own output, so words are skipped until
  // "pid" or "self" is followed by a number. "self" is printed last and ends the loop.
  while (lines >> word) {
    int v = 0;
    if (word == "pid" && lines >> v) registered.push_back(v);
    if (word == "self" && lines >> self) break;
  }
  // Both agents in the record, one server started.
  EXPECT_THAT(registered, ElementsAre(::getpid(), self));
  EXPECT_EQ(read_records(record_).size(), 1u);
  // The second agent found the server up and registered with "not started by me". The flag set by
  // the first must survive that, or the last one out would not stop the server.
  EXPECT_TRUE(registry::snapshot().vesk_started_server);
}

TEST_F(Lifecycle, PortThatNeverOpensTimesOutAndLeavesTheServerRunning) {
  no_listen_.set("1");
  // Replaces the fixture's waits until the end of the test and then hands them back. 400ms allows
  // several 50ms polls without holding up the run.
  ScopedWaits short_waits(Waits{50ms, 400ms, 400ms});
  auto r = ensure_running();
  ASSERT_FALSE(r);
  // The "60s" is fixed text in the message and does not follow the shortened wait.
  EXPECT_EQ(r.error().display(),
            "provider error: mlx_tarvo server did not come up at " + url() + " within 60s.");
  auto records = read_records(record_);
  ASSERT_EQ(records.size(), 1u);
  // Signal 0 delivers nothing and only checks that the process exists: a timed-out start does not
  // kill the server.
  EXPECT_EQ(::kill(records[0]["pid"].get<int>(), 0), 0);
  // `ensure_running` returned before it reached the registration, so no record was written.
  EXPECT_FALSE(registry::probe::exists());
}

TEST_F(Lifecycle, AutostartOffStartsNothing) {
  autostart_.set("0");
  auto r = ensure_running();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "provider error: mlx_tarvo server is not running at " + url() +
                                     " and autostart is disabled. Start it with `/server start` "
                                     "or set VESK_MLX_AUTOSTART=1.");
  // The error comes before any attempt to start, so the fake never ran.
  EXPECT_TRUE(read_records(record_).empty());
}

TEST_F(Lifecycle, MissingServerProgram) {
  // Replaces the whole PATH, so neither the fake nor a real server can be found. The fixture still
  // restores the PATH from before the test.
  path_.set(std::string("/nonexistent-dir"));
  auto r = ensure_running();
  ASSERT_FALSE(r);
  // The backend's own start error comes through `ensure_running` unchanged, without any wait for
  // the port.
  EXPECT_EQ(r.error().display(),
            "provider error: MLX backend unavailable: `mlx-tarvo-server` is not on PATH.\nInstall "
            "it (requires Apple Silicon) and retry, or set `mlx.backend: mlx_lm`/`lmstudio` (via "
            "`/server backend`) to use another local server.");
}

TEST_F(Lifecycle, LastProcessOutLeavesOthersAlone) {
  ASSERT_TRUE(ensure_running());
  // Another agent process still uses the server.
  rt::Command sleeper;
  sleeper.argv = {"sleep", "30"};
  // Any living process will do as the other agent, since the record holds only its pid.
  auto other = rt::Child::spawn(sleeper);
  ASSERT_TRUE(other);
  registry::State s = registry::snapshot();
  s.pids.push_back(other->pid());
  // Saved under the store's lock, as the record is shared between processes.
  registry::store::with_lock([&] { registry::store::save(s); });
  // Auto-stop is on, so what keeps the server alive in the first `on_exit` is the remaining pid
  // and not the setting.
  Env stop("VESK_MLX_AUTO_STOP", "1");
  on_exit();
  auto left = registry::snapshot();
  // Only this process's own pid was taken out.
  EXPECT_THAT(left.pids, ElementsAre(other->pid()));
  EXPECT_TRUE(left.vesk_started_server);
  // Reaping matters: a killed child that nobody has waited for still has its pid and could pass
  // for a live agent.
  other->kill_and_reap();
  on_exit();  // finds the other process gone: the record goes
  EXPECT_FALSE(registry::probe::exists());
}

// The real server, when a build of it is named: started detached, its port comes up and its
// /health answers; without loadable weights its model never becomes ready.
TEST(RealServer, StartsDetachedAndAnswersItsPort) {
  const char* dir = std::getenv("QETA_REAL_SERVER_DIR");
  if (dir == nullptr) GTEST_SKIP() << "QETA_REAL_SERVER_DIR names no server build";
  const int port = testkit::free_port();
  Env path("PATH", std::string(dir) + ":" + std::getenv("PATH"));
  Env backend("VESK_MLX_BACKEND", "mlx_tarvo");
  Env host("VESK_MLX_HOST", "127.0.0.1");
  Env port_var("VESK_MLX_PORT", std::to_string(port));
  Env model("VESK_MLX_MODEL", "/nonexistent/weights");
  Env autostart("VESK_MLX_AUTOSTART", "1");
  // Gives the port up to 20s but the model only 2s, because the weights do not exist and the
  // second wait is bound to run out.
  ScopedWaits w(Waits{100ms, 20s, 2s});
  auto r = ensure_running();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "provider error: model `/nonexistent/weights` did not become ready at "
            "http://127.0.0.1:" +
                std::to_string(port) + " within 180s.");
  MlxSettings s = MlxSettings::resolve();
  // The load failed but the server stays up, so its port and its /health can still be checked.
  EXPECT_TRUE(backend::is_server_up(s));
  EXPECT_TRUE(backend::endpoint_json(s, "health").has_value());
  rt::Command ps;
  // Linux cuts the process name `ps -C` compares to 15 characters, so "mlx-tarvo-server" has to be
  // asked for as "mlx-tarvo-serve".
  ps.argv = {"ps", "-o", "pid=,sid=,pgid=,args=", "-C", "mlx-tarvo-serve"};
  auto out = rt::run(ps);
  ASSERT_TRUE(out);
  std::istringstream lines(out->out);
  std::string line;
  bool seen = false;
  while (std::getline(lines, line)) {
    // Other servers may be running on the machine; the port in the arguments picks out the one
    // this test started.
    if (line.find("--port " + std::to_string(port)) == std::string::npos) continue;
    std::istringstream cols(line);
    int pid = 0, sid = 0, pgid = 0;
    cols >> pid >> sid >> pgid;
    EXPECT_EQ(sid, pid);
    EXPECT_EQ(pgid, pid);
    ::kill(pid, SIGKILL);
    seen = true;
  }
  // Without this the test would pass when no line matched and nothing had been compared.
  EXPECT_TRUE(seen) << out->out;
}

TEST(ResolveSettings, NoModelAnywhere) {
  // With no model and no stack set, the fake answers that nothing is there, whatever the machine
  // really has installed.
  FakeLocalStack fake;
  ScopedLocalStack scope(fake);
  Env model("VESK_MLX_MODEL", std::nullopt);
  // The backend is fixed, so the missing model is the only thing that can fail here.
  Env backend("VESK_MLX_BACKEND", "mlx_tarvo");
  auto r = ensure_running_::resolve_settings();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().display(),
              StartsWith("provider error: No local model found on this machine. Install weights "
                         "first, then retry:\n• List what is already on disk: `vesk train "
                         "models`\n"));
  EXPECT_THAT(r.error().display(), HasSubstr("\nNothing is hardcoded — the app only uses models it "
                                             "can actually see."));
}

TEST(ResolveSettings, DetectedRuntimeIsPinned) {
  FakeLocalStack fake;
  fake.model = "found-model";
  ScopedLocalStack scope(fake);
  // `resolve_settings` writes to all four variables. Holding them in `Env` objects also undoes
  // those writes when the test ends.
  Env model("VESK_MLX_MODEL", std::nullopt);
  Env backend("VESK_MLX_BACKEND", "auto");
  Env port("VESK_MLX_PORT", std::nullopt);
  Env autostart("VESK_MLX_AUTOSTART", std::nullopt);
  // The model is pinned before the probe fails, so the second call below finds it in the
  // environment and has no need to discover it again.
  auto none = ensure_running_::resolve_settings();
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().display(),
              StartsWith("provider error: vesk's local engine is not installed or not running."));

  // An Ollama found by detection keeps the kind `Auto` with its port, and may not be started.
  fake.stack = DetectedStack{"auto", "ollama", 11434, false};
  auto r = ensure_running_::resolve_settings();
  ASSERT_TRUE(r);
  // The runtime was reported under the name "auto", so the kind cannot tell it apart; the pinned
  // port is what leads to it.
  EXPECT_EQ(r->backend, config::BackendKind::Auto);
  EXPECT_EQ(r->port, 11434);
  EXPECT_EQ(r->model, "found-model");
  EXPECT_FALSE(r->autostart);
  EXPECT_STREQ(std::getenv("VESK_MLX_BACKEND"), "auto");
  EXPECT_STREQ(std::getenv("VESK_MLX_PORT"), "11434");
  EXPECT_STREQ(std::getenv("VESK_MLX_AUTOSTART"), "0");
}

TEST(HealthAnswer, OnlyTheServersOwnHealthObjectIsOurs) {
  struct Case {
    int status;
    const char* body;
    bool ours, ready;
  };
  // To count as ours an answer needs HTTP 200 and an object whose `status` is one of the server's
  // own words. "ok" is therefore refused, and so is a "ready" that comes with a 404.
  const Case cases[] = {
      {200, R"({"status":"ready","model":"m"})", true, true},
      {200, R"({"status":"loading"})", true, false},
      {200, R"({"status":"not-loaded","model":""})", true, false},
      {200, R"({"status":"ok"})", false, false},
      {200, R"({"ready":true})", false, false},
      {200, R"({"status":1})", false, false},
      {200, "[]", false, false},
      {200, "OK", false, false},
      {404, R"({"status":"ready"})", false, false},
      {500, "", false, false},
  };
  for (const Case& c : cases) {
    const backend::HealthAnswer a = backend::read_health_answer(c.status, c.body);
    // `answered` means only that an HTTP reply came back, so it holds even for the 500 with an
    // empty body.
    EXPECT_TRUE(a.answered) << c.body;
    EXPECT_EQ(a.ours, c.ours) << c.status << " " << c.body;
    EXPECT_EQ(a.ready, c.ready) << c.status << " " << c.body;
    EXPECT_EQ(a.http_status, c.status);
  }
}

TEST_F(Lifecycle, AnotherProgramOnThePortEndsTheWaitAtOnce) {
  struct Case {
    testkit::Reply reply;
    std::string why;
  };
  const Case cases[] = {
      {testkit::Reply::whole(404, "Not Found", "text/plain"), "/health answered HTTP 404"},
      {testkit::Reply::whole(200, R"({"status":"ok"})"),
       "/health answered without the local server's status"},
  };
  // The limits are far above the 10s allowed below, so sitting out either wait would fail the
  // test.
  ScopedWaits long_waits(Waits{50ms, 60s, 180s});
  for (const Case& c : cases) {
    // The peer already listens on its port, so the server counts as up and no start is tried. The
    // first readiness check then sees the foreign answer.
    testkit::ScriptedPeer other(c.reply);
    port_var_.set(std::to_string(other.port()));
    const auto start = std::chrono::steady_clock::now();
    auto r = ensure_running();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "provider error: another program holds 127.0.0.1:" + std::to_string(other.port()) +
                  " (" + c.why +
                  ", which the local server never does). Stop that program, or run the local "
                  "server on another port: set VESK_MLX_PORT (or `port` under [mlx] in "
                  "~/.vesk/config.toml).");
    // Nothing was started on a port someone else holds, and nobody was registered.
    EXPECT_TRUE(read_records(record_).empty());
    // A refused port must leave no registration, or a later exit could act on a server that is not
    // ours.
    EXPECT_FALSE(registry::probe::exists());
  }
}

TEST_F(Lifecycle, ALongWaitSaysWhatItWaitsForOnce) {
  // Our server still loading: the wait goes on, and says so once a moment has passed.
  testkit::ScriptedPeer loading(testkit::Reply::whole(200, R"({"status":"loading","model":""})"));
  port_var_.set(std::to_string(loading.port()));
  // The notice is due after 300ms of a 900ms wait. With 50ms polls about a dozen ticks follow that
  // moment, and still only one line may appear.
  ScopedWaits w(Waits{50ms, 1s, 900ms, 300ms});
  ::testing::internal::CaptureStderr();
  auto r = ensure_running();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().display(), HasSubstr("did not become ready at"));
  EXPECT_EQ(err,
            "waiting for the local server on 127.0.0.1:" + std::to_string(loading.port()) + " …\n");

  // A server that is ready at once is never announced.
  testkit::ScriptedPeer ready(testkit::Reply::whole(200, R"({"status":"ready","model":"tiny"})"));
  port_var_.set(std::to_string(ready.port()));
  ::testing::internal::CaptureStderr();
  // The first readiness check succeeds, so neither wait is entered and the notice never gets a
  // tick.
  EXPECT_TRUE(ensure_running());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(WaitUntil, FirstCheckIsImmediateAndTheLastComesAfterTheDeadline) {
  // Only the poll interval matters here, as `wait_until` takes its limit as an argument.
  ScopedWaits w(Waits{20ms, 0ms, 0ms});
  int calls = 0;
  // True on the first call, so the function returns without sleeping and the count stays at 1.
  EXPECT_FALSE(wait_until(1s, [&] { return ++calls == 1; }));
  EXPECT_EQ(calls, 1);
  calls = 0;
  // The count is never negative, so the condition never holds and the result is a time-out.
  EXPECT_TRUE(wait_until(60ms, [&] { return ++calls < 0; }));
  // A 60ms limit with 20ms polls usually gives about four checks, but a busy machine may
  // oversleep. Only the first check and the one after the deadline are certain.
  EXPECT_GE(calls, 2);
}

}  // namespace
}  // namespace vesk::provider::mlx::lifecycle
