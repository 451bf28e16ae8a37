/*
 * Runs the train commands against a temporary environment and compares their exact output, their
 * errors and the files they leave behind. Recipes and run records on disk are the shared state: a
 * test writes or saves them, calls a command, then loads them again to see what changed. The stop
 * tests also start real processes and put their pids into records, because stop goes from a record
 * to a process.
 */
#include "vesk/train/commands.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/shell.h"
#include "vesk/train/paths.h"
#include "vesk/train/run.h"
#include "vesk/train/test_env.h"
#include "vesk/util/platform.h"
#include "vesk/util/rt/process.h"

namespace vesk::train {
namespace {

namespace fs = std::filesystem;
using testing::TrainEnv;

// Comes from the recipe writer itself, so the tests follow a change of defaults without repeating
// the values.
std::string default_toml() {
  return recipe::io::to_toml(TrainRecipe{}).value();
}

// The steps build on one another through a single recipe file, which is first absent, then holds
// the defaults, then a loaded recipe, and then broken text.
TEST(TrainConfig, ShowSaveLoadReset) {
  TrainEnv env;
  const std::string recipe = (env.root / "recipe.toml").string();
  // Fills `out` on failure as well, so a test can require that a failing command printed nothing.
  auto call = [](const Words& w, std::string* out) -> Result<void> {
    std::ostringstream s;
    auto r = config_cmd::run(w, s);
    *out = s.str();
    return r;
  };
  std::string out;
  // No words at all means show, and surplus words after a subcommand are ignored, as "extra" and
  // "ignored" below confirm.
  ASSERT_TRUE(call({}, &out));
  EXPECT_EQ(out, "# " + recipe + "\n# (file not written yet — showing defaults)\n" + default_toml());
  std::string shown;
  ASSERT_TRUE(call({"show", "extra"}, &shown));
  EXPECT_EQ(shown, out);

  // save with no recipe file: the defaults go to the destination, the recipe stays unwritten.
  const std::string dest = (env.home.path() / "new" / "dir" / "copy.toml").string();
  // Neither "new" nor "dir" exists yet, so save has to create the directories.
  ASSERT_TRUE(call({"save", dest}, &out));
  EXPECT_EQ(out, "train config save: " + dest + "\n");
  EXPECT_EQ(testkit::read_file(dest), default_toml());
  EXPECT_FALSE(fs::exists(recipe));

  ASSERT_TRUE(call({"reset"}, &out));
  EXPECT_EQ(out, "train config reset: " + recipe + "\n");
  ASSERT_TRUE(call({"show"}, &out));
  // The text is the same as before the reset, but the note about an unwritten file is gone.
  EXPECT_EQ(out, "# " + recipe + "\n" + default_toml());

  // load keeps what the recipe defines and drops comments and unknown keys; no run checks.
  const std::string src = (env.home.path() / "src.toml").string();
  testkit::write_file(src, "# mine\n[model]\nid = \"m\" # the model\nmethod = \"full\"\nzzz = 1\n");
  ASSERT_TRUE(call({"load", src, "ignored"}, &out));
  EXPECT_EQ(out, "train config load: " + src + " -> " + recipe + "\n");
  const std::string text = testkit::read_file(recipe);
  // The source file gave no `source`, yet the recipe has one: load writes out the complete recipe
  // with defaults filled in rather than copying the file.
  EXPECT_TRUE(text.starts_with("[model]\nid = \"m\"\nsource = \"on-device\"\nmethod = \"full\"\n\n"));
  EXPECT_EQ(text.find("zzz"), std::string::npos);
  EXPECT_EQ(text.find('#'), std::string::npos);

  // A broken recipe: show and save refuse, load and reset replace it.
  testkit::write_file(recipe, "[model\n");
  auto broken = call({"show"}, &out);
  ASSERT_FALSE(broken);
  // The error starts with the path of the recipe, so the user can tell which file is broken.
  EXPECT_TRUE(broken.error().message().starts_with(recipe + ": "));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(call({"save", dest}, &out));
  ASSERT_TRUE(call({"reset"}, &out));

  struct Case {
    Words words;
    const char* message;
  };
  // Subcommands are case-sensitive, so "SHOW" is unknown; save and load without a path answer with
  // their usage.
  const Case cases[] = {
      {{"SHOW"}, "Unknown train config subcommand 'SHOW'. Use: show | save <path> | load <path> | reset"},
      {{"save"}, "Usage: vesk train config save <path>"},
      {{"load"}, "Usage: vesk train config load <path>"},
  };
  for (const auto& c : cases) {
    auto r = call(c.words, &out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(out, "");
  }
  auto missing = call({"load", (env.home.path() / "none.toml").string()}, &out);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("read "));
}

// Gives all records the same start time, so the order of a listing or the choice of the newest run
// cannot come from it. The pid, the end time and the losses stay unset.
RunRecord record(const std::string& id, const std::string& status) {
  RunRecord r;
  r.id = id;
  r.status = status;
  r.started_at = "2025-03-07T08:00:00Z";
  return r;
}

TEST(TrainRuns, ListingAndShow) {
  TrainEnv env;
  std::ostringstream none;
  runs::list::run(none);
  EXPECT_EQ(none.str(), "train runs: (none)\n");
  fs::create_directories(env.root / "runs");
  // A plain file among the runs is not taken for a run.
  testkit::write_file(env.root / "runs" / "a-file", "");
  std::ostringstream only_files;
  runs::list::run(only_files);
  EXPECT_EQ(only_files.str(), "train runs: (none)\n");

  // Saved out of order on purpose: the listing is expected sorted by id, where "20250307-080000"
  // comes before the longer "20250307-080000-77".
  auto a = record("20250307-080000-77", "completed");
  // Shown with three decimals, so 1.23456 becomes 1.235; an unset loss prints as "-".
  a.final_train_loss = 1.23456f;
  ASSERT_TRUE(run::record::save(a));
  ASSERT_TRUE(run::record::save(record("20250307-080000", "running")));
  ASSERT_TRUE(run::record::save(record("20250306-235959", "failed")));
  // A record that cannot be parsed does not stop the listing. The run appears as "(no run.toml)",
  // while show reports the error for the same run below.
  testkit::write_file(env.root / "runs" / "20250308-000000" / "run.toml", "id = \n");
  testkit::write_file(env.root / "runs" / "20250307-080000" / "run.toml",
                      testkit::read_file(env.root / "runs" / "20250307-080000" / "run.toml") +
                          "");
  std::ostringstream out;
  runs::list::run(out);
  EXPECT_EQ(out.str(),
            "train runs:\n"
            "  20250306-235959  failed  train=-  val=-\n"
            "  20250307-080000  running  train=-  val=-\n"
            "  20250307-080000-77  completed  train=1.235  val=-\n"
            "  20250308-000000  (no run.toml)\n");

  // show prints the record as read (not the file) and where the events are.
  const fs::path file = run::record::path_for("20250307-080000");
  testkit::write_file(file, "# a comment\nextra_key = 1\n" + testkit::read_file(file));
  std::ostringstream shown;
  ASSERT_TRUE(runs::run({"show", "20250307-080000", "more"}, shown));
  const std::string events = (env.root / "runs" / "20250307-080000" / "events.jsonl").string();
  EXPECT_EQ(shown.str(), run::record::encode(record("20250307-080000", "running")).value() +
                             "# events: " + events + " (missing)\n");
  testkit::write_file(events, "{}\n");
  std::ostringstream direct;
  // An id as the first word works without "show". The events file exists by now, so the last line
  // changes from missing to present.
  ASSERT_TRUE(runs::run({"20250307-080000"}, direct));
  EXPECT_TRUE(direct.str().ends_with("# events: " + events + " (present)\n"));

  std::ostringstream sink;
  auto usage = runs::run({"show"}, sink);
  ASSERT_FALSE(usage);
  EXPECT_EQ(usage.error().message(), "Usage: vesk train runs show <id>");
  auto broken = runs::run({"20250308-000000"}, sink);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with(run::record::path_for("20250308-000000").string() + ": "));
}

// A process the test started, reaped at the end.
struct Started {
  rt::Child child;
  std::uint32_t pid() const { return static_cast<std::uint32_t>(child.pid()); }
};

// Sends the child's output to the null device to keep it out of the test's own.
Started start(std::vector<std::string> argv, std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
  rt::Command cmd;
  cmd.argv = std::move(argv);
  cmd.env = std::move(env);
  cmd.out = rt::Stdio::Null;
  cmd.err = rt::Stdio::Null;
  auto c = rt::Child::spawn(cmd);
  EXPECT_TRUE(c);
  return Started{std::move(*c)};
}

// Returns what stop printed and hands its result back through `r`, so both can be checked after
// one call.
std::string stop_now(Result<void>* r) {
  std::ostringstream out;
  *r = stop::run(out);
  return out.str();
}

// Each step adds a record with a later id than the ones before, so that it is the newest running
// one when stop looks.
TEST(TrainStop, NewestRunningRunAndItsProcess) {
  TrainEnv env;
  Result<void> r;
  EXPECT_EQ(stop_now(&r), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no running train job");

  // Without a pid: stopped, yet reported. Yesterday's running record is left alone.
  ASSERT_TRUE(run::record::save(record("20250306-080000", "running")));
  ASSERT_TRUE(run::record::save(record("20250307-080000", "running")));
  stop_now(&r);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "run 20250307-080000 marked running but has no pid");
  auto today = run::record::load("20250307-080000").value();
  // The record is closed although the call fails; left as running, it would be picked again by the
  // next stop.
  EXPECT_EQ(today.status, "stopped");
  EXPECT_TRUE(today.ended_at);
  EXPECT_EQ(run::record::load("20250306-080000").value().status, "running");

  // A pid whose process has ended: stopped at once.
  Started gone = start({"/bin/true"});
  // Waiting reaps the child. Until then an ended process still occupies its pid and could look
  // alive.
  ASSERT_TRUE(gone.child.wait());
  auto dead = record("20250307-090000", "running");
  dead.pid = gone.pid();
  ASSERT_TRUE(run::record::save(dead));
  EXPECT_EQ(stop_now(&r), "train stop: 20250307-090000 pid " + std::to_string(gone.pid()) + " stopped\n");
  ASSERT_TRUE(r) << r.error().message();
  auto after = run::record::load("20250307-090000").value();
  EXPECT_EQ(after.status, "stopped");
  EXPECT_TRUE(after.ended_at);
  // A stopped record drops its pid, which the system may hand to another process later.
  EXPECT_FALSE(after.pid);

  // A stranger now holding the recorded pid is never signalled.
  Started stranger = start({"sleep", "30"});
  auto reused = record("20250307-100000", "running");
  reused.pid = stranger.pid();
  ASSERT_TRUE(run::record::save(reused));
  EXPECT_EQ(stop_now(&r), "train stop: 20250307-100000 pid " + std::to_string(stranger.pid()) + " stopped\n");
  ASSERT_TRUE(r);
  EXPECT_TRUE(platform::pid_alive(stranger.pid()));
  EXPECT_EQ(run::record::load("20250307-100000").value().status, "stopped");
}

TEST(TrainStop, TrainerEndsOrOutlastsTheRequest) {
  TrainEnv env;
  const std::string id = "20250307-110000";
  // The path given after "-c" is how stop recognises the trainer, so it has to be the sidecar in
  // this run's own directory.
  const fs::path sidecar = paths::run_dir(id) / "mlx.yaml";
  testkit::write_file(sidecar, "lora_parameters: {rank: 1}\n");
  const std::string trainer = (testing::standin_bin_dir() / "mlx_lm.lora").string();
  auto launch = [&](bool ignore_term) {
    const fs::path rec = env.home.path() / (ignore_term ? "stubborn.json" : "willing.json");
    Started s = start({trainer, "--train", "-c", sidecar.string()},
                      {{"STANDIN_RECORD", rec.string()},
                       {"STANDIN_SLEEP", "30"},
                       {"STANDIN_IGNORE_TERM", ignore_term ? std::optional<std::string>("1") : std::nullopt}});
    EXPECT_TRUE(testkit::eventually([&] { return fs::exists(rec); }));
    auto running = record(id, "running");
    running.pid = s.pid();
    EXPECT_TRUE(run::record::save(running));
    return s;
  };
  {
    Started willing = launch(false);
    Result<void> r;
    EXPECT_EQ(stop_now(&r), "train stop: " + id + " pid " + std::to_string(willing.pid()) + " stopped\n");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(run::record::load(id).value().status, "stopped");
  }
  Started stubborn = launch(true);
  const auto t0 = std::chrono::steady_clock::now();
  Result<void> r;
  EXPECT_EQ(stop_now(&r), "");
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "train stop: " + id + " pid " + std::to_string(stubborn.pid()) +
                                     " still running after SIGTERM (status left running)");
  EXPECT_GE(waited, std::chrono::milliseconds(4900));
  auto left = run::record::load(id).value();
  // The record keeps its status and pid, so a later stop can find the same process again.
  EXPECT_EQ(left.status, "running");
  EXPECT_EQ(left.pid, stubborn.pid());
}

