/*
 * Checks the two flag readers as plain functions, then sends words through the dispatcher with
 * string streams in place of the terminal. The reader tables pin the edge cases: repeated flags, a
 * flag without a value, stray words, and a flag taken as another flag's value. The dispatch test
 * runs in a temporary home with its own train root, so what it expects of `runs` and `stop` rests
 * on there being no earlier runs.
 */
#include "vesk/app/train_commands/train_commands.h"

#include <sstream>

#include <gtest/gtest.h>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "vesk/app/early_exit.h"

namespace vesk::app::train_commands {
namespace {

TEST(TrainCommandLine, FlagReaders) {
  using args::ModelsFlags;
  using args::RunFlags;
  const std::pair<Args, ModelsFlags> models[] = {
      {{}, {}},
      {{"--source"}, {}},
      {{"--source", "hf", "--query", "org/repo"}, {"hf", "org/repo"}},
      {{"--query", "a", "--query"}, {std::nullopt, std::nullopt}},
      {{"x", "--source", "a", "--source", "b"}, {"b", std::nullopt}},
  };
  for (const auto& [in, want] : models) EXPECT_EQ(args::models_flags(in), want);
  const std::pair<Args, RunFlags> runs[] = {
      {{}, {}},
      {{"--config", "a", "--config", "b"}, {"b", false}},
      {{"x", "--dry-run"}, {std::nullopt, true}},
      {{"--config", "--dry-run"}, {"--dry-run", false}},
      {{"--config", "a", "--config"}, {std::nullopt, false}},
  };
  for (const auto& [in, want] : runs) EXPECT_EQ(args::run_flags(in), want);
}

TEST(TrainCommandLine, DispatchAndHelp) {
  testkit::TempHome home;
  testkit::ScopedEnv root("VESK_TRAIN_ROOT", (home.path() / "t").c_str());
  std::ostringstream help;
  ASSERT_TRUE(handle_train_subcommand("help", {}, help));
  EXPECT_EQ(help.str(), kHelp);
  std::size_t lines = 0;
  // The comparison yields a bool, which adds one for each newline.
  for (char c : help.str()) lines += c == '\n';
  EXPECT_EQ(lines, 12u);
  EXPECT_NE(help_text().find(std::string(kHelp)), std::string::npos);

  std::ostringstream out;
  auto bad = handle_train_subcommand("Help", {}, out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), Error::Kind::Cli);
  EXPECT_EQ(bad.error().message(),
            "Unknown train subcommand 'Help'. Use: status | config | models | datasets | run | "
            "runs | stop");
  // This reuses the stream given to the unknown word, so the prefix check below also shows that
  // the failed dispatch wrote nothing.
  ASSERT_TRUE(handle_train_subcommand("status", {}, out));
  EXPECT_TRUE(out.str().starts_with("train status\n"));
  std::ostringstream runs;
  ASSERT_TRUE(handle_train_subcommand("runs", {}, runs));
  EXPECT_EQ(runs.str(), "train runs: (none)\n");
  std::ostringstream models;
  // The value is case-sensitive too, and the message arrives unchanged through the blocking pool.
  auto unknown = handle_train_subcommand("models", {"--source", "HF"}, models);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown --source HF. Use: on-device | hf");
  std::ostringstream stop;
  EXPECT_EQ(handle_train_subcommand("stop", {}, stop).error().message(), "no running train job");
}

}  // namespace
}  // namespace vesk::app::train_commands
