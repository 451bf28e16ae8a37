#include "vesk/train/run.h"

#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "testkit/shell.h"
#include "vesk/train/commands.h"
#include "vesk/train/paths.h"
#include "vesk/train/test_env.h"

namespace vesk::train {
namespace {

namespace fs = std::filesystem;
using testing::TrainEnv;

TEST(TrainEvents, ConsoleLinesAndEventsPerLineForm) {
  struct Case {
    const char* line;
    const char* console;
    const char* event;
  };
  // Train and validation losses are written differently in events. A report widens the float to 64
  // bits, so 2.345 becomes 2.3450000286102295 and a whole 2 stays `2.0`. A validation loss uses
  // the shortest 32-bit text, so 2.041 stays as it is and 2.0 becomes `2`. Losses that are not
  // finite become null in both, though the console still names them. Iterations are padded to four
  // places, and 12345 is printed in full rather than cut.
  const Case cases[] = {
      {"Iter 10: Train loss 2.345, Learning Rate 1.000e-05, It/sec 0.8, Tokens/sec 412.5, "
       "Trained Tokens 40960, Peak mem 12.3 GB",
       "iter   10/60  train loss 2.345",
       R"({"iter":10,"kind":"report","loss":2.3450000286102295,"lr":9.999999747378752e-06,)"
       R"("peak_mem":12.300000190734863,"tokens_per_sec":412.5})"},
      {"Iter 20: Train loss 1.250", "iter   20/60  train loss 1.250",
       R"({"iter":20,"kind":"report","loss":1.25})"},
      {"Iter 12345: Train loss 2", "iter 12345/60  train loss 2.000",
       R"({"iter":12345,"kind":"report","loss":2.0})"},
      {"Iter 1: Val loss 2.041, Val took 3.2s", "iter    1/60  val loss 2.041",
       R"({"kind":"val_loss","iter":1,"loss":2.041})"},
      {"Iter 3: Val loss 2.0", "iter    3/60  val loss 2.000", R"({"kind":"val_loss","iter":3,"loss":2})"},
      {"Iter 4: Val loss nan", "iter    4/60  val loss NaN", R"({"kind":"val_loss","iter":4,"loss":null})"},
      {"Iter 5: Train loss inf", "iter    5/60  train loss inf", R"({"iter":5,"kind":"report","loss":null})"},
      {"Iter 10: Saved adapter weights to a.safetensors", "iter   10/60  saved adapter",
       R"({"kind":"saved","iter":10})"},
      {"", "", R"({"kind":"other","line":""})"},
      {"say \"hi\"\t\\ ü", "say \"hi\"\t\\ ü", R"({"kind":"other","line":"say \"hi\"\t\\ ü"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::ostringstream out;
    // Fresh for each row, so no row can depend on the losses of the one before.
    run::stream::LastLosses last;
    run::stream::emit(c.line, 60, last, out);
    EXPECT_EQ(out.str(), std::string(c.console) + "\n");
    EXPECT_EQ(run::events::to_json(c.line), c.event);
  }
  // Here one `LastLosses` is kept across three lines: a train line must not clear the validation
  // loss or the reverse, and a line of neither kind must leave both alone.
  run::stream::LastLosses last;
  std::ostringstream sink;
  run::stream::emit("Iter 1: Train loss 3.5", 60, last, sink);
  run::stream::emit("Iter 2: Val loss 2.5", 60, last, sink);
  run::stream::emit("other", 60, last, sink);
  EXPECT_EQ(last.train, 3.5f);
  EXPECT_EQ(last.val, 2.5f);
}

TEST(TrainEvents, LinesSplitLossilyWithOrWithoutCarriageReturn) {
  run::spawn::LineSplitter split;
  std::vector<std::string> lines;
  auto emit = [&](std::string l) { lines.push_back(std::move(l)); };
  // The first call ends in the middle of a line, so `b` and the bad byte must wait in the splitter
  // until the next call brings `c` and the line end.
  split.feed("a\r\nb\xff", emit);
  split.feed("c\n\ntail", emit);
  // `tail` has no line end and comes out only here. Without this call the last words of a trainer
  // that ends without a newline would be lost.
  split.finish(emit);
  // The literal is broken before `c` because a hex escape takes every hex digit that follows, and
  // `c` is one. The empty string comes from the two line ends in a row.
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b\xEF\xBF\xBD" "c", "", "tail"}));
}

TEST(TrainRecords, LayoutBoundsAndLosses) {
  TrainEnv env;
  RunRecord rec;
  rec.id = "20250307-141502";
  rec.status = "completed";
  rec.started_at = "2025-03-07T14:15:02Z";
  rec.ended_at = "2025-03-07T14:16:00Z";
  rec.final_train_loss = 1.234f;
  // NaN stands for a diverged loss and must survive the trip through the file, unlike an absent
  // loss, which leaves its key out.
  rec.final_val_loss = std::numeric_limits<float>::quiet_NaN();
  rec.recipe.model.id = "m";
  ASSERT_TRUE(run::record::save(rec));
  const fs::path p = run::record::path_for(rec.id);
  const std::string text = testkit::read_file(p);
  // Fixes the order of the keys and shows that the unset `pid` is left out. The loss 1.234 is
  // stored as a float and written as the 64-bit value of that float, 1.2339999675750732.
  EXPECT_TRUE(text.starts_with("id = \"20250307-141502\"\nstatus = \"completed\"\n"
                               "started_at = \"2025-03-07T14:15:02Z\"\n"
                               "ended_at = \"2025-03-07T14:16:00Z\"\n"
                               "final_train_loss = 1.2339999675750732\n"
                               "final_val_loss = nan\n\n[recipe.model]\nid = \"m\"\n"))
      << text;
  EXPECT_NE(text.find("\n\n[recipe.dataset]\n"), std::string::npos);
  EXPECT_NE(text.find("\n\n[recipe.params]\n"), std::string::npos);
  EXPECT_NE(text.find("\n\n[recipe.run]\nadapter_dir = \"\"\n"), std::string::npos);
  const std::string json = testkit::tomllib_json(p);
  // Searched as text because NaN is not valid JSON and parsing it would fail.
  EXPECT_NE(json.find("\"final_val_loss\": NaN"), std::string::npos) << json;
  auto back = run::record::load(rec.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->final_train_loss, 1.234f);
  // NaN is unequal to itself, so `EXPECT_EQ` could never pass here.
  EXPECT_TRUE(std::isnan(*back->final_val_loss));

  const std::string head = "id = \"x\"\nstatus = \"running\"\nstarted_at = \"t\"\n";
  struct Case {
    std::string extra;
    bool reads;
  };
  // 4294967295 is the largest 32-bit pid; one more, a negative number or a string is refused. A
  // loss may be written as an integer or an infinity, and an unknown key is ignored.
  const Case cases[] = {
      {"pid = 4294967295\n", true},   {"pid = -1\n", false},
      {"pid = 4294967296\n", false},  {"final_train_loss = 2\n", true},
      {"final_val_loss = -inf\nunknown = 1\n", true}, {"pid = \"7\"\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    // The extra keys must come before `[recipe]`, since in TOML a key after a table header belongs
    // to that table.
    testkit::write_file(env.root / "r.toml", head + c.extra + "[recipe]\n");
    auto r = run::record::load_path(env.root / "r.toml");
    EXPECT_EQ(r.has_value(), c.reads) << (r ? "" : r.error().message());
  }
  // Without even an empty `[recipe]` table the record is refused, and the message has to name what
  // is absent.
  testkit::write_file(env.root / "r.toml", head);
  auto missing = run::record::load_path(env.root / "r.toml");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("recipe"), std::string::npos);
}

TEST(TrainRecords, IdsAndTimestamps) {
  TrainEnv env;
  EXPECT_EQ(run::id::stamp(0), "19700101-000000");
  // 1741356902 is 20154 whole days after the epoch, which is 7 March 2025, plus 51302 seconds,
  // which is 14:15:02.
  EXPECT_EQ(run::id::stamp(1741356902), "20250307-141502");
  const std::string iso = run::id::iso_now();
  ASSERT_EQ(iso.size(), 20u);
  EXPECT_EQ(iso[10], 'T');
  EXPECT_EQ(iso.back(), 'Z');
  // The pid suffix appears only if both calls to `new_id` fall in the same second. When the second
  // turns over between them the names differ, so the pair is tried again, up to three times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string plain = run::id::new_id();
    ASSERT_EQ(plain.size(), 15u);
    // Takes the plain name, as another run started in this second would, so that the next id has
    // to differ.
    fs::create_directories(paths::run_dir(plain));
    const std::string next = run::id::new_id();
    if (!next.starts_with(plain)) continue;  // the second changed in between
    EXPECT_EQ(next, plain + "-" + std::to_string(::getpid()));
    return;
  }
  FAIL() << "the clock never held still";
}

// A real run against the stand-in trainer.
class TrainRun : public ::testing::Test {
 protected:
  // `env` must stay declared ahead of `recipe`, whose initializer reads `env.home`; members are
  // built in the order they are declared.
  TrainEnv env;
  testkit::ScopedEnv path{"PATH", testing::path_with(testing::standin_bin_dir()).c_str()};
  TrainRecipe recipe = [this] {
    TrainRecipe r;
    r.model.id = "org/model";
    // The space in the name is deliberate: the path has to reach the trainer as one argument,
    // which the completed run checks in `argv`.
    r.dataset.path = (env.home.path() / "data set").string();
    r.run.adapter_dir = (env.home.path() / "adapters").string();
    return r;
  }();

