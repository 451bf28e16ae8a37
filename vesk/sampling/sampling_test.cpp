// The sampling file, its reading rules and rendering, the key setter's messages, and the refusal
// to save over a file that does not read.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "testkit/scoped_env.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/sampling/flags.h"
#include "vesk/sampling/keys.h"
#include "vesk/sampling/store.h"

namespace vesk::sampling {
namespace {

namespace fs = std::filesystem;

fs::path file(const testkit::TempHome& home) { return home.path() / ".vesk" / "sampling.toml"; }

// The document as Python's TOML reader sees it.
nlohmann::json tomllib(const fs::path& path) {
  int status = 0;
  const std::string out = testkit::run_shell(
      "/usr/bin/python3 -c 'import json,sys,tomllib; "
      "print(json.dumps(tomllib.load(open(sys.argv[1],"
      "\"rb\"))))' " +
          testkit::shell_quote(path.string()),
      &status);
  EXPECT_EQ(status, 0) << out;
  return nlohmann::json::parse(out, nullptr, false);
}

class Sampling : public ::testing::Test {
 protected:
  void SetUp() override { flags::set({}); }
  void TearDown() override { flags::set({}); }
  testkit::TempHome home_;
};

TEST_F(Sampling, DefaultFileIsByteExactAndReadsBackInPython) {
  ASSERT_TRUE(store::save_config({}));
  EXPECT_EQ(testkit::read_file(file(home_)), "[sampling]\ntemperature = 0.699999988079071\n");
  const auto doc = tomllib(file(home_));
  EXPECT_EQ(static_cast<float>(doc["sampling"]["temperature"].get<double>()), 0.7f);
  EXPECT_EQ(store::load_config(), SamplingConfig{});
}

TEST_F(Sampling, RendersPresentKeysInOrder) {
  SamplingConfig c{.temperature = 1.0f, .top_k = 40, .repetition_penalty = 1.1f};
  ASSERT_TRUE(store::save_config(c));
  EXPECT_EQ(testkit::read_file(file(home_)),
            "[sampling]\ntemperature = 1.0\ntop_k = 40\nrepetition_penalty = 1.100000023841858\n");
  const auto doc = tomllib(file(home_));
  EXPECT_EQ(doc["sampling"]["top_k"], 40);
  EXPECT_EQ(static_cast<float>(doc["sampling"]["repetition_penalty"].get<double>()), 1.1f);
  EXPECT_FALSE(doc["sampling"].contains("top_p"));
  EXPECT_EQ(store::load_config(), c);
  ASSERT_TRUE(store::save_config({.temperature = 0.5f, .top_k = 40}));
  EXPECT_EQ(testkit::read_file(file(home_)), "[sampling]\ntemperature = 0.5\ntop_k = 40\n");
}

struct ReadCase {
  const char* text;
  SamplingConfig want;
};

TEST_F(Sampling, ReadingRules) {
  const SamplingConfig defaults;
  const ReadCase cases[] = {
      {"[sampling]\ntemperature = 1\n", {.temperature = 1.0f}},
      {"[sampling]\ntemperature = 9.5\n", {.temperature = 9.5f}},
      {"[sampling]\ntop_k = 40.0\ntop_p = 0.5\n", defaults},
      {"[sampling]\ntop_k = -1\n", defaults},
      {"[sampling]\ntemperature = \"hot\"\ntop_p = 0.5\n", defaults},
      {"sampling = 3\n", defaults},
      {"[other]\ntemperature = 0.1\n", defaults},
      {"[sampling]\ntop_p = 0.5\nmystery = 1\n", {.top_p = 0.5f}},
      {"[sampling\ntemperature = 0.1\n", defaults},
      {"sampling = [0.5, 0.9]\n", {.temperature = 0.5f, .top_p = 0.9f}},
      {"sampling = { temperature = 0.25, top_k = 7 }\n", {.temperature = 0.25f, .top_k = 7}},
      {"other = 1\n[sampling]\npresence_penalty = -1\n", {.presence_penalty = -1.0f}},
  };
  for (const auto& c : cases) {
    testkit::write_file(file(home_), c.text);
    EXPECT_EQ(store::load_config(), c.want) << c.text;
  }
  testkit::write_file(file(home_), "[sampling]\ntemperature = 0.1\n\xff\n");
  EXPECT_EQ(store::load_config(), defaults);
}

TEST_F(Sampling, NothingInstalledGivesDefaults) {
  const SamplingConfig s = flags::snapshot();
  EXPECT_EQ(s.temperature, 0.7f);
  EXPECT_FALSE(s.top_p || s.top_k || s.presence_penalty || s.repetition_penalty);
}

struct SetCase {
  const char* key;
  const char* value;
  const char* error;  // empty: accepted
};

TEST_F(Sampling, SetterMessages) {
  const SetCase cases[] = {
      {"temperature", "2", ""},
      {"temperature", "2.0001", "temperature must be in 0..=2, got 2.0001"},
      {"temperature", "nan", "temperature must be in 0..=2, got NaN"},
      {"temperature", "1e3", "temperature must be in 0..=2, got 1000"},
      {"temperature", "1e-50", ""},
      {"temperature", "1e99999", "temperature must be in 0..=2, got inf"},
      {"temperature", "-INF", "temperature must be in 0..=2, got -inf"},
      {"temperature", " 0.5", "temperature must be a number, got  0.5"},
      {"temperature", "0.5 ", "temperature must be a number, got 0.5 "},
      {"temperature", ".", "temperature must be a number, got ."},
      {"temperature", "1e", "temperature must be a number, got 1e"},
      {"temperature", "+.5e0", ""},
      {"temperature", "1.", ""},
      {"temperature", "0x1", "temperature must be a number, got 0x1"},
      {"top_p", "1.5", "top_p must be in 0..=1, got 1.5"},
      {"top_p", "3", "top_p must be in 0..=1, got 3"},
      {"top_k", "0", "top_k must be >= 1"},
      {"top_k", "+40", ""},
      {"top_k", "40.0", "top_k must be an integer >= 1, got 40.0"},
      {"top_k", "-1", "top_k must be an integer >= 1, got -1"},
      {"top_k", "4294967296", "top_k must be an integer >= 1, got 4294967296"},
      {"top_k", "4294967295", ""},
      {"top_k", "", "top_k must be an integer >= 1, got "},
      {"top_k", "+", "top_k must be an integer >= 1, got +"},
      {"top_k", " 4", "top_k must be an integer >= 1, got  4"},
      {"presence_penalty", "-2", ""},
      {"presence_penalty", "-2.5", "presence_penalty must be in -2..=2, got -2.5"},
      {"repetition_penalty", "0.9", "repetition_penalty must be in 1..=2, got 0.9"},
      {"Temperature", "0.5",
       "sampling key must be temperature|top_p|top_k|presence_penalty|repetition_penalty, got "
       "Temperature"},
  };
  for (const auto& c : cases) {
    auto r = keys::set_config_key(c.key, c.value);
    if (*c.error == '\0') {
      EXPECT_TRUE(r.has_value()) << c.key << "=" << c.value << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.key << "=" << c.value;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // The accepted ones were saved and installed as they went.
  EXPECT_EQ(flags::snapshot(), store::load_config());
  EXPECT_EQ(flags::snapshot().top_k, 4294967295u);
  EXPECT_EQ(flags::snapshot().temperature, 1.0f);
}

TEST_F(Sampling, ResetWordsClearOrRestore) {
  ASSERT_TRUE(keys::set_config_key("temperature", "0.3"));
  ASSERT_TRUE(keys::set_config_key("top_p", "0.9"));
  EXPECT_EQ(testkit::read_file(file(home_)),
            "[sampling]\ntemperature = 0.30000001192092896\ntop_p = 0.8999999761581421\n");
  ASSERT_TRUE(keys::set_config_key("top_p", "off"));
  ASSERT_TRUE(keys::set_config_key("temperature", "default"));
  EXPECT_EQ(testkit::read_file(file(home_)), "[sampling]\ntemperature = 0.699999988079071\n");
  EXPECT_EQ(flags::snapshot(), SamplingConfig{});
  // The words are case-sensitive.
  EXPECT_EQ(keys::set_config_key("top_p", "Off").error(), "top_p must be a number, got Off");
}

TEST_F(Sampling, FileThatDoesNotReadIsLeftAloneBySetter) {
  flags::set({.temperature = 0.1f});
  const std::string typo = "# mine\n[sampling]\ntemperature = 0.2\ntop_p = O.9\n";
  testkit::write_file(file(home_), typo);
  auto r = keys::set_config_key("top_k", "40");
  ASSERT_FALSE(r.has_value());
  // One line naming the file and where the reader stopped.
  EXPECT_TRUE(r.error().starts_with("read " + file(home_).string() +
                                    ": TOML parse error at line 4, column 9: "))
      << r.error();
  EXPECT_TRUE(r.error().ends_with(" (fix or remove the file; nothing was changed)")) << r.error();
  EXPECT_EQ(r.error().find('\n'), std::string::npos);
  EXPECT_EQ(testkit::read_file(file(home_)), typo);
  EXPECT_EQ(flags::snapshot().temperature, 0.1f);
  // Reading alone still falls back to the defaults.
  EXPECT_EQ(store::load_config(), SamplingConfig{});
}

TEST_F(Sampling, WithoutHomeNothingIsSavedOrInstalled) {
  testkit::ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(store::config_path().error(), "home directory not found");
  EXPECT_EQ(store::load_config(), SamplingConfig{});
  EXPECT_EQ(keys::set_config_key("temperature", "0.3").error(), "home directory not found");
  EXPECT_EQ(flags::snapshot(), SamplingConfig{});
}

TEST_F(Sampling, FailedSaveInstallsNothing) {
  // A file where the directory should be: the directory cannot be created.
  testkit::write_file(home_.path() / ".vesk", "");
  auto r = keys::set_config_key("temperature", "0.3");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("create " + (home_.path() / ".vesk").string() + ": "))
      << r.error();
  EXPECT_EQ(flags::snapshot(), SamplingConfig{});
}

}  // namespace
}  // namespace vesk::sampling
