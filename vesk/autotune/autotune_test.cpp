// The auto-tune pipeline without a server: the smoke rule, the score record, the idle hook's
// conditions, resume's refusals, a deferred auto-tune while a session is live, and an activation
// whose bounce fails.
#include "vesk/autotune/autotune.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "testkit/ports.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "vesk/provider/mlx/registry.h"
#include "vesk/raziduvo/config.h"
#include "vesk/raziduvo/unfinished.h"

namespace vesk::raziduvo::ops {
namespace {

namespace fs = std::filesystem;
namespace registry = provider::mlx::registry;

// A file that can't be opened reads as an empty string, so a log that was never written compares
// as "no notes" instead of failing the test.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each row is checked against two separate rules: the pass rule wants tokens and a reply that is
// neither blank nor an error, while the score wants the one word asked for. "  no idea\n" with 3
// tokens therefore passes and still scores 0. Leading whitespace doesn't hide "ERROR:", but
// lower-case "error:" passes as ordinary text. For the score, case, surrounding whitespace and a
// closing mark are ignored (" OK.\n" gives 1), yet "ok, fine" gives 0 because the word must be the
// whole reply.
TEST(Smoke, PassRule) {
  struct Case {
    const char* reply;
    std::uint64_t tokens;
    bool pass;
    double score;  // the score asks for the word the prompt asks for
  } cases[] = {
      {"ok", 1, true, 1.0},
      {"  no idea\n", 3, true, 0.0},
      {"  ERROR: refused", 2, false, 0.0},
      {"ERROR:x", 1, false, 0.0},
      {" \n\t ", 4, false, 0.0},
      {"", 0, false, 0.0},
      {"ok", 0, false, 0.0},
      {"error: lower", 1, true, 0.0},
      {" OK.\n", 2, true, 1.0},
      {"Ok!", 2, true, 1.0},
      {"okay then", 2, true, 0.0},
      {"ok, fine", 3, true, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // Only the reply and the token count vary between rows, so "ok" with 0 tokens fails on the
    // count alone.
    arena::ArenaResult r{"p", {{"mlx", "/m", c.reply, 1, c.tokens, 5}}};
    EXPECT_EQ(smoke::smoke_pass::smoke_pass(r), c.pass);
    EXPECT_EQ(smoke::smoke_score::smoke_score(r), c.score);
  }
  // The first entry fails and the second passes: one good candidate is enough, even after an
  // error.
  arena::ArenaResult two{"p", {{"mlx", "/a", "ERROR: x", 0, 0, 1}, {"mlx", "/b", "ok", 1, 1, 1}}};
  EXPECT_TRUE(smoke::smoke_pass::smoke_pass(two));
  // An empty candidate list has nothing that could pass, so it must count as a failure.
  EXPECT_FALSE(smoke::smoke_pass::smoke_pass(arena::ArenaResult{"p", {}}));
}

class AutoTuneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stub logs each call as one line with every argument in brackets, so a title and a body
    // become "[title][body]\n". It is written here because the script has the path of this test's
    // log in it.
    testkit::write_file(bin_ / "notify-send",
                        "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\" >> " + log_.string() +
                            "; done\necho >> " + log_.string() + "\n");
    // Without the execute bit the PATH search would pass over the stub and could run a system
    // notify-send from /usr/bin.
    fs::permissions(bin_ / "notify-send", fs::perms::owner_all);
    config::invalidate::invalidate();
  }
  void TearDown() override {
    // Takes back the pid that live(true) recorded, so no live session outlasts the test.
    registry::store::save(registry::State{});
    config::invalidate::invalidate();
  }
  // The cache is dropped after the write, so the next config read sees the new text and not what
  // an earlier call loaded.
  void state(const std::string& text) {
    testkit::write_file(root_ / "raziduvo.toml", text);
    config::invalidate::invalidate();
  }
  // A pid in the registry is what makes a session live. The test's own pid is used because that
  // process is sure to be running; live(false) saves an empty registry and so clears an earlier
  // live(true).
  void live(bool on) {
    registry::State s;
    if (on) s.pids = {static_cast<std::int32_t>(::getpid())};
    registry::store::save(s);
  }
  std::string notes() const { return read(log_); }

