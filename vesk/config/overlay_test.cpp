// Overlaying configuration files: replacement, whole lists, merged maps, and a failed file
// leaving the configuration as it was.
#include "vesk/config/overlay.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "testkit/temp_home.h"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;

// Runs sequences of small configuration files through merge_from_file and compares the whole
// resulting AppConfig with an expected one. Both sides start from the same base, which is filled
// with non-default values so that a wrongly cleared or replaced key shows up. The table covers
// successful overlays in TOML, YAML and JSON, and the second test covers files that can't be read
// or parsed. Comparing entire configurations also catches changes to keys that a case doesn't
// mention.
AppConfig base() {
  AppConfig c;
  c.provider.model = "base-model";
  c.user_context = {"x", "y"};
  c.toggles = {{"a", "off"}, {"b", "on"}};
  c.memory.backends = {{"fts", {true}}};
  c.memory.paths.root = "/base/mem";
  c.identity.system_rules = {"r1", "r2"};
  return c;
}

// One file to write and merge. The extension in `name` matters, since it picks the reader: `.toml`
// goes to TOML, `.yaml`, `.yml` and `.json` to YAML.
struct Layer {
  const char* name;
  const char* text;
};

// Layers are merged in the order listed, so the last one has the highest priority.
struct Case {
  const char* what;
  std::vector<Layer> layers;
  std::function<void(AppConfig&)> expect;  // applied to base() to give the expected result
};

TEST(Overlay, GlobalThenProjectTable) {
  const Case cases[] = {
      {"no files", {}, [](AppConfig&) {}},
      {"empty string is a value",
       {{"g.toml", "[provider]\nmodel = \"\"\n"}},
       [](AppConfig& c) { c.provider.model = ""; }},
      {"later file wins key by key",
       {{"g.toml", "[provider]\ndefault = \"g\"\nmodel = \"gm\"\n"},
        {"p.yaml", "provider:\n  model: pm\n"}},
       [](AppConfig& c) {
         c.provider.default_ = "g";
         c.provider.model = "pm";
       }},
      {"lists are replaced whole",
       {{"g.toml", "user_context = [\"z\"]\n[identity]\nsystem_rules = []\n"}},
       [](AppConfig& c) {
         c.user_context = {"z"};
         c.identity.system_rules.clear();
       }},
      {"an empty list empties",
       {{"p.yml", "user_context: []\n"}},
       [](AppConfig& c) { c.user_context.clear(); }},
      {"toggles merge",
       {{"g.toml", "[toggles]\na = \"on\"\n"}, {"p.json", R"({"toggles": {"c": "x"}})"}},
       [](AppConfig& c) {
         // `a` is overwritten by the TOML layer, `b` survives from the base and `c` is added by
         // the JSON layer.
         c.toggles = {{"a", "on"}, {"b", "on"}, {"c", "x"}};
       }},
      {"backends merge: a new empty entry is disabled, an existing one is kept",
       {{"g.toml", "[memory.backends.fts]\n[memory.backends.vec]\n"}},
       [](AppConfig& c) { c.memory.backends["vec"] = {false}; }},
      {"backends merge: a given flag sets it",
       {{"g.yaml", "memory:\n  backends:\n    fts: {enabled: false}\n"}},
       [](AppConfig& c) { c.memory.backends["fts"] = {false}; }},
      {"yaml null keeps, quoted empty sets",
       {{"g.yaml", "provider:\n  default:\n  model: ''\n"}},
       [](AppConfig& c) { c.provider.model = ""; }},
      {"paths without root change nothing, an empty root is a value",
       {{"g.toml", "[memory.paths]\n"}, {"p.toml", "[memory.paths]\nroot = \"\"\n"}},
       [](AppConfig& c) { c.memory.paths.root = ""; }},
      {"every section's keys",
       {{"g.toml",
         "[identity]\nname = \"n\"\nhide_provider = false\n"
         "[performance]\nstream_buffer_bytes = 1\n"
         "[security]\npermission_mode = \"nonsense\"\n"
         "[session]\nauto_compact_ratio = 2\n[checkpoint]\nenabled = true\n"
         "[mlx]\nport = 8765\nttl_seconds = 9\nbackend = \"x\"\n[search]\nbackend = \"rg\"\n"
         "[tips]\nturn_cooldown = 0\nmode = \"sequential\"\n"
         "[memory]\ninject_limit = 0\nscope = \"s\"\n[training]\nauto_consume_data = false\n"}},
       [](AppConfig& c) {
         c.identity.name = "n";
         c.identity.hide_provider = false;
         c.performance.stream_buffer_bytes = 1;
         // The overlay stores the mode as plain text without checking it against known modes, so
         // even this value gets through.
         c.security.permission_mode = "nonsense";
         // The file holds the integer `2`, which the reader accepts for a float field.
         c.session.auto_compact_ratio = 2.0f;
         c.checkpoint.enabled = true;
         c.mlx.port = 8765;
         c.mlx.ttl_seconds = 9;
         c.mlx.backend = "x";
         c.search.backend = "rg";
         c.tips.turn_cooldown = 0;
         c.tips.mode = "sequential";
         c.memory.inject_limit = 0;
         c.memory.scope = "s";
         c.training.auto_consume_data = false;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A directory per case, because the cases reuse names such as `g.toml`.
    testkit::TempDir dir;
    AppConfig got = base();
    for (const Layer& l : c.layers) {
      testkit::write_file(dir.path() / l.name, l.text);
      auto r = merge_from_file(got, dir.path() / l.name);
      // Stops at the first layer that fails, since comparing a half-layered result would only add
      // noise.
      ASSERT_TRUE(r) << r.error().display();
    }
    AppConfig want = base();
    c.expect(want);
    EXPECT_EQ(got, want);
  }
}

TEST(Overlay, FailuresLeaveTheConfigurationUnchanged) {
  testkit::TempDir dir;
  const fs::path bad = dir.path() / "config.toml";
  // The port doesn't fit 16 bits (the largest is 65535). The valid model comes before it, so
  // applying keys while parsing would alter the model and fail the comparison with the base below.
  testkit::write_file(bad, "[provider]\nmodel = \"m\"\n[mlx]\nport = 70000\n");
  AppConfig c = base();
  auto r = merge_from_file(c, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Config);
  // rfind with position 0 tests for a prefix. The value sits on the fourth line after the seven
  // characters `port = `, hence column 8.
  EXPECT_EQ(
      r.error().display().rfind(
          "failed to parse config '" + bad.string() + "': TOML parse error at line 4, column 8", 0),
      0u)
      << r.error().display();
  EXPECT_EQ(c, base());

  // Opening a directory read-only succeeds on Linux; it's the read that fails, so this covers the
  // error path after the open.
  fs::create_directories(dir.path() / "dir.toml");
  r = merge_from_file(c, dir.path() / "dir.toml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "io: Is a directory (os error 21)");

  r = merge_from_file(c, dir.path() / "missing.yaml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "io: No such file or directory (os error 2)");

  // The byte 0xE9 is an accented letter in Latin-1 but starts an incomplete sequence in UTF-8. The
  // text is refused before parsing, so the error kind is Io and not Config.
  testkit::write_file(dir.path() / "latin1.yaml", "provider: {model: \"caf\xe9\"}\n");
  r = merge_from_file(c, dir.path() / "latin1.yaml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Io);
  // The same object went through all four failures, so one check covers the last three.
  EXPECT_EQ(c, base());
}

}  // namespace
}  // namespace vesk::config
