// Which command.toml files make a command skill, how typed text becomes arguments, and what
// the two kinds of run show.
#include "vesk/command_skill/command_skill.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/temp_home.h"

namespace vesk::command_skill {
namespace {
namespace fs = std::filesystem;

class CommandDir : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "tool"; }
  void script(const std::string& rel, const std::string& body) {
    testkit::write_file(dir() / rel, "#!/bin/sh\n" + body);
    ::chmod((dir() / rel).c_str(), 0755);
  }
  std::optional<CommandSkill> with(const std::string& toml) {
    testkit::write_file(dir() / "command.toml", toml);
    return load_from_skill_dir(dir(), "from registry");
  }
  // The run's result and what it wrote to standard output.
  std::pair<Result<void>, std::string> run_of(const CommandSkill& c,
                                              const std::optional<std::string>& text) {
    testing::internal::CaptureStdout();
    auto r = run(c, text);
    return {std::move(r), testing::internal::GetCapturedStdout()};
  }

  testkit::TempDir tmp_;
};

TEST_F(CommandDir, WhichFilesLoad) {
  script("bin/go.sh", "exit 0\n");
  script("top.sh", "exit 0\n");
  fs::create_directories(dir() / "sub");
  const std::pair<const char*, bool> cases[] = {
      {"run = \"bin/go.sh\"\n", true},
      {"run = \"./top.sh\"\n", true},
      {"run = \"bin\\\\go.sh\"\n", false},  // no such file: the backslash separates nothing here
      {"run = \"../tool/top.sh\"\n", false},
      {"run = \"bin//go.sh\"\n", false},
      {"run = \"bin/\"\n", false},
      {"run = \"\"\n", false},
      {"run = \"/bin/true\"\n", false},
      {"run = \"\\\\top.sh\"\n", false},
      {"run = \"sub\"\n", false},
      {"run = \"none.sh\"\n", false},
      {"run = 3\n", false},
      {"run = \"top.sh\"\ninteractive = \"no\"\n", false},
      {"run = \"top.sh\"\nargs_passthrough = 1\n", false},
      {"run = \"top.sh\"\nrun = \"top.sh\"\n", false},
      {"name = \"n\"\n", false},
      {"run = [\n", false},
  };
  for (auto [toml, ok] : cases) EXPECT_EQ(with(toml).has_value(), ok) << toml;
  fs::remove(dir() / "command.toml");
  EXPECT_FALSE(load_from_skill_dir(dir(), "x"));
  const auto c = with("run = \"top.sh\"\nother = 1\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "tool");
  EXPECT_EQ(c->description, "from registry");
  EXPECT_EQ(c->program, dir() / "top.sh");
  EXPECT_EQ(c->dir, dir());
  EXPECT_TRUE(c->interactive);
  EXPECT_TRUE(c->args_passthrough);
  const auto d = with(
      "name = \"label\"\ndescription = \"own\"\nrun = \"top.sh\"\ninteractive = false\n"
      "args_passthrough = false\n");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "label");
  EXPECT_EQ(d->description, "own");
  EXPECT_FALSE(d->interactive);
  EXPECT_FALSE(d->args_passthrough);
}

TEST(Words, SplitLikeAShellWithoutExpanding) {
  using W = std::vector<std::string>;
  const std::pair<const char*, std::optional<W>> cases[] = {
      {"a \"b c\" d", W{"a", "b c", "d"}},
      {"  'x y'z  ", W{"x yz"}},
      {"a\\ b \\\"q", W{"a b", "\"q"}},
      {"\"in \\\"q\\\" \\n\"", W{"in \"q\" \\n"}},
      {"$(touch /tmp/x) `id` ~ *", W{"$(touch", "/tmp/x)", "`id`", "~", "*"}},
      {"\"\"", W{""}},
      {"", W{}},
      {"a \"b", std::nullopt},
      {"a 'b", std::nullopt},
      {"a\\", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(split_words(text), want) << text;
}

TEST_F(CommandDir, ArgumentsFollowTheFlagAndFallBackOnWhiteSpace) {
  script("p.sh", "");
  auto c = *with("run = \"p.sh\"\n");
  using W = std::vector<std::string>;
  EXPECT_EQ(arguments(c, "a \"b c\" d"), (W{"a", "b c", "d"}));
  EXPECT_EQ(arguments(c, "a \"b"), (W{"a", "\"b"}));
  EXPECT_EQ(arguments(c, "  x\t\"y  "), (W{"x", "\"y"}));
  EXPECT_EQ(arguments(c, std::nullopt), W{});
  c.args_passthrough = false;
  EXPECT_EQ(arguments(c, "a b"), W{});
}

TEST_F(CommandDir, CapturedRunShowsOutputThenTheExit) {
  script("fail.sh", "printf 'out'\nprintf 'err\\n' >&2\nexit 3\n");
  script("errs.sh", "printf 'only err' >&2\n");
  script("args.sh", "for a in \"$@\"; do echo \"[$a]\"; done\npwd\nread x || echo eof\n");
  script("kill.sh", "kill -9 $$\n");
  auto c = *with("run = \"fail.sh\"\ninteractive = false\n");
  auto [r, out] = run_of(c, std::nullopt);
  EXPECT_EQ(out, "out\nerr\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "command-skill 'tool' exited with exit status: 3");
  c = *with("run = \"errs.sh\"\ninteractive = false\n");
  std::tie(r, out) = run_of(c, std::nullopt);
  EXPECT_TRUE(r);
  EXPECT_EQ(out, "only err");
  c = *with("run = \"args.sh\"\ninteractive = false\n");
  std::tie(r, out) = run_of(c, "a \"b c\" d");
  EXPECT_TRUE(r);
  EXPECT_EQ(out, "[a]\n[b c]\n[d]\n" + fs::canonical(dir()).string() + "\neof\n");
  c = *with("run = \"kill.sh\"\ninteractive = false\n");
  std::tie(r, out) = run_of(c, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "command-skill 'tool' exited with signal: 9 (SIGKILL)");
}

TEST_F(CommandDir, InteractiveRunAndLaunchFailures) {
  script("ok.sh", "echo \"$#\" > count\nexit ${1:-0}\n");
  testkit::write_file(dir() / "plain.txt", "not a program\n");
  ::chmod((dir() / "plain.txt").c_str(), 0755);
  auto c = *with("run = \"ok.sh\"\n");
  EXPECT_TRUE(run(c, "0 x y"));
  EXPECT_EQ(testkit::read_file(dir() / "count"), "3\n");
  auto r = run(c, "4");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "command-skill 'tool' exited with exit status: 4");
  for (const char* toml : {"run = \"plain.txt\"\n", "run = \"plain.txt\"\ninteractive = false\n"}) {
    c = *with(toml);
    r = run(c, std::nullopt);
    ASSERT_FALSE(r) << toml;
    EXPECT_EQ(r.error().message(), "command-skill 'tool' failed to launch " +
                                       (dir() / "plain.txt").string() +
                                       ": Exec format error (os error 8)")
        << toml;
  }
}

}  // namespace
}  // namespace vesk::command_skill
