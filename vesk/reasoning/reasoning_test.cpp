// The reasoning file and its setters: words, the display byte, seeding and failed saves.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testkit/scoped_env.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/reasoning/flags.h"
#include "vesk/reasoning/keys.h"
#include "vesk/reasoning/store.h"

namespace vesk::reasoning {
namespace {

namespace fs = std::filesystem;

class Reasoning : public ::testing::Test {
 protected:
  void TearDown() override {
    flags::set_effort("");
    flags::set_display("summary");
  }
  fs::path file() const { return home_.path() / ".vesk" / "reasoning.toml"; }
  testkit::TempHome home_;
};

TEST_F(Reasoning, NothingInstalled) {
  EXPECT_EQ(flags::effort(), "");
  EXPECT_EQ(flags::display(), "summary");
  static_assert(sizeof(flags::Display) == 1);
}

TEST_F(Reasoning, DefaultFileIsByteExactAndReadsBackInPython) {
  ASSERT_TRUE(store::save_config({}));
  EXPECT_EQ(testkit::read_file(file()),
            "[reasoning]\ndisplay = \"summary\"\neffort = \"medium\"\n");
  int status = 0;
  const std::string out = testkit::run_shell(
      "/usr/bin/python3 -c 'import json,sys,tomllib; "
      "print(json.dumps(tomllib.load(open(sys.argv[1],"
      "\"rb\"))))' " +
          testkit::shell_quote(file().string()),
      &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(nlohmann::json::parse(out),
            (nlohmann::json{{"reasoning", {{"display", "summary"}, {"effort", "medium"}}}}));
}

TEST_F(Reasoning, ReadingAndSeeding) {
  struct Case {
    const char* text;
    ReasoningConfig want;
    const char* display;  // the seeded mode
  };
  const Case cases[] = {
      {"[reasoning]\ndisplay = \"FULL\"\n", {"FULL", "medium"}, "summary"},
      {"[reasoning]\ndisplay = \"full\"\neffort = \"turbo\"\n", {"full", "turbo"}, "full"},
      {"[reasoning]\ndisplay = \"off\"\n", {"off", "medium"}, "off"},
      {"[reasoning]\neffort = 3\n", {}, "summary"},
      {"reasoning = 1\n", {}, "summary"},
  };
  for (const auto& c : cases) {
    testkit::write_file(file(), c.text);
    const ReasoningConfig got = store::load_config();
    EXPECT_EQ(got, c.want) << c.text;
    keys::seed_flags(got);
    EXPECT_EQ(flags::display(), c.display) << c.text;
    EXPECT_EQ(flags::effort(), c.want.effort) << c.text;
  }
}

TEST_F(Reasoning, Setters) {
  EXPECT_EQ(keys::set_effort("High").error(),
            "reasoning effort must be none|low|medium|high|max|xhigh, got High");
  EXPECT_EQ(keys::set_display("verbose").error(),
            "reasoning display must be off|summary|full, got verbose");
  EXPECT_FALSE(fs::exists(file()));

  testkit::write_file(file(), "[reasoning]\neffort = \"turbo\"\n");
  ASSERT_TRUE(keys::set_display("full"));
  EXPECT_EQ(flags::display(), "full");
  EXPECT_EQ(flags::effort(), "turbo");
  ASSERT_TRUE(keys::set_effort("xhigh"));
  EXPECT_EQ(flags::effort(), "xhigh");
  EXPECT_EQ(testkit::read_file(file()), "[reasoning]\ndisplay = \"full\"\neffort = \"xhigh\"\n");
  EXPECT_EQ(flags::set_display(""), flags::Display::summary);
}

TEST_F(Reasoning, FailuresChangeNothing) {
  flags::set_effort("low");
  flags::set_display("off");
  const std::string broken = "[reasoning]\ndisplay = [\n";
  testkit::write_file(file(), broken);
  auto r = keys::set_effort("high");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("read " + file().string() + ": ")) << r.error();
  EXPECT_EQ(testkit::read_file(file()), broken);
  {
    testkit::ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(keys::set_display("full").error(), "home directory not found");
  }
  EXPECT_EQ(flags::effort(), "low");
  EXPECT_EQ(flags::display(), "off");
}

}  // namespace
}  // namespace vesk::reasoning
