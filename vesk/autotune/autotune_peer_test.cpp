// The auto-tune pipeline against the real inference server with generated checkpoints: each
// outcome, resume, the idle auto-apply and `raziduvo test`; /v1/models tells which model serves.
// The server is started by hand on the configured port, and the backend is the local server
// named, or left to the written default, automatic.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "testkit/ports.h"
#include "testkit/scoped_env.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/autotune/autotune.h"
#include "vesk/promote/promote.h"
#include "vesk/provider/mlx/lifecycle.h"
#include "vesk/provider/mlx/registry.h"
#include "vesk/raziduvo/config.h"
#include "vesk/raziduvo/unfinished.h"
#include "vesk/util/rt/process.h"

namespace vesk::raziduvo::ops {
namespace {

namespace fs = std::filesystem;
namespace lifecycle = provider::mlx::lifecycle;

std::vector<std::string> served(int port) {
  auto v = nlohmann::json::parse(
      testkit::run_shell("curl -sS -m 4 http://127.0.0.1:" + std::to_string(port) + "/v1/models"),
      nullptr, false);
  std::vector<std::string> ids;
  if (v.is_object() && v.contains("data") && v["data"].is_array()) {
    for (const auto& m : v["data"]) ids.push_back(m.value("id", ""));
  }
  return ids;
}

void stop_servers(int port) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string cmdline = testkit::read_proc(it->path() / "cmdline");
    if (cmdline.find("tarvo-server") != std::string::npos &&
        cmdline.find(std::string("--port") + '\0' + std::to_string(port)) != std::string::npos) {
      ::kill(static_cast<pid_t>(std::stol(it->path().filename().string())), SIGKILL);
    }
  }
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class AutoTunePeer : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const fs::path bin = fs::path(QETA_BINARY_DIR) / "win-tarvo-server";
    if (!fs::exists(bin)) GTEST_SKIP() << "win-tarvo-server is not built in this tree";
    if (!testkit::write_tiny_checkpoint(a_)) GTEST_SKIP() << "the checkpoint generator is missing";
    fs::create_directories(tools_);
    fs::create_symlink(bin, tools_ / "mlx-tarvo-server");
    testkit::write_file(tools_ / "notify-send",
                        "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\" >> " + log_.string() +
                            "; done\necho >> " + log_.string() + "\n");
    fs::permissions(tools_ / "notify-send", fs::perms::owner_all);
    path_.emplace("PATH", (tools_.string() + ":" +
                           (testkit::source_dir() / "vesk/train/testdata/bin").string() + ":" +
                           ::getenv("PATH"))
                              .c_str());
    port_env_.emplace("VESK_MLX_PORT", std::to_string(port_).c_str());
    model_env_.emplace("VESK_MLX_MODEL", a_.c_str());
    testkit::write_file(root_ / "raziduvo.toml", "enabled = true\n");
    config::invalidate::invalidate();
    rt::Command cmd{
        .argv = {"mlx-tarvo-server", "--model", a_.string(), "--port", std::to_string(port_)}};
    cmd.out = rt::Stdio::Null;
    cmd.err = rt::Stdio::Null;
    ASSERT_TRUE(rt::spawn_detached(cmd));
    ASSERT_TRUE(
        testkit::eventually([&] { return !served(port_).empty(); }, std::chrono::seconds(120)));
  }
  void TearDown() override {
    stop_servers(port_);
    provider::mlx::registry::store::save(provider::mlx::registry::State{});
    config::invalidate::invalidate();
  }
  // Each command is a process of its own: this one leaves the server's registry as it ends, and
  // what it pinned in its environment goes with it.
  void command_ends() {
    lifecycle::on_exit();
    if (GetParam() != nullptr) {
      ::setenv("VESK_MLX_BACKEND", GetParam(), 1);
    } else {
      ::unsetenv("VESK_MLX_BACKEND");
    }
  }
  std::string last_note() const {
    const std::string log = read(log_);
    const auto end = log.size() - 1;
    return log.substr(log.rfind('\n', end - 1) + 1);
  }

  testkit::TempHome home_;
  fs::path a_ = home_.path() / "models" / "A";
  fs::path root_ = home_.path() / "stage";
  fs::path tools_ = home_.path() / "bin";
  fs::path log_ = home_.path() / "notes.log";
  int port_ = testkit::free_port();
  testkit::ScopedEnv root_env_{"VESK_RAZIDUVO_ROOT", root_.c_str()};
  testkit::ScopedEnv on_{"VESK_RAZIDUVO_ENABLED", nullptr};
  testkit::ScopedEnv cache_{"VESK_SSD_CACHE_ROOT", (home_.path() / "cache").c_str()};
  testkit::ScopedEnv backend_{"VESK_MLX_BACKEND", GetParam()};
  testkit::ScopedEnv host_{"VESK_MLX_HOST", "127.0.0.1"};
  // As the program configures it by default: the switch restarts the server all the same.
  testkit::ScopedEnv autostart_{"VESK_MLX_AUTOSTART", "0"};
  // A few tokens answer the smoke prompt as well as a whole reply.
  testkit::ScopedEnv max_tokens_{"VESK_MLX_MAX_TOKENS", "4"};
  std::optional<testkit::ScopedEnv> path_, port_env_, model_env_;
  // A model the server refuses leaves it up with an error: the wait for it is kept short.
  lifecycle::ScopedWaits waits_{{.poll = std::chrono::milliseconds(200),
                                 .server_start = std::chrono::seconds(60),
                                 .model_ready = std::chrono::seconds(5),
                                 .notice_after = std::chrono::seconds(600)}};
};

