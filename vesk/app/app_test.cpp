// Program entry: help and version texts, the early-exit order and the exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "testkit/temp_home.h"
#include "vesk/app/early_exit.h"
#include "vesk/app/run_cli.h"
#include "vesk/build_info/build_info.h"

namespace vesk::app {
namespace {

using ::testing::MatchesRegex;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Puts the program name in front, as argv has it. The array has no closing null pointer as main's
// argv does; only the count marks its end.
Outcome run(std::vector<const char*> args) {
  args.insert(args.begin(), "vesk");
  std::ostringstream out, err;
  const int status = main_body(static_cast<int>(args.size()), args.data(), out, err);
  return {status, out.str(), err.str()};
}

// The title is passed in because it changes with VESK_DEV; the text after it is the same for both
// titles and is kept in a data file.
std::string expected_usage(const std::string& title) {
  return title + "\n" +
         testkit::read_file(testkit::source_dir() / "vesk/app/testdata/usage_after_title.txt");
}

TEST(Help, ExactUsageText) {
  ::unsetenv("VESK_DEV");
  EXPECT_EQ(help_text(), expected_usage("Vesk Code (native foundation)"));
  const Outcome r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, help_text() + "\n");  // the text ends with a line feed: one empty line follows
  EXPECT_EQ(r.err, "");
}

TEST(Help, DevelopmentTitle) {
  ::setenv("VESK_DEV", "1", 1);
  // Taken before the variable is cleared again, since the environment is shared by the tests that
  // run later in this process.
  const std::string t = title();
  ::unsetenv("VESK_DEV");
  EXPECT_EQ(t, "\x1b[35mVesk Code [DEV]\x1b[0m (native foundation)");
  // Counted in bytes with the escapes: 5 for the colour, 15 for "Vesk Code [DEV]", 4 for the reset
  // and 20 for the rest, together 44.
  EXPECT_EQ(t.size(), 44u);
}

TEST(Version, ReportAndLine) {
  const std::string time_re = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";
  // MatchesRegex must match the whole string, so the report itself has no closing line feed; the
  // program adds it when printing. Only the shape of the time is checked.
  EXPECT_THAT(full_report(),
              MatchesRegex("vesk 0\\.1\\.0\n  commit : [0-9a-z]+\n  built  : " + time_re));
  EXPECT_THAT(version_line(),
              MatchesRegex("vesk 0\\.1\\.0 \\([0-9a-z]+, built " + time_re + "\\)"));
  for (const char* form : {"--version", "-V", "version"}) {
    const Outcome r = run({form});
    EXPECT_EQ(r.status, 0) << form;
    EXPECT_EQ(r.out, full_report() + "\n") << form;
  }
}

TEST(EarlyExits, HelpComesFirst) {
  ::unsetenv("VESK_DEV");
  // Help wins wherever it stands: after --print-config in the last row, and before a subcommand
  // word in the second.
  for (std::vector<const char*> args : {std::vector<const char*>{"-h", "-V", "--print-config"},
                                        std::vector<const char*>{"--help", "models"},
                                        std::vector<const char*>{"--print-config", "--help"}}) {
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, help_text() + "\n");
  }
  const Outcome v = run({"--version", "--print-config"});
  EXPECT_EQ(v.out, full_report() + "\n");
}

TEST(Exit, ErrorsGoToStandardErrorWithStatusOne) {
  struct Case {
    std::vector<const char*> args;
    std::string err;
  };
  // The --help row fails because the whole line is parsed before any early exit, and `--model=x`
  // is not an accepted form. "Help" fails because train's words are case-sensitive. In the last
  // row --arena is looked at first, and its missing prompt is an error instead of a reason to go
  // on to --context.
  const Case cases[] = {
      {{"--model"}, "error: missing value for --model\n"},
      {{"-p"}, "error: missing value for -p\n"},
      {{"--bogus"}, "error: unknown argument: --bogus\n"},
      {{"--help", "--model=x"}, "error: unknown argument: --model=x\n"},
      {{"train", "Help"},
       "error: Unknown train subcommand 'Help'. Use: status | config | models | datasets | run | "
       "runs | stop\n"},
      {{"--arena", "x", "--context", "y"}, "error: --arena requires --prompt\n"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace vesk::app
