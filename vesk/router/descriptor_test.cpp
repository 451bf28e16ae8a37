// Endpoint descriptor files as the router reads them, and the built-in fallbacks.
#include "vesk/router/descriptor.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "vesk/router/metal.h"

namespace vesk::router::descriptor::load {
namespace {
namespace fs = std::filesystem;

// Runs each text through parse_descriptor and compares either the whole record or a fragment of
// the error message.
TEST(DescriptorParse, FormsAndErrors) {
  const Declared full{"box", "http://h:1/v1", "metal", "lmstudio", true, 0.5F, {"worker"}};
  struct Case {
    const char* text;
    // Empty means the text must be rejected, and then `error` is the fragment to look for;
    // otherwise `error` is unused and null.
    std::optional<Declared> want;
    const char* error;  // a part of the error text
  };
  // The first three texts spell the same record as a table, an inline table and an array, so all
  // must equal `full`. The first also carries `extra` and `[other]`, which must be ignored. Later
  // entries cover defaults, an integer cost, missing fields and syntax errors; where both `id` and
  // `url` are absent, `id` is the one reported.
  const Case cases[] = {
      {"[declared]\nid = \"box\"\nurl = \"http://h:1/v1\"\nadapter = \"metal\"\nprovider = "
       "\"lmstudio\"\nonline_only = true\ncost_per_mtok = 0.5\ntags = [\"worker\"]\nextra = 1\n"
       "[other]\nx = 2\n",
       full, nullptr},
      {"declared = { id = \"box\", url = \"http://h:1/v1\", adapter = \"metal\", provider = "
       "\"lmstudio\", online_only = true, cost_per_mtok = 0.5, tags = [\"worker\"] }\n",
       full, nullptr},
      {"declared = [\"box\", \"http://h:1/v1\", \"metal\", \"lmstudio\", true, 0.5, "
       "[\"worker\"]]\n",
       full, nullptr},
      {"declared = [\"a\", \"u\", \"metal\", \"p\"]\n",
       Declared{"a", "u", "metal", "p", false, 0.0F, {}}, nullptr},
      {"[declared]\nid = \"a\"\nurl = \"u\"\nadapter = \"m\"\nprovider = \"p\"\ncost_per_mtok = "
       "2\n",
       Declared{"a", "u", "m", "p", false, 2.0F, {}}, nullptr},
      {"title = \"x\"\n", std::nullopt, "missing field `declared`"},
      {"[declared]\nid = \"a\"\nadapter = \"m\"\nprovider = \"p\"\n", std::nullopt,
       "missing field `url`"},
      {"[declared]\nadapter = \"m\"\nprovider = \"p\"\n", std::nullopt, "missing field `id`"},
      {"declared = [\"a\", \"u\", \"m\"]\n", std::nullopt,
       "invalid length 3, expected struct Declared with 7 elements"},
      {"[declared]\nid = \"a\"\nid = \"b\"\n", std::nullopt, "line 3"},
      {"declared = 3\n", std::nullopt, "struct Declared"},
      {"[declared\n", std::nullopt, "TOML parse error"},
  };
  for (const auto& c : cases) {
    auto got = parse_descriptor(c.text);
    if (c.want) {
      // ASSERT stops the test here, because the next line dereferences the result.
      ASSERT_TRUE(got) << c.text << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_NE(got.error().message().find(c.error), std::string::npos)
          << c.text << " -> " << got.error().message();
    }
  }
}

TEST(DescriptorBuiltins, DetectedRuntimes) {
  // Port 9999 must not show up in the URL, since the ollama branch has its own fixed port.
  auto ollama = builtin_detected(Detected{"auto", "ollama", 9999, false});
  EXPECT_EQ(ollama.id, "ollama");
  EXPECT_EQ(ollama.url, "http://127.0.0.1:11434/v1");
  EXPECT_EQ(ollama.provider, "ollama");
  // With no provider given, the backend decides, and the port appears in both the id and the URL.
  auto compat = builtin_detected(Detected{"openai_compat", std::nullopt, 8080, false});
  EXPECT_EQ(compat.id, "openai-compat-8080");
  EXPECT_EQ(compat.url, "http://127.0.0.1:8080/v1");
  EXPECT_EQ(compat.provider, "lmstudio");
  // A backend other than "openai_compat" takes the last branch, which still uses the detected
  // port.
  auto lms = builtin_detected(Detected{"lmstudio", std::nullopt, 1234, false});
  EXPECT_EQ(lms.id, "lmstudio");
  EXPECT_EQ(lms.url, "http://127.0.0.1:1234/v1");
  EXPECT_EQ(lms.tags, (std::vector<std::string>{"planner", "worker"}));
  EXPECT_EQ(lms.adapter, "metal");
  EXPECT_FALSE(lms.online_only);
  auto none = builtin_no_local_inference();
  EXPECT_EQ(none.id, "__no_local_inference__");
  EXPECT_EQ(none.url, "http://127.0.0.1:0/v1");
  EXPECT_EQ(none.provider, "mlx");
  EXPECT_TRUE(none.online_only);
  EXPECT_TRUE(none.tags.empty());
}

// Points the endpoints directory at a temporary one, so the tests don't depend on the descriptors
// of the user running them.
class DescriptorDir : public ::testing::Test {
 protected:
  testkit::TempHome home_;
  testkit::TempDir dir_{"endpoints"};
  // Must stay below `dir_`: members are initialized in declaration order and this one reads the
  // path of `dir_`.
  testkit::ScopedEnv env_{"VESK_ENDPOINTS_DIR", dir_.path().string().c_str()};
  std::ostringstream err_;
  int detections_ = 0;
  // Replaces the real runtime probe with a fixed answer and counts how often it is asked for.
  // Messages collect in `err_` across calls within one test.
  std::vector<Declared> load(std::optional<Detected> found) {
    return load_descriptors(err_, [&, found] {
      ++detections_;
      return found;
    });
  }
};

TEST_F(DescriptorDir, EndpointsDirFromEnvironmentElseHome) {
  EXPECT_EQ(endpoints_dir(), dir_.path());
  // Hides the fixture's variable, so the lookup has to go on to the home directory.
  testkit::ScopedEnv unset("VESK_ENDPOINTS_DIR", std::nullopt);
  EXPECT_EQ(endpoints_dir(), home_.path() / ".vesk" / "endpoints");
}

TEST_F(DescriptorDir, EmptyDirectoryFallsBackOnce) {
  auto got = load(Detected{"openai_compat", std::nullopt, 8080, false});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "openai-compat-8080");
  // Checked before the second load because both write to the same stream: a detected runtime must
  // print nothing, so the text read later is the notice alone.
  EXPECT_EQ(err_.str(), "");
  auto none = load(std::nullopt);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].id, "__no_local_inference__");
  const std::string notice = err_.str();
  EXPECT_TRUE(notice.starts_with("vesk's local engine is not installed or not running.\n"));
  EXPECT_NE(notice.find("\n\u2022 Install it:"), std::string::npos);
  EXPECT_NE(notice.find("\n\u2022 Pick a model:"), std::string::npos);
  EXPECT_TRUE(
      notice.ends_with("vesk starts the engine by itself on the next run. To use a cloud "
                       "model instead: `vesk -p <provider>`.\n"));
}