  // Must stay the first member: the paths and environment values below are built from it, in
  // declaration order.
  testkit::TempHome home_;
  fs::path root_ = home_.path() / "stage";
  fs::path bin_ = home_.path() / "bin";
  fs::path log_ = home_.path() / "notes.log";
  testkit::ScopedEnv root_env_{"VESK_RAZIDUVO_ROOT", root_.c_str()};
  testkit::ScopedEnv on_{"VESK_RAZIDUVO_ENABLED", nullptr};
  testkit::ScopedEnv cache_{"VESK_SSD_CACHE_ROOT", (home_.path() / "cache").c_str()};
  testkit::ScopedEnv backend_{"VESK_MLX_BACKEND", "mlx_tarvo"};
  // A free port has no server listening on it, and with autostart off none is brought up, so
  // anything that needs a reply fails.
  testkit::ScopedEnv port_{"VESK_MLX_PORT", std::to_string(testkit::free_port()).c_str()};
  testkit::ScopedEnv autostart_{"VESK_MLX_AUTOSTART", "0"};
  testkit::ScopedEnv model_{"VESK_MLX_MODEL", nullptr};
  testkit::ScopedEnv path_{
      "PATH", (bin_.string() + ":" + (testkit::source_dir() / "vesk/train/testdata/bin").string() +
               ":/usr/bin:/bin")
                  .c_str()};
};

// Two entries share the name "b" to show that only the first is rescored (0.1 becomes 0.9) and
// keeps its path, while the second stays at 0.2. The unknown "c" becomes the third entry.
TEST_F(AutoTuneTest, RecordScoreUpdatesTheFirstOrAppends) {
  state(
      "enabled = true\n[[candidates]]\nname = \"b\"\npath = \"/p\"\nscore = 0.1\n"
      "[[candidates]]\nname = \"b\"\nscore = 0.2\n");
  ASSERT_TRUE(test::persist::record_score("b", 0.9));
  ASSERT_TRUE(test::persist::record_score("c", 1.0));
  const auto f = save::load_file_fresh::load_file_fresh();
  ASSERT_EQ(f->candidates.size(), 3u);
  EXPECT_EQ(f->candidates[0].score, 0.9);
  EXPECT_EQ(f->candidates[0].path, "/p");
  EXPECT_EQ(f->candidates[1].score, 0.2);
  EXPECT_EQ(f->candidates[2].name, "c");
  EXPECT_EQ(f->candidates[2].path, std::nullopt);
  EXPECT_EQ(f->candidates[2].score, 1.0);
  auto missing = test::run_test("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "candidate not found: " + (root_ / "2_test" / "nope").string());
}

// With no server to answer (down, autostart off), the provider's failure is the command's
// error: nothing is recorded as a score, and no pending record is left behind.
TEST_F(AutoTuneTest, AProviderFailureIsShownNotScored) {
  state("enabled = true\n");
  // Gives the candidate a directory in the test lane, so the run gets past the "candidate not
  // found" check and reaches the provider.
  testkit::write_file(root_ / "2_test" / "cand" / "config.json", "{}");
  auto r = test::run_test("cand");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("provider error: raziduvo test: "))
      << r.error().display();
  EXPECT_NE(r.error().display().find("autostart is disabled"), std::string::npos)
      << r.error().display();
  EXPECT_TRUE(save::load_file_fresh::load_file_fresh()->candidates.empty());
  EXPECT_FALSE(unfinished::load());
}

// The first four rows each break a single condition and stay silent. The rows with a missing
// directory show the order of the checks: with staging off nothing is printed, but in manual mode
// or with a live session the missing directory is still reported.
TEST_F(AutoTuneTest, IdleHookDoesNothingUnlessEveryConditionHolds) {
  const fs::path staged = home_.path() / "staged";
  fs::create_directories(staged);
  const std::string missing_line =
      "raziduvo: pending_auto points at a missing dir \u2014 left for `raziduvo resume` to "
      "report\n";
  struct Case {
    const char* name;
    bool enabled;
    const char* mode;
    bool session;
    std::optional<std::string> pending;
    std::string err;
  } cases[] = {
      {"staging off", false, "auto", false, staged.string(), ""},
      {"manual mode", true, "manual", false, staged.string(), ""},
      {"session live", true, "auto", true, staged.string(), ""},
      {"nothing staged", true, "auto", false, std::nullopt, ""},
      {"missing dir, manual", true, "manual", false, (home_.path() / "gone").string(),
       missing_line},
      {"missing dir, live", true, " Auto ", true, (home_.path() / "gone").string(), missing_line},
      {"missing dir, off", false, "auto", false, (home_.path() / "gone").string(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = std::string("enabled = ") + (c.enabled ? "true" : "false") + "\n";
    // With nothing staged the key is left out altogether, which loads as no value and not as an
    // empty path.
    if (c.pending) text += "pending_auto = \"" + *c.pending + "\"\n";
    state(text);
    live(c.session);
    ::vesk::config::AppConfig app;
    app.training.self_update_mode = c.mode;
    std::ostringstream out, err;
    autotune::idle_hook::auto_activate_on_idle(app, out, err);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), c.err);
    // The staged entry survives every refusal, even when its directory is gone, so `raziduvo
    // resume` can still act on it or report it.
    EXPECT_EQ(save::load_file_fresh::load_file_fresh()->pending_auto, c.pending);
    EXPECT_FALSE(fs::exists(root_ / "3_final" / "_auto"));
  }
}

TEST_F(AutoTuneTest, ResumeRefusals) {
  const fs::path staged = home_.path() / "staged";
  fs::create_directories(staged);
  struct Case {
    std::string file;
    bool session;
    std::string error;
  } cases[] = {
      {"enabled = true\n", false, "raziduvo resume: nothing staged (no pending_auto)"},
      {"enabled = true\npending_auto = \"/no/such/dir\"\n", false,
       "raziduvo resume: staged candidate missing on disk: /no/such/dir"},
      {"enabled = true\npending_auto = \"" + staged.string() + "\"\n", true,
       "raziduvo resume: a session is live \u2014 try again when idle (won't disrupt it)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    state(c.file);
    live(c.session);
    auto r = autotune::resume::run_resume();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    // As pending_auto is still in the file, the same resume can be tried again once the session
    // has ended.
    EXPECT_EQ(read(root_ / "raziduvo.toml"), c.file);  // nothing changed
  }
}

TEST_F(AutoTuneTest, DeferredWhileASessionIsLive) {
  const fs::path base = home_.path() / "models" / "qwen";
  testkit::write_file(base / "config.json", "{}");
  testkit::write_file(base / "model.safetensors", "w");
  state("enabled = true\n");
  live(true);
  std::ostringstream err;
  const auto before = std::chrono::system_clock::now();
  // The trailing slash is deliberate: the last path component of "qwen/" is empty, yet the
  // candidate must still be named after "qwen".
  auto r = autotune::run_auto_tune("auto", base.string() + "/", "/d", 10, err);
  ASSERT_TRUE(r) << r.error().display();
  const std::string name = r->filename().string();
  ASSERT_EQ(name.rfind("qwen-fused-", 0), 0u);
  // "qwen-fused-" is 11 characters long, so what is left is the time stamp in seconds.
  const long secs = std::stol(name.substr(11));
  EXPECT_NEAR(
      secs, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count(), 5);
  EXPECT_EQ(r->parent_path(), root_ / "2_test");
  EXPECT_TRUE(fs::is_regular_file(*r / "config.json"));  // the stand-in fuse copied the base
  EXPECT_TRUE(fs::is_directory(root_ / "2_test" / "qwen-lora"));
  EXPECT_EQ(save::load_file_fresh::load_file_fresh()->pending_auto, r->string());
  EXPECT_EQ(::getenv("VESK_MLX_MODEL"), nullptr);  // no smoke test ran
  const std::string log = notes();
  EXPECT_NE(log.find("[Raziduvo \u2014 fusing LoRA][qwen: merging adapter into full model]\n"),
            std::string::npos);
  // Starts at the last fusing note, so earlier notes don't matter, and checks that the deferral
  // follows it directly and ends the log.
  EXPECT_EQ(log.substr(log.rfind("[Raziduvo \u2014 fusing")),
            "[Raziduvo \u2014 fusing LoRA][qwen: merging adapter into full model]\n"
            "[Raziduvo \u2014 update deferred][qwen: session live; staged. run `raziduvo resume` "
            "when idle]\n");
}

TEST_F(AutoTuneTest, ActivationWithAFailedBounceReportsItAndKeepsTheNewLink) {
  const fs::path staged = home_.path() / "fused";
  testkit::write_file(staged / "config.json", "{}");
  testkit::write_file(staged / "model.safetensors", "w");
  state("enabled = true\n");
  const fs::path final_lane = root_ / "3_final";
  // The weights are frozen as v1 and linked before the server is bounced, so the failure comes
  // with the new link already in place. The empty prior holds no target to turn it back to.
  auto r = autotune::activate::activate::activate(staged, final_lane, autotune::PriorServing{});
  ASSERT_FALSE(r);
  const std::string text = r.error().display();
  EXPECT_EQ(text.rfind("auto-tune: activation failed (", 0), 0u) << text;
  // The reason between the brackets is the one from the failed server start, passed on to the
  // user.
  EXPECT_NE(text.find("autostart is disabled"), std::string::npos) << text;
  EXPECT_NE(text.find("); rolled back to prior active. failed weights: " +
                      (final_lane / "_auto" / "weights" / "v1").string()),
            std::string::npos)
      << text;
  // No prior target: the link stays on the new weights' cache entry.
  const fs::path link = final_lane / "_auto" / "active";
  // The link leads to the copy in the SSD cache, not to the frozen weights/v1 that the error
  // names.
  EXPECT_EQ(fs::read_symlink(link).parent_path(), home_.path() / "cache");
  EXPECT_EQ(autotune::evaluate::current_active_path::current_active_path(final_lane / "_auto"),
            fs::read_symlink(link));
  EXPECT_EQ(autotune::promote::auto_slot_dir(final_lane), final_lane / "_auto");
  EXPECT_FALSE(autotune::activate::server_ready::server_ready());
  // Capture reads the link and the variable; restore with neither does nothing.
  ::setenv("VESK_MLX_MODEL", "/m/x", 1);
  const auto p = autotune::serving::capture::capture(final_lane / "_auto");
  EXPECT_EQ(p.model_env, "/m/x");
  EXPECT_EQ(p.active_target(), fs::read_symlink(link));
  EXPECT_TRUE(autotune::serving::restore::restore(autotune::PriorServing{}));
  // A server that is down is left down; the variable names the prior model.
  EXPECT_TRUE(autotune::serving::restore::restore(autotune::PriorServing{"/m/y", std::nullopt}));
  EXPECT_STREQ(::getenv("VESK_MLX_MODEL"), "/m/y");
}

}  // namespace
}  // namespace vesk::raziduvo::ops
