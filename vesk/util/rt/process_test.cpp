// The process runner: time-outs and aborts that leave no process of the group, output caps,
// streams, environment, program look-up, inherited state, reaping.
#include "vesk/util/rt/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "testkit/temp_home.h"
#include "vesk/util/rt/runtime.h"

namespace vesk::rt {
namespace {

using namespace std::chrono_literals;

bool group_gone(pid_t pgid) { return kill(-pgid, 0) == -1 && errno == ESRCH; }

Command sh(std::string script) { return Command{.argv = {"/bin/sh", "-c", std::move(script)}}; }

TEST(RtProcess, TimeoutKillsTheWholeGroup) {
  Command c = sh("sleep 30 & sleep 30");
  c.timeout = 200ms;
  const auto t0 = Clock::now();
  auto r = run(c);
  const auto took = Clock::now() - t0;
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->timed_out);
  EXPECT_FALSE(r->aborted);
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_GE(took, 200ms);
  // Killed members are reaped here, not left for init to collect at its leisure.
  EXPECT_LT(took, 1s);
  EXPECT_TRUE(group_gone(r->pid)) << "a process of group " << r->pid << " is left";
}

TEST(RtProcess, AbortKillsTheWholeGroupPromptly) {
  auto task = spawn([](std::stop_token st) { return run(sh("sleep 30 & sleep 30; echo no"), st); });
  std::this_thread::sleep_for(100ms);
  const auto t0 = Clock::now();
  task.abort();
  ASSERT_TRUE(task.wait_for(5s));
  EXPECT_LT(Clock::now() - t0, 1s);
  // The run itself ended because of the abort; its output shows the group's fate.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto r = run(sh("sleep 30 & sleep 30"), stop.get_token());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->aborted);
  EXPECT_TRUE(group_gone(r->pid));
}

TEST(RtProcess, OutputOverTheCapIsCutWithBoundedMemory) {
  Command c{.argv = {"head", "-c", "50000000", "/dev/zero"}};
  c.output_cap = 64 * 1024;
  auto r = run(c);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out.size(), 64u * 1024);
  EXPECT_LT(r->out.capacity(), 1u << 20);
  EXPECT_TRUE(r->out_truncated);
  EXPECT_EQ(r->out_bytes, 50000000u);
  EXPECT_FALSE(r->err_truncated);
}

TEST(RtProcess, ExitStatusesAndTheirTexts) {
  struct Case {
    std::string script;
    std::optional<int> code, signal;
    std::string display;
  } cases[] = {
      {"exit 0", 0, std::nullopt, "exit status: 0"},
      {"exit 3", 3, std::nullopt, "exit status: 3"},
      {"kill -TERM $$", std::nullopt, SIGTERM, "signal: 15 (SIGTERM)"},
  };
  for (const auto& k : cases) {
    auto r = run(sh(k.script));
    ASSERT_TRUE(r) << k.script;
    EXPECT_EQ(r->status.code, k.code) << k.script;
    EXPECT_EQ(r->status.signal, k.signal) << k.script;
    EXPECT_EQ(r->status.display(), k.display);
    EXPECT_FALSE(r->timed_out);
  }
}

TEST(RtProcess, InputAndBothOutputsFlowTogether) {
  // Larger than any pipe buffer both ways, so writing and reading must interleave.
  std::string input(1 << 20, 'x');
  for (std::size_t i = 0; i < input.size(); i += 97) input[i] = '\n';
  Command c = sh("cat; echo tail >&2");
  c.in = Stdio::Pipe;
  c.input = input;
  auto r = run(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, input);
  EXPECT_EQ(r->err, "tail\n");
}

TEST(RtProcess, ArgvIsNeverGivenToAShell) {
  auto r = run(Command{.argv = {"echo", "$HOME", "*", "a;b", "`id`"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "$HOME * a;b `id`\n");
}

TEST(RtProcess, EnvironmentAndWorkingDirectory) {
  testkit::TempDir dir;
  setenv("RT_TEST_REMOVED", "present", 1);
  Command c = sh("echo \"$RT_TEST_SET|${RT_TEST_REMOVED-unset}\"; pwd");
  c.env = {{"RT_TEST_SET", "one"}, {"RT_TEST_SET", "two"}, {"RT_TEST_REMOVED", std::nullopt}};
  c.cwd = dir.path();
  auto r = run(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "two|unset\n" + std::filesystem::canonical(dir.path()).string() + "\n");

  c = sh("echo \"${HOME-none}\"");
  c.clear_env = true;
  EXPECT_EQ(run(c)->out, "none\n");
  unsetenv("RT_TEST_REMOVED");
}

TEST(RtProcess, ProgramIsFoundOnTheChildsPath) {
  testkit::TempDir dir;
  const auto tool = dir.path() / "rt-probe-tool";
  testkit::write_file(tool, "#!/bin/sh\necho found\n");
  chmod(tool.c_str(), 0755);
  Command c{.argv = {"rt-probe-tool"}};
  c.env = {{"PATH", dir.path().string() + ":/usr/bin:/bin"}};
  auto r = run(c);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->out, "found\n");

  for (std::vector<std::string> argv :
       {std::vector<std::string>{"rt-no-such-program"},
        std::vector<std::string>{"/nonexistent/prog"}, std::vector<std::string>{}}) {
    auto missing = run(Command{.argv = argv});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), Error::Kind::Io);
  }
}