TEST_P(AutoTunePeer, OutcomesResumeIdleApplyAndTest) {
  std::ostringstream err;
  // Ready (manual mode): the candidate answered itself, then A serves again.
  auto ready = autotune::run_auto_tune("manual", a_.string(), "/d", 10, err);
  ASSERT_TRUE(ready) << ready.error().display() << "\n" << err.str();
  command_ends();
  EXPECT_EQ(ready->parent_path(), root_ / "2_test");
  EXPECT_EQ(served(port_), std::vector<std::string>{"A"});
  EXPECT_EQ(
      last_note(),
      "[Raziduvo \u2014 candidate ready][A: passed; apply manually (self_update_mode=manual)]\n");
  EXPECT_FALSE(fs::exists(root_ / "3_final" / "_auto"));

  // A smoke test killed part-way: its candidate still serves and its record stays; `resume`
  // serves A again and clears the record.
  {
    auto gone = rt::Child::spawn(rt::Command{.argv = {"/bin/true"}});
    ASSERT_TRUE(gone);
    const auto dead = static_cast<std::uint32_t>(gone->pid());
    ASSERT_TRUE(gone->wait());
    ASSERT_TRUE(serve_control::server_switch::switch_running(*ready));
    ASSERT_EQ(served(port_), std::vector<std::string>{ready->filename().string()});
    ASSERT_TRUE(unfinished::record({"auto-tune smoke test", ready->string(), a_.string(), dead}));
    testing::internal::CaptureStderr();
    auto undone = autotune::resume::run_resume();
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(undone) << undone.error().display();
    command_ends();
    EXPECT_EQ(*undone, a_);
    EXPECT_EQ(served(port_), std::vector<std::string>{"A"});
    EXPECT_FALSE(unfinished::load());
    EXPECT_NE(said.find("raziduvo resume: the interrupted auto-tune smoke test of " +
                        ready->string() + " is undone; " + a_.string() + " serves\n"),
              std::string::npos)
        << said;
  }

  // Rejected: weights the server refuses; A serves again and the error names the candidate.
  fs::rename(*ready, root_ / "2_test" / "ready-1");
  {
    testkit::ScopedEnv broken("STANDIN_FUSE_BROKEN", "1");
    auto rejected = autotune::run_auto_tune("auto", a_.string(), "/d", 10, err);
    command_ends();
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().display().rfind("auto-tune: candidate 'A-fused-", 0), 0u)
        << rejected.error().display();
    EXPECT_NE(rejected.error().display().find("' failed smoke eval \u2014 not activated"),
              std::string::npos);
    // The server's own reason, not a wait for nothing.
    EXPECT_NE(rejected.error().display().find(" (the server refused it: "), std::string::npos)
        << rejected.error().display();
    EXPECT_NE(rejected.error().display().find(" failed to load at "), std::string::npos)
        << rejected.error().display();
    EXPECT_EQ(served(port_), std::vector<std::string>{"A"});
    EXPECT_EQ(
        last_note(),
        "[Raziduvo \u2014 update rejected][A: fused model failed smoke eval; kept current]\n");
    for (const auto& e : fs::directory_iterator(root_ / "2_test")) {
      if (e.path().filename().string().rfind("A-fused-", 0) == 0) fs::remove_all(e.path());
    }
  }

  // Activate (mode " AUTO "): _auto/active points at the SSD entry, which now serves.
  auto active = autotune::run_auto_tune(" AUTO ", a_.string(), "/d", 10, err);
  ASSERT_TRUE(active) << active.error().display();
  command_ends();
  const fs::path link = root_ / "3_final" / "_auto" / "active";
  EXPECT_EQ(*active, link);
  const fs::path entry = fs::read_symlink(link);
  EXPECT_EQ(entry.parent_path(), home_.path() / "cache");
  EXPECT_EQ(served(port_), std::vector<std::string>{entry.filename().string()});
  EXPECT_EQ(last_note(), "[Raziduvo \u2014 auto-update active][A: updated model now serving]\n");

  // Resume of the ready candidate staged earlier: its smoke test first runs on it (the baseline
  // is the current entry), then it becomes v2 and the first entry goes into the ring.
  {
    auto f = save::load_file_fresh::load_file_fresh();
    f->pending_auto = (root_ / "2_test" / "ready-1").string();
    ASSERT_TRUE(save::save_file::save_file(*f));
  }
  auto resumed = autotune::resume::run_resume();
  ASSERT_TRUE(resumed) << resumed.error().display();
  command_ends();
  const fs::path entry2 = fs::read_symlink(link);
  EXPECT_NE(entry2, entry);
  EXPECT_EQ(fs::read_symlink(root_ / "3_final" / "_auto" / "history" / "v1"), entry);
  EXPECT_EQ(served(port_), std::vector<std::string>{entry2.filename().string()});
  EXPECT_EQ(save::load_file_fresh::load_file_fresh()->pending_auto, std::nullopt);

  // The idle auto-apply of a staged candidate.
  {
    auto f = save::load_file_fresh::load_file_fresh();
    f->pending_auto = (root_ / "2_test" / "ready-1").string();
    ASSERT_TRUE(save::save_file::save_file(*f));
  }
  ::vesk::config::AppConfig app;
  app.training.self_update_mode = "auto";
  std::ostringstream out, idle_err;
  autotune::idle_hook::auto_activate_on_idle(app, out, idle_err);
  command_ends();
  EXPECT_EQ(out.str(), "raziduvo: auto-activated staged model \u2192 " + link.string() + "\n");
  EXPECT_EQ(idle_err.str(), "");
  EXPECT_EQ(save::load_file_fresh::load_file_fresh()->pending_auto, std::nullopt);
  EXPECT_EQ(
      last_note(),
      "[Raziduvo \u2014 auto-update applied][staged model activated automatically on idle]\n");

  // A failed activation: the server refuses the new weights, so the link and the server go
  // back to the prior entry and the error names the frozen copy.
  const fs::path refused = root_ / "2_test" / "refused";
  fs::copy(a_, refused, fs::copy_options::recursive);
  for (const auto& e : fs::directory_iterator(refused)) {
    if (e.path().extension() == ".safetensors") testkit::write_file(e.path(), "not weights");
  }
  const fs::path prior_entry = fs::read_symlink(link);
  const auto prior = autotune::serving::capture::capture(root_ / "3_final" / "_auto");
  auto failed = autotune::activate::activate::activate(refused, root_ / "3_final", prior);
  command_ends();
  ASSERT_FALSE(failed);
  const std::string text = failed.error().display();
  EXPECT_EQ(text.rfind("auto-tune: activation failed (", 0), 0u) << text;
  EXPECT_NE(text.find("); rolled back to prior active. failed weights: " +
                      (root_ / "3_final" / "_auto" / "weights" / "v4").string()),
            std::string::npos)
      << text;
  EXPECT_EQ(fs::read_symlink(link), prior_entry);
  EXPECT_EQ(served(port_), std::vector<std::string>{prior_entry.filename().string()});

  // `raziduvo test` serves the candidate for its test and the prior model again afterwards; the
  // test model's few random tokens are a reply but not the word asked for, so they score 0.
  const std::string before = ::getenv("VESK_MLX_MODEL");
  const auto serving = served(port_);
  auto score = test::run_test("ready-1");
  ASSERT_TRUE(score) << score.error().display();
  command_ends();
  EXPECT_EQ(*score, 0.0);
  EXPECT_EQ(::getenv("VESK_MLX_MODEL"), before);
  EXPECT_EQ(served(port_), serving);
  auto file = save::load_file_fresh::load_file_fresh();
  ASSERT_EQ(file->candidates.size(), 1u);
  EXPECT_EQ(file->candidates[0].name, "ready-1");
  EXPECT_EQ(file->candidates[0].score, 0.0);
  // A gate that asks for no score lets the promotion through.
  file->gate.min_score = 0.0;
  ASSERT_TRUE(save::save_file::save_file(*file));
  std::ostringstream promoted;
  auto slot = promote::run_promote("ready-1", promoted);
  ASSERT_TRUE(slot) << slot.error().display();
  command_ends();
  EXPECT_EQ(promoted.str(), "raziduvo: mlx server bounced onto the promoted model\n");
}

INSTANTIATE_TEST_SUITE_P(Backends, AutoTunePeer, ::testing::Values("mlx_tarvo", nullptr),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param != nullptr ? info.param : "auto");
                         });

}  // namespace
}  // namespace vesk::raziduvo::ops