TEST(TrainStatus, RecipeReadinessAndHardware) {
  TrainEnv env;
  testkit::ScopedEnv bare("PATH", testing::path_with(std::nullopt).c_str());
  std::ostringstream out;
  ASSERT_TRUE(status::run(out));
  // The hardware differs between machines, so the expected text takes this line from the code; the
  // chip and memory are checked separately below.
  const std::string hw = hardware::line();
  EXPECT_EQ(out.str(), "train status\n"
                       "  recipe:        " + (env.root / "recipe.toml").string() + "\n"
                       "  model.id:      (unset)\n"
                       "  model.source:  on-device\n"
                       "  model.method:  lora\n"
                       "  dataset:       (unset)\n"
                       "  adapter_dir:   " + (env.staging / "2_test" / "train-lora").string() + "\n"
                       "  max_steps:     60\n"
                       "  lora_rank:     16\n"
                       "  learning_rate: 0.0002\n"
                       "  readiness:\n"
                       "    model set:        no\n"
                       "    dataset train.jsonl: no\n"
                       "    mlx_lm.lora:      no\n"
                       "    trainer:          none\n"
                       "  hardware:      " + hw + "\n");
  // The chip and memory of this machine, as /proc gives them.
  const std::string cpuinfo = testkit::read_file("/proc/cpuinfo");
  const auto at = cpuinfo.find("model name");
  // Some processors have no "model name" line in /proc/cpuinfo, so these checks run only where
  // there is one.
  if (at != std::string::npos) {
    EXPECT_TRUE(hw.starts_with(*hardware::chip()));
    EXPECT_TRUE(hw.ends_with(" GB unified")) << hw;
  }
  // 1073741824 is 2 to the power 30, so the figure counts units of 1024 cubed and 64 of them print
  // as 64 GB.
  EXPECT_EQ(hardware::format_line("Chip X", 64ull * 1073741824ull), "Chip X, 64 GB unified");
  EXPECT_EQ(hardware::format_line(std::nullopt, std::nullopt), "unknown chip");

  // The dataset id stands in for an empty path; the trainer found on PATH is named.
  TrainRecipe r;
  r.model.id = "m";
  // Only the id is set and the path stays empty, so readiness has to look for train.jsonl under
  // the id, taken as a directory.
  r.dataset.id = (env.home.path() / "ds").string();
  testkit::write_file(env.home.path() / "ds" / "train.jsonl", "{}\n");
  // status::run takes no recipe and reads the one on disk, so the change has to be saved first.
  ASSERT_TRUE(recipe::io::save(paths::recipe_path(), r));
  testkit::ScopedEnv with("PATH", testing::path_with(testing::standin_bin_dir()).c_str());
  std::ostringstream ready;
  ASSERT_TRUE(status::run(ready));
  // Searches for the four readiness lines as one block, which fixes their order and requires the
  // same trainer path in both places.
  EXPECT_NE(ready.str().find("    model set:        yes\n    dataset train.jsonl: yes\n"
                             "    mlx_lm.lora:      yes (" +
                             (testing::standin_bin_dir() / "mlx_lm.lora").string() + ")\n"
                             "    trainer:          mlx_lm.lora (" +
                             (testing::standin_bin_dir() / "mlx_lm.lora").string() + ")\n"),
            std::string::npos)
      << ready.str();
}

}  // namespace
}  // namespace vesk::train
