// The verdict file: what reads as empty, quoting that YAML needs, and the cached copy.
#include "vesk/catalog_services/detect.h"

#include <gtest/gtest.h>

#include "testkit/shell.h"
#include "testkit/temp_home.h"

namespace vesk::model_catalog::detect {
namespace {

// Covers the verdict file from both sides: the loader, which must turn every bad file into an
// empty map, and the store, which keeps one cached map in front of it. Each test gets a fresh
// home, and the fixture resets the store before and after, since a map cached under one home would
// otherwise be served under the next.
class VerdictFile : public ::testing::Test {
 protected:
  void SetUp() override { cache::store::reset(); }
  void TearDown() override { cache::store::reset(); }
  testkit::TempHome home;
};

TEST_F(VerdictFile, UnreadableOrMalformedFilesReadAsEmpty) {
  EXPECT_EQ(cache::io::detect_file(), home.path() / ".vesk" / "detected.yaml");
  EXPECT_TRUE(cache::io::load_detected().empty());
  // One bad part spoils the whole file: `a: true` beside `b: maybe` gives an empty map, not `{a:
  // true}`. The last row is the counterpart that must load.
  const std::pair<const char*, VerdictMap> files[] = {
      {"", {}},
      {"a: true\nb: maybe\n", {}},
      {"a: [true]\n", {}},
      {"- a\n- b\n", {}},
      {"a: true\n---\nb: false\n", {}},
      {"a: [\n", {}},
      {"a: true\n\"b: c\": false\n", {{"a", true}, {"b: c", false}}},
  };
  for (const auto& [text, want] : files) {
    testkit::write_file(cache::io::detect_file(), text);
    EXPECT_EQ(cache::io::load_detected(), want) << text;
  }
}

TEST_F(VerdictFile, StoreWritesWholeMapsThatPyYamlReads) {
  // This file reads as empty, so the first `set_detected` below writes a map without "old" and the
  // line is gone from disk.
  testkit::write_file(cache::io::detect_file(), "old: nope\n");
  EXPECT_EQ(cache::store::is_detected("old"), std::nullopt);
  cache::store::set_detected("org/m: v2 #x", true);
  EXPECT_EQ(testkit::read_file(cache::io::detect_file()).find("old"), std::string::npos);
  // Unquoted, `yes` is a boolean to PyYAML and `- dash` starts a list, so both keys come back as
  // strings only if the writer quotes them.
  cache::store::set_detected("yes", false);
  cache::store::set_detected("- dash", true);
  EXPECT_EQ(cache::store::is_detected("yes"), false);
  EXPECT_EQ(cache::store::is_detected("org/m: v2 #x"), true);
  const std::string py = testkit::run_shell(
      "/usr/bin/python3 -c 'import sys, yaml; "
      "print(sorted(yaml.safe_load(open(sys.argv[1])).items()))' " +
      testkit::shell_quote(cache::io::detect_file().string()));
  EXPECT_EQ(py, "[('- dash', True), ('org/m: v2 #x', True), ('yes', False)]\n");
  // The file is read once: later changes by others are not seen, and the next save wins.
  testkit::write_file(cache::io::detect_file(), "other: true\n");
  EXPECT_EQ(cache::store::is_detected("other"), std::nullopt);
  cache::store::save_map({{"only", true}});
  EXPECT_EQ(cache::store::get_or_load(), (VerdictMap{{"only", true}}));
  // Up to here the answer could come from memory; after the reset it has to come from the saved
  // file.
  cache::store::reset();
  EXPECT_EQ(cache::store::load_map(), (VerdictMap{{"only", true}}));
  // Without the directory nothing is written and nothing fails.
  std::filesystem::remove_all(home.path() / ".vesk");
  cache::store::set_detected("x", true);
  EXPECT_FALSE(std::filesystem::exists(cache::io::detect_file()));
  // The cached map takes the verdict even though the save was dropped.
  EXPECT_EQ(cache::store::is_detected("x"), true);
}

}  // namespace
}  // namespace vesk::model_catalog::detect