// Of the six entries, two load, two are reported and two are passed over silently because their
// extension isn't exactly ".toml".
TEST_F(DescriptorDir, BadFilesSkippedOneLineEachGoodOnesKept) {
  testkit::write_file(dir_.path() / "good.toml",
                      "declared = [\"one\", \"http://127.0.0.1:1/v1\", \"metal\", \"openai\"]\n");
  testkit::write_file(dir_.path() / "twin.toml",
                      "declared = [\"one\", \"http://127.0.0.1:2/v1\", \"metal\", \"openai\"]\n");
  testkit::write_file(dir_.path() / "nourl.toml", "[declared]\nid = \"x\"\n");
  testkit::write_file(dir_.path() / "upper.TOML", "junk");
  testkit::write_file(dir_.path() / "notes.txt", "junk");
  fs::create_directories(dir_.path() / "sub.toml");
  auto got = load(std::nullopt);
  EXPECT_EQ(detections_, 0);  // a valid file means no built-in descriptor
  ASSERT_EQ(got.size(), 2u);
  // Both files use the same id, which shows that duplicates are kept. It also makes these checks
  // independent of the order in which the directory is listed.
  EXPECT_EQ(got[0].id, "one");
  EXPECT_EQ(got[1].id, "one");
  const std::string err = err_.str();
  EXPECT_NE(err.find("router: skipping " + (dir_.path() / "nourl.toml").string() +
                     ": missing field `url`\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("router: skipping " + (dir_.path() / "sub.toml").string() + ": "),
            std::string::npos)
      << err;
  // One line each for nourl.toml and sub.toml. A line for upper.TOML or notes.txt, or the engine
  // notice, would raise the count.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
}

TEST(MetalParts, LanesAndMemory) {
  using adapters::metal::slots::parse_lanes;
  using nlohmann::json;
  // The first model has no instance list and counts as 1, the second counts its 3 instances and
  // not its state as well: 1 + 3 = 4.
  EXPECT_EQ(parse_lanes(json::parse(R"({"data":[{"state":"loaded"},
      {"state":"loaded","loaded_instances":[1,2,3]}]})")),
            4u);
  // The "not-loaded" state wins over a non-empty instance list.
  EXPECT_EQ(parse_lanes(json::parse(R"({"data":[{"state":"not-loaded","loaded_instances":[1]}]})")),
            0u);
  EXPECT_EQ(parse_lanes(json::parse(R"({"data":[]})")), 0u);
  EXPECT_EQ(parse_lanes(json::parse(R"({"error":"x"})")), 0u);
  EXPECT_EQ(parse_lanes(json::parse(R"({"data":[{"state":"idle"}]})")), 0u);
  using adapters::metal::http::parse_meminfo;
  EXPECT_EQ(parse_meminfo("MemTotal: 100 kB\nMemFree:  5 kB\nMemAvailable:   2048 kB\n"),
            2048u * 1024u);
  EXPECT_EQ(parse_meminfo("MemTotal: 100 kB\n"), 0u);
  // Reads the live system, so it needs a /proc/meminfo with a MemAvailable line.
  EXPECT_GT(adapters::metal::http::free_mem_bytes(), 0u);
  // The sentence has 46 characters including its trailing space, and 20 × 46 = 920.
  EXPECT_EQ(adapters::metal::calibrate::prefill_prompt().size(), 920u);
}

}  // namespace
}  // namespace vesk::router::descriptor::load