TEST(RtProcess, ChildDoesNotInheritIgnoredSigpipeOrStrayDescriptors) {
  ignore_sigpipe();
  int fds_made[2];
  ASSERT_EQ(pipe(fds_made), 0);  // deliberately without close-on-exec
  // Numbers well above what ls itself opens.
  const int leaked[2] = {fcntl(fds_made[0], F_DUPFD, 200), fcntl(fds_made[1], F_DUPFD, 200)};
  close(fds_made[0]);
  close(fds_made[1]);
  auto r = run(sh("grep SigIgn /proc/self/status; ls /proc/self/fd"));
  ASSERT_TRUE(r);
  const auto pos = r->out.find("SigIgn:");
  ASSERT_NE(pos, std::string::npos);
  const unsigned long long ignored = std::stoull(r->out.substr(pos + 7), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r->out;
  const std::string fds = r->out.substr(r->out.find('\n') + 1);
  EXPECT_EQ(fds.find("\n" + std::to_string(leaked[0]) + "\n"), std::string::npos) << fds;
  EXPECT_EQ(fds.find("\n" + std::to_string(leaked[1]) + "\n"), std::string::npos) << fds;
  close(leaked[0]);
  close(leaked[1]);

  // A writer into a closed pipe dies of SIGPIPE quietly instead of complaining about EPIPE.
  auto p = run(sh("yes | head -c 1 >/dev/null; echo ok"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->out, "ok\n");
  EXPECT_EQ(p->err, "");
}

// A command that leaves a background process holding its output ends when the command does
// (plus a short grace), not when the background process lets go of the pipe.
TEST(RtProcess, BackgroundLeftoversDoNotHoldTheRunAndAreReapedLater) {
  const auto t0 = Clock::now();
  auto r = run(sh("sleep 5 & echo $!"));
  ASSERT_TRUE(r);
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_TRUE(r->status.success());
  const pid_t left = std::stoi(r->out);
  ASSERT_EQ(kill(left, 0), 0);
  kill(left, SIGKILL);
  // It was adopted by us; a later run reaps it, so no zombie lingers.
  bool reaped = false;
  for (int i = 0; i < 200 && !reaped; ++i) {
    std::this_thread::sleep_for(10ms);
    (void)run(Command{.argv = {"true"}});
    reaped = kill(left, 0) == -1 && errno == ESRCH;
  }
  EXPECT_TRUE(reaped);
}

TEST(RtProcess, DroppedChildTakesItsGroupWithIt) {
  pid_t pgid;
  Clock::time_point t0;
  {
    auto c = Child::spawn(sh("sleep 30 & sleep 30"));
    ASSERT_TRUE(c);
    pgid = c->pgid();
    EXPECT_EQ(getpgid(c->pid()), c->pid());
    auto w = c->wait_for(50ms);
    ASSERT_TRUE(w);
    EXPECT_FALSE(*w);
    t0 = Clock::now();
  }
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_TRUE(group_gone(pgid));
}

// A run that must end with the program and starts on another thread just as the program
// exits leaves nothing behind, wherever the exit meets it: before its spawn, during it, or
// after its group is known.
TEST(RtProcess, ARunStartingAsTheProgramExitsLeavesNoChild) {
  for (int delay_us : {0, 200, 1000, 3000}) {
    const std::string marker = "sleep 97." + std::to_string(1000 + delay_us);
    const pid_t p = fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
      std::thread([&] { (void)run(shell_command("/bin/sh", "exec " + marker, "/")); }).detach();
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
      std::exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(p, &status, 0), p);
    auto left = [&] {
      auto r = run(Command{.argv = {"pgrep", "-f", "^" + marker + "$"}});
      return r && r->status.success();
    };
    bool gone = false;
    for (int i = 0; i < 50 && !(gone = !left()); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(gone) << marker << " outlived the program";
    (void)run(Command{.argv = {"pkill", "-f", "^" + marker + "$"}});
  }
}

// A noted group whose number now belongs to someone else's process (the group emptied and the
// number was taken again) is left alone when the program ends.
TEST(RtProcess, TheExitSignalsNoGroupThatIsNotOurs) {
  auto stranger = Child::spawn(Command{.argv = {"sleep", "30"}, .new_session = true});
  ASSERT_TRUE(stranger);
  const pid_t p = fork();
  ASSERT_GE(p, 0);
  if (p == 0) {
    // To the forked program the sleep is a sibling's, not a child of its own.
    const bool ours = owns_group(stranger->pgid());
    (void)note_exit_group(stranger->pgid());
    std::exit(ours ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(p, &status, 0), p);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(owns_group(stranger->pgid()));
  auto w = stranger->wait_for(300ms);
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w) << "the exit of another program ended the sleep";
}

TEST(RtProcess, ChildWaitEndsOnStopAndReportsExit) {
  auto c = Child::spawn(Command{.argv = {"sleep", "30"}});
  ASSERT_TRUE(c);
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(30ms);
    stop.request_stop();
  });
  const auto t0 = Clock::now();
  auto w = c->wait_for(30s, stop.get_token());
  ASSERT_TRUE(w);
  EXPECT_FALSE(*w);
  EXPECT_LT(Clock::now() - t0, 2s);
  c->kill_group(SIGTERM);
  auto st = c->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGTERM);
}

