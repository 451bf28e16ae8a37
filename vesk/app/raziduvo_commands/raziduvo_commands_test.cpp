// The staging command line: the switch with its notes, the gate while off, usage errors before
// any file is read, and the argument readers.
#include "vesk/app/raziduvo_commands/raziduvo_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "testkit/temp_home.h"
#include "vesk/raziduvo/config.h"

namespace vesk::app::raziduvo_commands {
namespace {

namespace fs = std::filesystem;

class RaziduvoWordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("VESK_RAZIDUVO_ROOT", root_.c_str(), 1);
    ::unsetenv("VESK_RAZIDUVO_ENABLED");
    raziduvo::config::invalidate::invalidate();
  }
  void TearDown() override {
    ::unsetenv("VESK_RAZIDUVO_ROOT");
    ::unsetenv("VESK_RAZIDUVO_ENABLED");
  }
  fs::path file() const { return root_ / "raziduvo.toml"; }
  std::string text() const {
    std::ifstream in(file(), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  testkit::TempHome home_;
  fs::path root_ = home_.path() / "stage";
};

TEST_F(RaziduvoWordsTest, ToggleAlreadyAndOverrideNote) {
  struct Case {
    bool stored;
    const char* word;
    const char* env;  // nullptr: unset
    const char* out;
    const char* err;
  } cases[] = {
      {false, "on", nullptr, "raziduvo on\n", ""},
      {true, "on", nullptr, "raziduvo already on\n", ""},
      {true, "on", "0",
       "raziduvo already on\n",
       "note: VESK_RAZIDUVO_ENABLED=0 overrides raziduvo.toml \u2014 effective state is off\n"},
      {true, "off", "yes", "raziduvo off\n",
       "note: VESK_RAZIDUVO_ENABLED=yes overrides raziduvo.toml \u2014 effective state is on\n"},
      {true, "off", "FALSE", "raziduvo off\n", ""},
      {false, "off", "", "raziduvo already off\n",
       "note: VESK_RAZIDUVO_ENABLED= overrides raziduvo.toml \u2014 effective state is on\n"},
      {false, "on", "False", "raziduvo on\n",
       "note: VESK_RAZIDUVO_ENABLED=False overrides raziduvo.toml \u2014 effective state is off\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " " + (c.env ? c.env : "(unset)"));
    testkit::write_file(file(), c.stored ? "enabled = true\n# kept\n" : "enabled = false\n# kept\n");
    if (c.env) {
      ::setenv("VESK_RAZIDUVO_ENABLED", c.env, 1);
    } else {
      ::unsetenv("VESK_RAZIDUVO_ENABLED");
    }
    std::ostringstream out, err;
    auto ran = handle_raziduvo_subcommand(c.word, {}, out, err);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_TRUE(*ran);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
    const bool already = std::string(c.out).find("already") != std::string::npos;
    // "already" leaves the file as it was; a change rewrites it from the record.
    EXPECT_EQ(text().find("# kept") != std::string::npos, already);
    EXPECT_EQ(raziduvo::save::load_file_fresh::load_file_fresh()->enabled,
              std::string(c.word) == "on");
  }
}

TEST_F(RaziduvoWordsTest, OffGateUnknownWordsAndUsageExitOne) {
  const std::string off =
      "raziduvo is off\\. Turn it on with `vesk raziduvo on` \\(or VESK_RAZIDUVO_ENABLED=1\\)\\.\n";
  EXPECT_EXIT(handle_raziduvo_subcommand("tune", {"/m"}, std::cout, std::cerr),
              ::testing::ExitedWithCode(1), off);
  EXPECT_EXIT(handle_raziduvo_subcommand("bogus", {}, std::cout, std::cerr),
              ::testing::ExitedWithCode(1), off);
  EXPECT_FALSE(fs::exists(file()));

  ::setenv("VESK_RAZIDUVO_ENABLED", "1", 1);
  struct Case {
    const char* word;
    const char* usage;
  } usages[] = {
      {"tune", "Usage: vesk raziduvo tune <model-path> \\[data-dir\\] \\[iters\\]\n"},
      {"auto-tune", "Usage: vesk raziduvo auto-tune <model-path> \\[data-dir\\] \\[iters\\]\n"},
      {"promote", "Usage: vesk raziduvo promote <candidate>\n"},
      {"rollback", "Usage: vesk raziduvo rollback <name>\n"},
      {"test", "Usage: vesk raziduvo test <candidate>\n"},
      {"update", "Usage: vesk raziduvo update <hf-org/repo>\n"},
      {"Status",
       "Unknown raziduvo subcommand 'Status'\\. Use: on \\| off \\| status \\| update \\| tune \\| "
       "test \\| export \\| auto-tune \\| resume \\| promote \\| rollback\n"},
  };
  for (const Case& c : usages) {
    SCOPED_TRACE(c.word);
    EXPECT_EXIT(handle_raziduvo_subcommand(c.word, {}, std::cout, std::cerr),
                ::testing::ExitedWithCode(1), std::string("^") + c.usage + "$");
  }
  EXPECT_FALSE(fs::exists(file()));  // nothing was read into being or written
  std::ostringstream out, err;
  auto later = handle_raziduvo_subcommand("export", {}, out, err);
  ASSERT_FALSE(later);
  EXPECT_TRUE(later.error().message().starts_with("export: 0 chat rows from "))
      << later.error().message();
}

TEST_F(RaziduvoWordsTest, ExportPrintsBothCounts) {
  ::setenv("VESK_RAZIDUVO_ENABLED", "1", 1);
  const fs::path sessions = home_.path() / ".vesk" / "sessions";
  fs::create_directories(sessions);
  fs::copy(testkit::source_dir() / "vesk/session_export/testdata/sessions", sessions,
           fs::copy_options::recursive);
  std::ostringstream out, err;
  auto ran = handle_raziduvo_subcommand("export", {}, out, err);
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(out.str(), "raziduvo export: 9 train / 2 valid conversations\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_TRUE(fs::exists(root_ / "2_test" / "_data-oldchats" / "valid.jsonl"));
}

TEST_F(RaziduvoWordsTest, ArgumentReaders) {
  EXPECT_EQ(args::data_arg::data_arg({"m"}), (root_ / "2_test" / "_data-oldchats").string());
  EXPECT_EQ(args::data_arg::data_arg({"m", ""}), (root_ / "2_test" / "_data-oldchats").string());
  EXPECT_EQ(args::data_arg::data_arg({"m", "/d"}), "/d");
  struct Case {
    const char* third;
    std::uint32_t iters;
  } cases[] = {{"+7", 7},  {"7", 7},    {"4294967295", 4294967295u}, {"4294967296", 40},
               {"9999999999", 40}, {"1a", 40}, {"", 40}, {"+", 40}, {"-1", 40}, {"++7", 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.third);
    EXPECT_EQ(args::iters_arg::iters_arg({"m", "d", c.third}), c.iters);
  }
  EXPECT_EQ(args::iters_arg::iters_arg({"m", "d"}), 40u);
  std::ostringstream err;
  EXPECT_EQ(args::required_arg::required_arg({""}, "u", err), "");
}

}  // namespace
}  // namespace vesk::app::raziduvo_commands
