// Root discovery, the registry's rescans and description cache, and the catalogue text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testkit/scoped_env.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/skills/cache.h"
#include "vesk/skills/discover.h"
#include "vesk/skills/skills.h"

namespace vesk::skills {
namespace {
namespace fs = std::filesystem;

// `desc` goes in unquoted and must stay on one line. The body repeats the name so that read_body
// can be checked against it.
void skill(const fs::path& root, const std::string& name, const std::string& desc) {
  testkit::write_file(root / name / "SKILL.md",
                      "---\ndescription: " + desc + "\n---\nBody of " + name + "\n");
}

// A HOME, a work tree /w/p inside it, and a bin directory for delegate programs on PATH.
class SkillsTree : public ::testing::Test {
 protected:
  // PATH is replaced as a whole, with bin() in front, so stubs written by program() are found
  // first. The system directories stay because the shell commands in these tests need tools such
  // as cp and touch.
  void SetUp() override {
    fs::create_directories(bin());
    path_.emplace("PATH", (bin().string() + ":/usr/bin:/bin").c_str());
  }
  fs::path home() const { return home_.path(); }
  fs::path bin() const { return home() / "bin"; }
  // Mode 0755 makes the stub executable, so that a PATH lookup can take it for a program.
  void program(const std::string& name) {
    testkit::write_file(bin() / name, "#!/bin/sh\nexit 0\n");
    ::chmod((bin() / name).c_str(), 0755);
  }
  std::vector<std::string> names(const SkillRegistry& r) {
    std::vector<std::string> out;
    for (const auto& e : r.skills()) out.push_back(e.name);
    return out;
  }

  testkit::TempHome home_;
  // Optional because its value needs the home directory's path, so SetUp fills it. As the later
  // member it is destroyed before home_, while the directory it names still exists.
  std::optional<testkit::ScopedEnv> path_;
};

// The expected order runs from the start directory through its parent to the home directory, with
// the delegate root last. The home's .vesk/skills is listed once, although the home is also an
// ancestor of the start directory.
TEST_F(SkillsTree, RootsComeDeepestFirstAndOnce) {
  const fs::path w = home() / "w", p = w / "p";
  fs::create_directories(p / ".vesk/skills");
  fs::create_directories(w / ".agents/skills");
  fs::create_directories(home() / ".vesk/skills");
  fs::create_directories(home() / ".vesk/vesk-skills");
  fs::create_directories(home() / ".claude/skills");
  // No codex stub is installed, so this root is expected to be left out although it exists; claude
  // gets its stub below.
  fs::create_directories(home() / ".codex/skills");
  // A second name for the project root: offered later, so it is dropped.
  fs::create_directory_symlink(p / ".vesk/skills", w / ".vesk-link");
  fs::create_directories(w / ".vesk");
  fs::create_directory_symlink(p / ".vesk/skills", w / ".vesk/skills");
  program("claude");
  testing::internal::CaptureStderr();
  const auto roots = discover::discover_roots(p);
  const std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::pair<fs::path, std::optional<std::string>>> got;
  for (const auto& r : roots) got.emplace_back(r.path, r.delegate);
  const decltype(got) want = {{p / ".vesk/skills", std::nullopt},
                              {w / ".agents/skills", std::nullopt},
                              {home() / ".vesk/skills", std::nullopt},
                              {home() / ".vesk/vesk-skills", std::nullopt},
                              {home() / ".claude/skills", "claude"}};
  EXPECT_EQ(got, want);
  // Standard error is a file here: the line is plain.
  EXPECT_EQ(err,
            "skip delegate " + (home() / ".codex/skills").string() + ": `codex` not in PATH\n");
  // Without a start directory only the home roots count; the skipped root is not named again.
  testing::internal::CaptureStderr();
  // The three are the home's two native roots and the claude one. The silence about codex means
  // that the note of what was already reported outlives a single call.
  EXPECT_EQ(discover::discover_roots(std::nullopt).size(), 3u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(SkillsTree, ScanKeepsOnlySkillDirectories) {
  const fs::path root = home() / "root";
  skill(root, "review", "R");
  // This directory and the backup below both hold a proper SKILL.md, so their names alone keep
  // them out.
  skill(root, ".hidden", "H");
  skill(root, "review.backup.1", "B");
  // A directory without SKILL.md and a plain file are passed over without an error.
  fs::create_directories(root / "notes");
  testkit::write_file(root / "plain", "x");
  // A heading is no content, so parsing yields nothing and the description becomes "Skill: bare".
  testkit::write_file(root / "bare/SKILL.md", "# only a heading\n");
  auto found = discover::scan_skill_dir(root);
  // Directory iteration has no fixed order, so the result is sorted before it is indexed.
  std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.name < b.name; });
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].name, "bare");
  EXPECT_EQ(found[0].description, "Skill: bare");
  EXPECT_EQ(found[1].name, "review");
  EXPECT_EQ(found[1].description, "R");
  EXPECT_EQ(found[1].path, root / "review/SKILL.md");
  EXPECT_EQ(found[1].manifest, (PluginManifest{"review", {}, {}}));
  EXPECT_TRUE(found[1].source.is_native());
  // A root that does not exist gives an empty list, not a failure.
  EXPECT_TRUE(discover::scan_skill_dir(home() / "none").empty());
}