  // The only run directory.
  fs::path run_dir() {
    std::vector<fs::path> dirs;
    for (const auto& e : fs::directory_iterator(env.root / "runs")) dirs.push_back(e.path());
    // `EXPECT` and not `ASSERT`, because a fatal assertion returns without a value and does not
    // compile in a function that has one. The empty case is handled below instead.
    EXPECT_EQ(dirs.size(), 1u);
    return dirs.empty() ? fs::path() : dirs.front();
  }
  std::vector<std::string> event_lines(const fs::path& dir) {
    std::vector<std::string> lines;
    std::istringstream in(testkit::read_file(dir / "events.jsonl"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
};

TEST_F(TrainRun, CompletesWithConsoleEventsAndRecord) {
  testkit::ScopedEnv slow("STANDIN_SLEEP", "0.3");
  std::ostringstream out;
  Result<void> result;
  // The thread writes `result` and `out`, so neither may be touched here until `join`.
  std::thread runner([&] { result = run::execute::real_run(recipe, out); });
  // While the trainer runs the record says running, with the trainer's pid.
  nlohmann::json running;
  const bool seen = testkit::eventually([&] {
    if (!fs::exists(env.root / "runs")) return false;
    for (const auto& e : fs::directory_iterator(env.root / "runs")) {
      if (!fs::exists(e.path() / "run.toml")) continue;
      // The last argument turns parse exceptions off. A record that cannot be parsed yet gives a
      // discarded value, which is not an object, and the poll tries again.
      running = nlohmann::json::parse(testkit::tomllib_json(e.path() / "run.toml"), nullptr, false);
      if (running.is_object() && running.contains("pid")) return true;
    }
    return false;
  });
  // Joined before any assertion that can return, because destroying a thread that is still
  // joinable ends the whole program.
  runner.join();
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_TRUE(seen);
  EXPECT_EQ(running["status"], "running");
  EXPECT_FALSE(running.contains("ended_at"));

  const fs::path dir = run_dir();
  const std::string id = dir.filename().string();
  const auto standin = nlohmann::json::parse(
      testkit::read_file(env.home.path() / "adapters" / "standin.json"));
  EXPECT_EQ(running["pid"], standin["pid"]);
  // The whole console text is compared, so order counts: standard output comes first, then
  // standard error, between the opening and closing lines of the run itself.
  EXPECT_EQ(out.str(), "train run " + id + " pid " + standin["pid"].dump() + "\n"
                       "Loading pretrained model\n"
                       "iter    1/60  val loss 2.041\n"
                       "iter   10/60  train loss 2.345\n"
                       "iter   10/60  saved adapter\n"
                       "\n"
                       "a warning on standard error\n"
                       "train run " + id + ": completed\n");
  EXPECT_EQ(standin["argv"][4], recipe.dataset.path);
  EXPECT_EQ(standin["argv"][26], (dir / "mlx.yaml").string());
  EXPECT_EQ(standin["sidecar"]["lora_parameters"]["rank"], 16);
  EXPECT_TRUE(fs::exists(env.home.path() / "adapters" / "0000010_adapters.safetensors"));

  const auto events = event_lines(dir);
  // One event for each line of the trainer, the blank one included. The run's own first and last
  // lines are not events.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[0], R"({"kind":"other","line":"Loading pretrained model"})");
  EXPECT_EQ(events[1], R"({"kind":"val_loss","iter":1,"loss":2.041})");
  EXPECT_EQ(events[2], R"({"iter":10,"kind":"report","loss":2.3450000286102295,)"
                       R"("lr":9.999999747378752e-06,"peak_mem":12.300000190734863,)"
                       R"("tokens_per_sec":412.5})");
  EXPECT_EQ(events[3], R"({"kind":"saved","iter":10})");
  EXPECT_EQ(events[5], R"({"kind":"other","line":"a warning on standard error"})");

  const auto done = nlohmann::json::parse(testkit::tomllib_json(dir / "run.toml"));
  EXPECT_EQ(done["id"], id);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_TRUE(done.contains("ended_at"));
  // The pid is dropped at the end because the system may give the number to another process later.
  EXPECT_FALSE(done.contains("pid"));
  EXPECT_EQ(done["final_train_loss"].get<double>(), static_cast<double>(2.345f));
  EXPECT_EQ(done["final_val_loss"].get<double>(), static_cast<double>(2.041f));
  EXPECT_EQ(done["recipe"]["model"]["id"], "org/model");
}

TEST_F(TrainRun, NonZeroExitRecordsFailed) {
  testkit::ScopedEnv code("STANDIN_EXIT", "1");
  std::ostringstream out;
  auto r = run::execute::real_run(recipe, out);
  ASSERT_FALSE(r);
  // The doubled wording comes from joining "exited" with the text of `exit_text`, which starts
  // with "exit code".
  EXPECT_EQ(r.error().message(), "mlx_lm.lora exited exit code: 1");
  const auto done = nlohmann::json::parse(testkit::tomllib_json(run_dir() / "run.toml"));
  EXPECT_EQ(done["status"], "failed");
  EXPECT_TRUE(done.contains("ended_at"));
  EXPECT_FALSE(done.contains("pid"));
  // A failed run keeps the losses it had reported.
  EXPECT_TRUE(done.contains("final_train_loss"));
}

TEST_F(TrainRun, InvalidUtf8AndAMegabyteOfStandardErrorComplete) {
  testkit::ScopedEnv bad("STANDIN_BAD_UTF8", "1");
  // A megabyte is more than a pipe normally holds. If standard error were read only after standard
  // output ended, the trainer would block on writing and the run would never finish.
  testkit::ScopedEnv mb("STANDIN_ERR_MB", "1");
  testkit::ScopedEnv quiet("STANDIN_QUIET", "1");
  std::ostringstream out;
  auto r = run::execute::real_run(recipe, out);
  ASSERT_TRUE(r) << r.error().message();
  const std::string text = out.str();
  // Two bad bytes in a row give two replacement characters, one for each.
  EXPECT_NE(text.find("bad \xEF\xBF\xBD\xEF\xBF\xBD bytes\n"), std::string::npos);
  EXPECT_NE(text.find("warn \xEF\xBF\xBD( bytes\n"), std::string::npos);
  EXPECT_NE(text.find(": completed\n"), std::string::npos);
  const auto events = event_lines(run_dir());
  // 1028 events in all, so no line is lost or merged under the load.
  EXPECT_EQ(events.size(), 2u + 1u + 1024u + 1u);
  EXPECT_EQ(events.back(), R"({"kind":"other","line":"a warning on standard error"})");
}

TEST_F(TrainRun, WithoutTheTrainerNothingIsMade) {
  testkit::ScopedEnv bare("PATH", testing::path_with(std::nullopt).c_str());
  std::ostringstream out;
  auto r = run::execute::run(std::nullopt, false, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "no trainer: neither mlx_lm.lora nor mlx-tarvo-server is on PATH — install one or skip "
            "to `vesk train run --dry-run`");
  // The trainer is looked up before anything is created, so a failed start leaves no run directory
  // behind.
  EXPECT_FALSE(fs::exists(env.root / "runs"));
  EXPECT_EQ(out.str(), "");
}

// A run ended by `train stop` or by an interrupt of this program, once the trainer has reported:
// the record says stopped, with the last losses, and the run's answer says why.
TEST_F(TrainRun, AStoppedOrInterruptedRunIsRecordedStoppedWithItsLastLosses) {
  testkit::ScopedEnv hold("STANDIN_HOLD", "30");
  struct Case {
    int signal;  // 0: `train stop`
    std::string why;
  };
  const Case cases[] = {
      {0, "by `vesk train stop`"}, {SIGINT, "by SIGINT"}, {SIGTERM, "by SIGTERM"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case starts without earlier runs, since `run_dir` expects exactly one and the poll
    // could otherwise match old events.
    fs::remove_all(env.root / "runs");
    std::ostringstream out;
    Result<void> result;
    std::thread runner([&] { result = run::execute::real_run(recipe, out); });
    // The trainer has reported its losses and holds on.
    const bool reported = testkit::eventually([&] {
      if (!fs::exists(env.root / "runs")) return false;
      for (const auto& e : fs::directory_iterator(env.root / "runs")) {
        const fs::path events = e.path() / "events.jsonl";
        if (fs::exists(events) &&
            testkit::read_file(events).find("\"saved\"") != std::string::npos) {
          return true;
        }
      }
      return false;
    });
    std::ostringstream stopped;
    // The stop command works through the record and the trainer's pid. The signal cases hit this
    // test process itself, so the run must catch the signal or the tests would die with it.
    if (c.signal == 0) {
      EXPECT_TRUE(stop::run(stopped)) << stopped.str();
    } else {
      ::kill(::getpid(), c.signal);
    }
    // Joined before the assertions, as a fatal one would leave the thread running.
    runner.join();
    ASSERT_TRUE(reported);
    const fs::path dir = run_dir();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "train run " + dir.filename().string() + " stopped " +
                                            c.why + " (last train loss 2.345, val loss 2.041)");
    const auto done = nlohmann::json::parse(testkit::tomllib_json(dir / "run.toml"));
    EXPECT_EQ(done["status"], "stopped");
    EXPECT_TRUE(done.contains("ended_at"));
    EXPECT_FALSE(done.contains("pid"));
    EXPECT_EQ(done["final_train_loss"].get<double>(), static_cast<double>(2.345f));
    EXPECT_EQ(done["final_val_loss"].get<double>(), static_cast<double>(2.041f));
  }
}

TEST_F(TrainRun, RefusedRecipeLeavesADirectoryWithoutRecord) {
  recipe.model.id.clear();
  std::ostringstream out;
  auto r = run::execute::real_run(recipe, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "model.id is empty — set it in the recipe");
  const fs::path dir = run_dir();
  // The recipe is refused after the run directory is made but before a record is saved, so the
  // listing has to cope with a directory that has none.
  EXPECT_FALSE(fs::exists(dir / "run.toml"));
  std::ostringstream listing;
  runs::list::run(listing);
  EXPECT_EQ(listing.str(), "train runs:\n  " + dir.filename().string() + "  (no run.toml)\n");
}

TEST_F(TrainRun, ConfigFlagLoadsStrictly) {
  std::ostringstream out;
  auto missing = run::execute::run((env.root / "nope.toml").string(), true, out);
  // A config named on the command line must exist; the defaults are not used in its place.
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("read "));
  ASSERT_TRUE(recipe::io::save(env.root / "mine.toml", recipe));
  ASSERT_TRUE(run::execute::run((env.root / "mine.toml").string(), true, out));
  // Also shows that the failed call above wrote nothing, since it shared `out`.
  EXPECT_TRUE(out.str().starts_with("train run --dry-run\n"));
  EXPECT_FALSE(fs::exists(env.root / "runs"));
}

}  // namespace
}  // namespace vesk::train
