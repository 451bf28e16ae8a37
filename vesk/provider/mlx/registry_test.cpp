// The shared-server registry: reading rules, the pruning of dead processes, the last one out,
// and two real processes racing on the same file.
#include "vesk/provider/mlx/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "testkit/temp_home.h"
#include "vesk/util/rt/process.h"

namespace vesk::provider::mlx::registry {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The id of a process that has ended and been reaped.
std::int32_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Each case in a HOME of its own, also when several run in one process.
class RegistryTest : public ::testing::Test {
 protected:
  testkit::TempHome home_;
};

void write_state(const std::string& text) {
  fs::create_directories(paths::vesk_dir());
  testkit::write_file(paths::state_path(), text);
}

TEST_F(RegistryTest, NoFileReadsAsDefaultAndCreatesOnlyTheLock) {
  EXPECT_EQ(snapshot(), State{});
  EXPECT_FALSE(probe::exists());
  EXPECT_TRUE(fs::exists(paths::lock_path()));
}

TEST_F(RegistryTest, UnreadableTextsReadAsTheDefaultRecord) {
  const char* texts[] = {
      "backend: [unclosed\n",
      "backend: a\nbackend: b\n",
      "backend: a\nextra: 1\nextra: 2\n",
      "pids: 12\n",
      "pids:\n- abc\n",
      "pids:\n- 99999999999\n",
      "vesk_started_server: yes\n",
      "backend: a\n---\nbackend: b\n",
      "- just\n- a list\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    write_state(text);
    EXPECT_EQ(store::load(), State{});
  }
}

TEST_F(RegistryTest, WrittenRecordReadsBackAndUnknownKeysAreDropped) {
  write_state("backend: lmstudio\nmodel: \"true\"\nsomething_else: 3\npids:\n- " +
              std::to_string(probe::own_pid()) + "\n");
  State s = store::load();
  EXPECT_EQ(s.backend, "lmstudio");
  EXPECT_EQ(s.model, "true");
  store::save(s);
  const std::string text = testkit::read_file(paths::state_path());
  EXPECT_EQ(text.find("something_else"), std::string::npos);
  EXPECT_EQ(store::load(), s);

  State odd{"mlx_tarvo", "/models/a: b #c", true, false, {1, -2, 3}};
  EXPECT_EQ(store::from_yaml(store::to_yaml(odd)), odd);
  State empty;
  EXPECT_EQ(store::from_yaml(store::to_yaml(empty)), empty);

  // Texts that a YAML reader would take for something else are quoted.
  State words{"true", "0x1F", false, false, {}};
  const std::string yaml = store::to_yaml(words);
  EXPECT_NE(yaml.find("backend: \"true\""), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("model: \"0x1F\""), std::string::npos) << yaml;
  EXPECT_EQ(store::from_yaml(yaml), words);
  EXPECT_EQ(store::to_yaml(State{"mlx_tarvo", "/m/qwen-8b.gguf", true, false, {7}}),
            "backend: mlx_tarvo\nmodel: /m/qwen-8b.gguf\nvesk_started_server: true\n"
            "vesk_loaded_model: false\npids:\n  - 7\n");
}

TEST_F(RegistryTest, RegisterPrunesTheDeadAndKeepsFlags) {
  const std::int32_t dead = dead_pid();
  const std::int32_t me = probe::own_pid();
  const std::int32_t parent = static_cast<std::int32_t>(::getppid());
  write_state("backend: x\nvesk_started_server: true\npids:\n- " + std::to_string(dead) + "\n- " +
              std::to_string(parent) + "\n");
  register_process("mlx_tarvo", "m1", false, true);
  State s = store::load();
  EXPECT_EQ(s.backend, "mlx_tarvo");
  EXPECT_EQ(s.model, "m1");
  EXPECT_TRUE(s.vesk_started_server);  // a false argument never clears a flag
  EXPECT_TRUE(s.vesk_loaded_model);
  EXPECT_EQ(s.pids, (std::vector<std::int32_t>{parent, me}));

  register_process("mlx_tarvo", "m2", false, false);
  EXPECT_EQ(store::load().pids, (std::vector<std::int32_t>{parent, me}));  // never twice
}

TEST_F(RegistryTest, InvalidFileIsReplacedByAFreshRecord) {
  write_state("{{{ not yaml");
  register_process("lmstudio", "m", true, false);
  State s = store::load();
  EXPECT_EQ(s.pids, std::vector<std::int32_t>{probe::own_pid()});
  EXPECT_TRUE(s.vesk_started_server);
  EXPECT_FALSE(s.vesk_loaded_model);
}

TEST_F(RegistryTest, LastDeregistrationDeletesTheFileAndReportsTheFlags) {
  const std::int32_t me = probe::own_pid();
  const std::int32_t dead = dead_pid();
  write_state("backend: mlx_tarvo\nvesk_started_server: true\nvesk_loaded_model: true\npids:\n- " +
              std::to_string(me) + "\n- " + std::to_string(dead) + "\n- " + std::to_string(me) +
              "\n");
  EXPECT_EQ(snapshot().pids, (std::vector<std::int32_t>{me, me}));  // hand-edited copies stay
  State left = deregister();
  EXPECT_TRUE(left.pids.empty());
  EXPECT_TRUE(left.vesk_started_server);
  EXPECT_TRUE(left.vesk_loaded_model);
  EXPECT_FALSE(probe::exists());
}

TEST_F(RegistryTest, DeregisterKeepsTheFileWhileOthersRemain) {
  const std::int32_t parent = static_cast<std::int32_t>(::getppid());
  write_state("pids:\n- " + std::to_string(parent) + "\n");
  register_process("auto", "", false, false);
  State left = deregister();
  EXPECT_EQ(left.pids, std::vector<std::int32_t>{parent});
  EXPECT_EQ(store::load().pids, std::vector<std::int32_t>{parent});
}

TEST_F(RegistryTest, PidLiveness) {
  EXPECT_TRUE(probe::pid_alive(probe::own_pid()));
  EXPECT_TRUE(probe::pid_alive(1));  // another user's process counts as alive
  EXPECT_FALSE(probe::pid_alive(dead_pid()));
  EXPECT_FALSE(probe::pid_alive(0));
  EXPECT_FALSE(probe::pid_alive(-1));
}

// Run as a child of RaceOfTwoProcesses: churns the registration of its own process in the
// parent's HOME, ends registered, and stays alive until its standard input closes.
TEST(RegistryChild, Churn) {
  const char* home = ::getenv("MLX_REGISTRY_CHILD_HOME");
  if (home == nullptr) GTEST_SKIP() << "only run as a helper process";
  ::setenv("HOME", home, 1);
  // Nobody else removes a live process, so our id must be there after each registration: a
  // missing one is an update the other process overwrote.
  int lost = 0;
  auto listed = [] {
    auto pids = snapshot().pids;
    return std::find(pids.begin(), pids.end(), probe::own_pid()) != pids.end();
  };
  for (int i = 0; i < 100; ++i) {
    register_process("mlx_tarvo", "race", false, false);
    if (!listed()) ++lost;
    if (i % 2 == 1) deregister();
  }
  register_process("mlx_tarvo", "race", false, false);
  std::printf("lost=%d registered\n", lost);
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
}

TEST_F(RegistryTest, RaceOfTwoProcessesLosesNoUpdate) {
  const std::string home = std::getenv("HOME");
  std::vector<rt::Child> children;
  for (int i = 0; i < 2; ++i) {
    rt::Command cmd;
    cmd.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=RegistryChild.Churn"};
    cmd.env = {{"MLX_REGISTRY_CHILD_HOME", home}};
    cmd.in = rt::Stdio::Pipe;
    cmd.err = rt::Stdio::Null;
    auto child = rt::Child::spawn(cmd);
    ASSERT_TRUE(child.has_value()) << child.error().display();
    children.push_back(std::move(*child));
  }
  // Each child says "registered" when done; read until both have.
  for (rt::Child& c : children) {
    std::string got;
    char buf[256];
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (got.find("registered\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      ssize_t n = ::read(c.stdout_pipe().get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_NE(got.find("registered\n"), std::string::npos) << got;
    EXPECT_NE(got.find("lost=0 "), std::string::npos) << got;
  }
  std::vector<std::int32_t> want{children[0].pid(), children[1].pid()};
  std::vector<std::int32_t> have = snapshot().pids;
  std::sort(want.begin(), want.end());
  std::sort(have.begin(), have.end());
  EXPECT_EQ(have, want);
  for (rt::Child& c : children) {
    c.stdin_pipe().reset();
    auto st = c.wait();
    ASSERT_TRUE(st.has_value());
  }
  // Both have ended without deregistering: the next reader prunes them.
  EXPECT_TRUE(snapshot().pids.empty());
}

}  // namespace
}  // namespace vesk::provider::mlx::registry