// Two roots share "review", and "Foo" and "foo" differ only in case. The first pair must collapse
// into one entry, the second must stay two.
TEST_F(SkillsTree, RegistryOrdersNamesAndFirstRootWins) {
  const fs::path p = home() / "w/p";
  skill(p / ".vesk/skills", "review", "project review");
  skill(p / ".vesk/skills", "Zeta", "z");
  skill(p / ".vesk/skills", "Foo", "upper");
  skill(home() / ".vesk/skills", "review", "home review");
  skill(home() / ".vesk/skills", "alpha", "a");
  skill(home() / ".vesk/skills", "Beta", "b");
  skill(home() / ".vesk/skills", "foo", "lower");
  skill(home() / ".claude/skills", "helper", "h");
  program("claude");
  testing::internal::CaptureStderr();
  SkillRegistry r = SkillRegistry::load(p);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Sorting ignores case, so "Foo" and "foo" tie; the stable sort leaves them in root order, with
  // the project's "Foo" first.
  EXPECT_EQ(names(r),
            (std::vector<std::string>{"alpha", "Beta", "Foo", "foo", "helper", "review", "Zeta"}));
  EXPECT_EQ(r.find("review")->description, "project review");
  EXPECT_EQ(r.find("Review"), nullptr);
  EXPECT_EQ(r.find("helper")->source, SkillSource::delegated("claude"));
  // Every name begins with the empty prefix, so all seven entries match.
  EXPECT_EQ(r.prefix_matches("").size(), 7u);
  std::vector<std::string> re;
  for (const auto* e : r.prefix_matches("RE")) re.push_back(e->name);
  EXPECT_EQ(re, std::vector<std::string>{"review"});
  EXPECT_EQ(SkillRegistry::read_body(*r.find("review")),
            "---\ndescription: project review\n---\nBody of review\n");
  // The entry outlives its file until the next scan. read_body goes to the disk on each call, so
  // it reports the loss at once.
  fs::remove(p / ".vesk/skills/review/SKILL.md");
  EXPECT_EQ(SkillRegistry::read_body(*r.find("review")), std::nullopt);
  EXPECT_TRUE(r.watching());
}

// What Python's own TOML reader makes of the cache file, one "name<TAB>mtime<TAB>desc" line
// per table.
std::string python_reads_cache(const fs::path& file) {
  // A second, independent reader shows that keys with a space or a quote are written as valid
  // TOML; reading them back with the program's own code could hide a matching mistake on both
  // sides. Sorting the keys makes the output independent of the file's table order.
  return testkit::run_shell(
      "/usr/bin/python3 -c 'import sys,tomllib\n"
      "d=tomllib.load(open(sys.argv[1],\"rb\"))\n"
      "for k in sorted(d): print(k, d[k][\"mtime\"], d[k][\"description\"], sep=\"\\t\")' " +
      testkit::shell_quote(file.string()));
}

TEST_F(SkillsTree, CacheServesUnchangedFilesAndRereadsTouchedOnes) {
  const fs::path root = home() / ".vesk/skills";
  skill(root, "one", "first");
  skill(root, "two words", "second");
  skill(root, "q\"uote", "third");
  // A dangling SKILL.md link is no skill and leaves no cache entry.
  fs::create_directories(root / "gone");
  fs::create_symlink(root / "nowhere", root / "gone/SKILL.md");
  (void)SkillRegistry::load(home());
  const fs::path file = *cache::cache_path();
  const auto m = [&](const char* n) {
    return std::to_string(*cache::mtime_secs(root / n / "SKILL.md"));
  };
  EXPECT_EQ(python_reads_cache(file), "one\t" + m("one") + "\tfirst\n" + "q\"uote\t" +
                                          m("q\"uote") + "\tthird\n" + "two words\t" +
                                          m("two words") + "\tsecond\n");
  // Rewritten with the old time: the cached text still serves. Touched: read again.
  testkit::run_shell("cd " + testkit::shell_quote(root.string()) +
                     " && cp -p one/SKILL.md ref && printf 'new one\\n' > one/SKILL.md"
                     " && touch -r ref one/SKILL.md && printf 'new two\\n' > 'two words/SKILL.md'"
                     " && touch -d '2001-01-01' 'two words/SKILL.md'");
  // This second load starts from the cache file that the first one saved, so a served description
  // proves the round trip through the disk.
  SkillRegistry r = SkillRegistry::load(home());
  EXPECT_EQ(r.find("one")->description, "first");
  EXPECT_EQ(r.find("two words")->description, "new two");
  // The new time lies before the cached one, so a different time, not just a later one, brings a
  // re-read. 978307200 is 2001-01-01 00:00 UTC in epoch seconds, which touch sets when the shell's
  // time zone is UTC.
  EXPECT_EQ(r.cache().at("two words"), (CacheEntry{978307200, "new two"}));
}

