// The `agent` grammar: spawn's flags, the id and message words, the usage text and the errors
// that come before any file is touched.
#include "vesk/app/agent_commands/agent_commands.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"

namespace vesk::app::agent_commands {
namespace {
using args::SpawnFlags;

// Flags are read only ahead of the prompt's own words: `--label x fix it --model m` gives label
// "x" and the prompt "fix it --model m". A flag without its value empties the whole result, so
// `--model m --model` loses the first "m" too. An unknown flag is skipped, a repeated one takes
// its last value, and words after an explicit `--prompt p` are dropped.
TEST(AgentGrammar, SpawnFlags) {
  struct Case {
    Args words;
    SpawnFlags want;
  } cases[] = {
      {{"fix", "the", "tests"}, {.prompt = "fix the tests"}},
      {{"--label", "x", "fix", "it", "--model", "m"}, {.label = "x", .prompt = "fix it --model m"}},
      {{"--prompt"}, {}},
      {{"-p"}, {}},
      {{"-p", "anthropic", "-m", "m1", "-l", "l", "--prompt", "-x"},
       {.provider = "anthropic", .model = "m1", .label = "l", .prompt = "-x"}},
      {{"--label", "a", "--label", "b", "--bogus", "go"}, {.label = "b", .prompt = "go"}},
      {{"", "x"}, {.prompt = " x"}},
      {{"--prompt", "p", "extra", "words"}, {.prompt = "p"}},
      {{"--model", "m", "--model"}, {}},
  };
  for (const auto& c : cases) {
    // The whole struct is compared, so a field that a row does not name must still have its
    // default. The words are printed because the rows have no names.
    EXPECT_EQ(args::spawn_flags(c.words), c.want) << ::testing::PrintToString(c.words);
  }
  // No words at all gives nullopt, not an empty string, which keeps a missing message apart from
  // an empty one.
  EXPECT_EQ(args::message_from_args({}), std::nullopt);
  EXPECT_EQ(args::message_from_args({"a", "b"}), "a b");
}

TEST(AgentGrammar, ActionsAndTheirErrors) {
  testkit::TempHome home;
  // The root lies inside the temporary home and is not created here; the check for its absence
  // near the end depends on that.
  testkit::ScopedEnv root("VESK_AGENTS_ROOT", (home.path() / "agents").c_str());
  config::LoadedConfig loaded;
  struct Case {
    std::optional<std::string> action;
    Args args;
    const char* error;  // nullptr: success
    // The exact text expected on the stream, for failures as well.
    const char* out;
  } cases[] = {
      {std::nullopt, {}, nullptr, ""},
      {"help", {"ignored"}, nullptr, kUsage},
      {"list", {"extra"}, nullptr, ""},
      {"Spawn",
       {},
       "Unknown agent subcommand 'Spawn'. Use: spawn | list | send | attach | stop | "
       "interrupt | worker",
       ""},
      {"spawn", {"--prompt"}, "vesk agent spawn requires --prompt <text>", ""},
      {"spawn", {"-p"}, "vesk agent spawn requires --prompt <text>", ""},
      {"send", {}, "agent command requires an id", ""},
      {"attach", {}, "agent command requires an id", ""},
      {"stop", {}, "agent command requires an id", ""},
      {"interrupt", {}, "agent command requires an id", ""},
      {"worker", {}, "agent command requires an id", ""},
      {"send", {"agent-1-0"}, "vesk agent send requires a message", ""},
      {"interrupt", {"agent-1-0"}, "vesk agent interrupt requires a message", ""},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    auto r = handle_agent_subcommand(c.action, c.args, loaded, out);
    const std::string name = c.action.value_or("(none)");
    if (c.error == nullptr) {
      // The streamed part runs only when the expectation fails, so error() is not called on a
      // success.
      EXPECT_TRUE(r.has_value()) << name << ": " << r.error().display();
    } else {
      // An ASSERT leaves the test at once; the lines below may therefore read r.error().
      ASSERT_FALSE(r.has_value()) << name;
      EXPECT_EQ(r.error().kind(), Error::Kind::Cli);
      EXPECT_EQ(r.error().message(), c.error) << name;
    }
    EXPECT_EQ(out.str(), c.out) << name;
  }
  // An unknown agent fails before anything is made in its name.
  for (const char* action : {"send", "interrupt", "stop", "attach"}) {
    std::ostringstream out;
    // The word "hi" is there for send and interrupt, which would otherwise stop at the missing
    // message and never look for the agent.
    auto r = handle_agent_subcommand(action, {"agent-9-0", "hi"}, loaded, out);
    ASSERT_FALSE(r.has_value()) << action;
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message is left open.
    EXPECT_EQ(r.error().message().rfind("read " + agent::store::meta_path("agent-9-0").string(), 0),
              0u)
        << r.error().message();
  }
  // Checked after all the calls above, so `list` on a missing root is also shown not to create it.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "agents"));
  std::string usage = kUsage;
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 7);
}

TEST(AgentGrammar, WorkerProgram) {
  testkit::TempHome home;
  // A test binary is not called "vesk": the installed program stands in.
  EXPECT_EQ(detach::worker_bin(), home.path() / ".local" / "bin" / "vesk");
}

}  // namespace
}  // namespace vesk::app::agent_commands