TEST(RtProcess, DetachedChildGetsItsOwnSessionAndIsReaped) {
  auto pid = spawn_detached(Command{.argv = {"sleep", "0.2"}});
  ASSERT_TRUE(pid);
  EXPECT_EQ(getsid(*pid), *pid);
  // Reaped in the background the moment it ends: no zombie answers the liveness probe.
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    std::this_thread::sleep_for(10ms);
    gone = kill(*pid, 0) == -1 && errno == ESRCH;
  }
  EXPECT_TRUE(gone);
}

// How the agent runs shell commands: a session of its own without a terminal, its input from
// /dev/null, SIGTERM before SIGKILL, the tail of long output, and an interrupt flag that is
// read but left raised.
TEST(RtProcess, ShellChildrenGetTheirOwnSessionAndAGracefulEnd) {
  Command c = shell_command("bash", "echo $$ $(ps -o sid= -p $$) && tty; cat", ".");
  auto r = run(c);
  ASSERT_TRUE(r);
  std::istringstream words(r->out);
  pid_t pid = 0, sid = 0;
  words >> pid >> sid;
  EXPECT_EQ(pid, sid) << r->out;
  EXPECT_NE(r->out.find("not a tty"), std::string::npos) << r->out;

  c = shell_command("bash", "trap 'echo ended-by-term; exit 7' TERM; sleep 30 & wait", ".");
  c.timeout = 300ms;
  r = run(c);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->out, "ended-by-term\n");
  EXPECT_EQ(r->status.code, 7);

  c = shell_command("bash", "seq 1 100000", ".");
  c.keep_tail = true;
  c.output_cap = 12;
  r = run(c);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "9999\n100000\n");
  EXPECT_TRUE(r->out_truncated);

  std::atomic<bool> flag{false};
  c = shell_command("bash", "sleep 30", ".");
  c.interrupt = &flag;
  std::jthread raise([&] {
    std::this_thread::sleep_for(100ms);
    flag = true;
  });
  const auto t0 = Clock::now();
  r = run(c);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->interrupted);
  EXPECT_TRUE(flag.load());
  EXPECT_LT(Clock::now() - t0, 2s);
}

TEST(RtProcess, WithheldVariablesAndTheStartingEnvironment) {
  EXPECT_EQ(initial_env("QETA_NEVER_SET_AT_START"), std::nullopt);
  if (const char* path = std::getenv("PATH")) {
    EXPECT_EQ(initial_env("PATH"), path);
  }
  ::setenv("QETA_WITHHELD_X", "1", 1);
  withhold_from_shells({"QETA_WITHHELD_X", "QETA_WITHHELD_X"});
  const auto withheld = withheld_from_shells();
  EXPECT_EQ(std::count(withheld.begin(), withheld.end(), std::string("QETA_WITHHELD_X")), 1);
  auto r = run(shell_command("bash", "echo \"[${QETA_WITHHELD_X-unset}]\"", "."));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "[unset]\n");
  ::unsetenv("QETA_WITHHELD_X");
}

}  // namespace
}  // namespace vesk::rt