TEST_F(SkillsTree, CacheFileForms) {
  const fs::path file = home() / ".vesk/skills-cache.toml";
  fs::create_directories(file.parent_path());
  struct Case {
    const char* text;
    DescriptionCache want;
  };
  // An entry may be a table, an inline table or an array of time and text; extra keys or elements
  // are ignored. One bad entry empties the whole cache: in the third case "a" is complete, yet it
  // is lost because "b" has no description. Negative or fractional times are refused too.
  const Case cases[] = {
      {"[a]\nmtime = 5\ndescription = \"A\"\nother = 1\n", {{"a", {5, "A"}}}},
      {"a = { mtime = 5, description = \"A\" }\nb = [7, \"B\", true]\n",
       {{"a", {5, "A"}}, {"b", {7, "B"}}}},
      {"[a]\nmtime = 5\ndescription = \"A\"\n[b]\nmtime = 6\n", {}},
      {"[a]\nmtime = -1\ndescription = \"A\"\n", {}},
      {"[a]\nmtime = 1.5\ndescription = \"A\"\n", {}},
      {"[a]\nmtime = 1\ndescription = 2\n", {}},
      {"b = [7]\n", {}},
      {"not toml [\n", {}},
  };
  for (const Case& c : cases) {
    testkit::write_file(file, c.text);
    EXPECT_EQ(cache::load_toml_cache(), c.want) << c.text;
  }
  // The save creates no directory and fails quietly without one.
  fs::remove_all(home() / ".vesk");
  cache::save_toml_cache({{"a", {1, "A"}}});
  EXPECT_FALSE(fs::exists(home() / ".vesk"));
  DescriptionCache c{{"a", {1, "A"}}, {"b", {2, "B"}}};
  cache::invalidate_skill(c, "a");
  EXPECT_EQ(c, (DescriptionCache{{"b", {2, "B"}}}));
}

TEST(Catalog, ExactTextBudgetAndDelegates) {
  // Without entries not even the header is written.
  EXPECT_EQ(build_catalog(SkillRegistry{}), "");
  const auto native = [](std::string n, std::string d) {
    return SkillEntry{std::move(n), std::move(d), "", std::nullopt, SkillSource::native()};
  };
  const auto delegate = [](std::string n) {
    return SkillEntry{std::move(n), "x", "", std::nullopt, SkillSource::delegated("claude")};
  };
  // Delegates alone still bring the header. Their description "x" appears nowhere, since only
  // their names are listed.
  EXPECT_EQ(build_catalog(SkillRegistry({delegate("d1"), delegate("d2")})),
            "Available skills (type /<name> to invoke):\n  + 2 delegate skills: d1, d2");
  // The delegate stands between two native skills in the registry but is moved behind them in the
  // text.
  EXPECT_EQ(build_catalog(SkillRegistry({native("a", ""), delegate("d"), native("b", "B")})),
            "Available skills (type /<name> to invoke):\n  /a — (no description)\n  /b — B\n"
            "  + 1 delegate skills: d");
  // A line too long for the budget is dropped; a later short one still fits.
  std::string wide;
  for (int i = 0; i < 1100; ++i) wide += "€";
  const std::string text =
      build_catalog(SkillRegistry({native("a", "A"), native("b1", wide), native("b2", wide),
                                   native("b3", wide), native("c", "C")}));
  EXPECT_TRUE(text.starts_with("Available skills (type /<name> to invoke):\n  /a — A\n  /b1 — "));
  EXPECT_TRUE(text.ends_with("…\n  /c — C\n  (1 skills omitted — catalog size limit)"));
  EXPECT_EQ(text.find("/b3"), std::string::npos);
  // A long description is cut in the catalogue only.
  const SkillRegistry long_desc({native("l", std::string(2000, 'y'))});
  EXPECT_EQ(build_catalog(long_desc),
            "Available skills (type /<name> to invoke):\n  /l — " + std::string(1023, 'y') + "…");
  EXPECT_EQ(long_desc.skills()[0].description.size(), 2000u);
  // Many skills: the native lines stay within 8000 bytes.
  std::vector<SkillEntry> many;
  for (int i = 0; i < 300; ++i)
    many.push_back(native("skill" + std::to_string(i), std::string(100, 'd')));
  const std::string cat = build_catalog(SkillRegistry(std::move(many)));
  // The last newline stands before the "omitted" line, so the loop below measures the header and
  // the native lines only.
  const auto last = cat.rfind('\n');
  std::size_t budget = 0, lines = 0;
  for (std::size_t at = 0; at < last; ++lines) {
    const std::size_t nl = cat.find('\n', at);
    // Newlines are left out of the sum, just as build_catalog leaves them out of its total.
    budget += nl - at;
    at = nl + 1;
  }
  EXPECT_LE(budget, 8000u);
  // `lines` counts the header too, hence the minus one.
  EXPECT_EQ(cat.substr(last + 1),
            "  (" + std::to_string(300 - (lines - 1)) + " skills omitted — catalog size limit)");
  EXPECT_FALSE(cat.ends_with('\n'));
}

}  // namespace
}  // namespace vesk::skills
