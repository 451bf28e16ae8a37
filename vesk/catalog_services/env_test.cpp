// Provider environment files: the line grammar, references, the file look-up and what a load
// leaves in the environment.
#include "vesk/catalog_services/env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"

namespace vesk::model_catalog::env {
namespace {

namespace stdfs = std::filesystem;

// Tests the env files in three steps: text to map, provider name to path, and file to process
// environment. The parser cases are a table run against `parse_env_text` without any file. The
// look-up and load tests use the `EnvFiles` fixture, whose temporary home stands in for the
// user's, so `providers_dir` resolves inside it. `ScopedEnv` fixes the variables each test depends
// on, whatever the calling shell has set.
struct TextCase {
  const char* what;
  const char* text;
  VarMap want;
};

TEST(EnvFile, LinesValuesAndReferences) {
  // Three states for references to meet: a variable only the environment has, one that a later
  // line of the file also assigns, and one that is surely unset.
  testkit::ScopedEnv outer("QETA_ENV_OUTER", "out");
  testkit::ScopedEnv later("QETA_ENV_LATER", "from-env");
  testkit::ScopedEnv unset("QETA_ENV_UNSET", nullptr);
  // Each text is parsed on its own with an empty map, so names such as A can recur between rows.
  // In `$$A` the first "$" is followed by no name character and is dropped, then `$A` expands to
  // x.
  const TextCase cases[] = {
      {"plain and trimmed", "  A = 1  \n", {{"A", "1"}}},
      {"comments, blanks, no '=', empty name", "# A=1\n\n   \nnoassign\n = 3\n", {}},
      {"carriage returns dropped", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"export prefix and spaces after it",
       "export   A=1\nexportB=2\n",
       {{"A", "1"}, {"exportB", "2"}}},
      {"double and single quotes", "A=\" x \"\nB=' y '\n", {{"A", "x"}, {"B", "y"}}},
      {"one quote or a quote at one end",
       "A=\"\nB=\"x\nC=x'\n",
       {{"A", "\""}, {"B", "\"x"}, {"C", "x'"}}},
      {"' #' cuts, also inside quotes",
       "A=v # note\nB=\"a #b\"\nC=a#b\n",
       {{"A", "v"}, {"B", "a"}, {"C", "a#b"}}},
      {"quoted value then a comment keeps its quotes", "A=\"q\" # note\n", {{"A", "\"q\""}}},
      {"values keep '='", "A=b=c\n", {{"A", "b=c"}}},
      {"$A and ${A} alike", "A=x\nB=$A-${A}\n", {{"A", "x"}, {"B", "x-x"}}},
      {"unclosed ${ takes the rest",
       "A=x\nB=${A rest\nC=${A\n",
       {{"A", "x"}, {"B", ""}, {"C", "x"}}},
      {"a lone $ disappears, the space stays", "A=a $ b$\n", {{"A", "a  b"}}},
      {"$$A: the first $ disappears", "A=x\nB=$$A\n", {{"A", "x"}, {"B", "x"}}},
      {"${ at the end and ${}", "A=a${\nB=b${}c\n", {{"A", "a"}, {"B", "bc"}}},
      {"digits start a name", "1=one\nA=$1x\nB=$1\n", {{"1", "one"}, {"A", ""}, {"B", "one"}}},
      {"earlier line first, else the environment", "A=$QETA_ENV_OUTER\n", {{"A", "out"}}},
      {"a later line does not count",
       "A=$QETA_ENV_LATER\nQETA_ENV_LATER=file\n",
       {{"A", "from-env"}, {"QETA_ENV_LATER", "file"}}},
      {"empty assignment hides the environment",
       "QETA_ENV_OUTER=\nA=[$QETA_ENV_OUTER]\n",
       {{"QETA_ENV_OUTER", ""}, {"A", "[]"}}},
      {"unset reference is empty", "A=<$QETA_ENV_UNSET>\n", {{"A", "<>"}}},
      {"later assignment wins", "A=1\nA=2\n", {{"A", "2"}}},
      {"replacement is not rescanned", "A=$B\nC=$A\n", {{"A", ""}, {"C", ""}}},
      {"non-ASCII kept around references", "A=x\nB=é$A✓\n", {{"A", "x"}, {"B", "éx✓"}}},
      {"quotes do not stop expansion", "A=x\nB='$A'\n", {{"A", "x"}, {"B", "x"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_env_text(c.text), c.want) << c.what;
}

// `put` creates the folder on demand. That matters because the mere existence of `.vesk/providers`
// changes which folder is searched, so the fixture does not make it up front.
class EnvFiles : public ::testing::Test {
 protected:
  stdfs::path ours() const { return home.path() / ".vesk" / "providers"; }
  stdfs::path legacy() const { return home.path() / ".claude" / "providers"; }
  void put(const stdfs::path& dir, const std::string& name, const std::string& text) {
    stdfs::create_directories(dir);
    testkit::write_file(dir / name, text);
  }
  testkit::TempHome home;
};

TEST_F(EnvFiles, LookUp) {
  struct Case {
    const char* what;
    std::vector<std::pair<stdfs::path, std::string>> files;  // relative to HOME
    const char* provider;
    std::optional<std::string> want;  // relative to HOME
  };
  // File contents are empty because the look-up goes by names alone. Under "not candidates",
  // `acmex.env` lacks the hyphen, `.ENV` differs in case and `.env.bak` has the extension `.bak`.
  // In the last row the newer folder holds only another provider's file, and the search still does
  // not fall back to the older one.
  const Case cases[] = {
      {"exact file, name lower-cased without dots",
       {{".vesk/providers/fooai.env", ""}, {".vesk/providers/fooai-a.env", ""}},
       "Foo.AI",
       ".vesk/providers/fooai.env"},
      {"full Unicode lower-casing",
       {{".vesk/providers/ärger.env", ""}},
       "ÄRGER",
       ".vesk/providers/ärger.env"},
      {"shortest variant",
       {{".vesk/providers/acme-long.env", ""}, {".vesk/providers/acme-b.env", ""}},
       "Acme",
       ".vesk/providers/acme-b.env"},
      {"not candidates",
       {{".vesk/providers/acmex.env", ""},
        {".vesk/providers/acme-x.ENV", ""},
        {".vesk/providers/acme-x.env.bak", ""}},
       "Acme",
       std::nullopt},
      {"legacy folder while ours is missing",
       {{".claude/providers/acme.env", ""}},
       "Acme",
       ".claude/providers/acme.env"},
      {"ours shadows the legacy folder",
       {{".claude/providers/acme.env", ""}, {".vesk/providers/other.env", ""}},
       "Acme",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Both trees are cleared for each row. A `.vesk/providers` left from an earlier row would
    // shadow the older folder and break the row that expects `.claude/providers/acme.env`.
    stdfs::remove_all(home.path() / ".vesk");
    stdfs::remove_all(home.path() / ".claude");
    for (const auto& [rel, text] : c.files) {
      stdfs::create_directories((home.path() / rel).parent_path());
      testkit::write_file(home.path() / rel, text);
    }
    auto got = fs::provider_env_path(c.provider);
    if (c.want)
      EXPECT_EQ(got, std::optional(home.path() / *c.want)) << c.what;
    else
      EXPECT_FALSE(got) << c.what << ": " << got->string();
  }
  // With neither folder present, the look-up reports no file rather than a directory error. The
  // message repeats the provider as the caller wrote it, "Foo.AI" and not "fooai".
  stdfs::remove_all(home.path() / ".vesk");
  stdfs::remove_all(home.path() / ".claude");
  auto missing = load_provider_env("Foo.AI");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "No env file found for provider 'Foo.AI' in ~/.vesk/providers/");
}

TEST_F(EnvFiles, LoadSetsNonEmptyValuesOrNothing) {
  // One variable to be replaced, one that an empty assignment must leave alone, and one that
  // starts out unset.
  testkit::ScopedEnv a("QETA_ENV_A", "old");
  testkit::ScopedEnv b("QETA_ENV_B", "keep");
  testkit::ScopedEnv c("QETA_ENV_C", nullptr);
  // The first line is a valid assignment placed before the invalid bytes, so the check that
  // `QETA_ENV_C` is still unset proves that nothing is applied line by line.
  put(ours(), "bad.env", "QETA_ENV_C=early\nX=\xff\xfe\n");
  auto bad = load_provider_env("Bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Cannot read " + (ours() / "bad.env").string() +
                                       ": stream did not contain valid UTF-8");
  EXPECT_EQ(std::getenv("QETA_ENV_C"), nullptr);

  // The value of C loses its quotes to become `c #x`, and the " #" then cuts it to `c`. The empty
  // B is parsed but skipped when setting, so "keep" survives.
  put(ours(), "good.env", "QETA_ENV_A=new\nQETA_ENV_B=\nexport QETA_ENV_C=\"c #x\"\n");
  ASSERT_TRUE(load_provider_env("Good"));
  EXPECT_STREQ(std::getenv("QETA_ENV_A"), "new");
  EXPECT_STREQ(std::getenv("QETA_ENV_B"), "keep");
  EXPECT_STREQ(std::getenv("QETA_ENV_C"), "c");

  // A directory passes the existence check and is picked as the provider's file, so the failure
  // has to come from reading it. Only the start of the message is compared, as the rest is the
  // system's wording.
  stdfs::create_directories(ours() / "dir.env");
  auto dir = load_provider_env("Dir");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().message().starts_with("Cannot read ")) << dir.error().message();
}

}  // namespace
}  // namespace vesk::model_catalog::env
