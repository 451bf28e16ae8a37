// glob and list in a real git repository: what they show is exactly what `git check-ignore`
// does not ignore.
#include <gtest/gtest.h>

#include <set>

#include "testkit/temp_home.h"
#include "vesk/tool/files/files.h"
#include "vesk/util/rt/process.h"

namespace vesk::tool::files {
namespace {
namespace fs = std::filesystem;

// Compares the glob and list tools with git itself on a small repository built for the test. Each
// path on disk is put to git check-ignore, whose exit code 0 means ignored, and the paths that
// remain form the expected sets. The tools' text output is then split into lines and turned back
// into relative paths for comparison. A git executable must be available to run.
bool git_ignores(const fs::path& repo, const std::string& rel) {
  rt::Command c;
  c.argv = {"git", "-C", repo.string(), "check-ignore", "-q", "--", rel};
  auto out = rt::run(c);
  return out && out->status.code == 0;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  // The loop includes pos == size, so text that ends in a newline yields a last empty item: "a\n"
  // gives "a" and "". An empty string gives one empty item.
  for (std::size_t pos = 0; pos <= s.size();) {
    std::size_t nl = s.find('\n', pos);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

TEST(FileToolsIgnorePeer, GlobAndListHideWhatGitIgnores) {
  // The private HOME keeps ignore settings from the user's own home out of git's answers.
  testkit::TempHome home;
  testkit::TempDir dir;
  fs::path root = fs::canonical(dir.path());
  rt::Command init;
  init.argv = {"git", "init", "-q", root.string()};
  auto r = rt::run(init);
  ASSERT_TRUE(r && r->status.success());
  testkit::write_file(
      root / ".gitignore",
      "*.log\nbuild/\n/top.txt\ndoc/*.txt\n**/cache\n[ab]?.txt\n*.tmp\n!keep.tmp\n");
  testkit::write_file(root / "src/.gitignore", "gen_*.txt\n");
  const char* files[] = {"a.txt",         "top.txt",         "x/top.txt",     "b1.txt",
                         "c1.txt",        "doc/a.txt",       "doc/s/b.txt",   "build/out.txt",
                         "x/build/y.txt", "cache/c.txt",     "x/cache/d.txt", "src/gen_1.txt",
                         "src/main.txt",  "src/q/gen_2.txt", "run.log",       "keep.tmp",
                         "drop.tmp",      "x/notes.md"};
  for (const char* f : files) testkit::write_file(root / f, "x");

  std::set<std::string> want_txt, want_all;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    // Covers both the .git directory, which is not entered, and the top .gitignore. The check
    // below drops hidden entries further down, such as src/.gitignore.
    if (rel.starts_with(".git")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (rel.find("/.") != std::string::npos) continue;
    bool ignored = git_ignores(root, rel);
    if (!ignored) want_all.insert(rel);
    if (!ignored && rel.ends_with(".txt")) want_txt.insert(rel);
  }

  // Guards the expectation itself. If the git calls failed, nothing would count as ignored, and
  // x/build/y.txt would stop the test here.
  ASSERT_TRUE(want_txt.contains("src/main.txt"));
  ASSERT_FALSE(want_txt.contains("x/build/y.txt"));
  ASSERT_FALSE(want_all.contains("build"));

  auto glob = glob_factory()->call({{"pattern", "**/*.txt"}}, root, {});
  ASSERT_FALSE(glob.is_error) << glob.content;
  std::set<std::string> got_txt;
  for (const auto& line : split(glob.content)) got_txt.insert(fs::relative(line, root).string());
  EXPECT_EQ(got_txt, want_txt);

  // The deepest file lies three levels down, so a depth of 5 cuts nothing off.
  auto list = list_factory()->call({{"path", root.string()}, {"max_depth", 5}}, root, {});
  ASSERT_FALSE(list.is_error) << list.content;
  std::set<std::string> got_all;
  std::vector<std::string> stack;
  for (const auto& line : split(list.content)) {
    // Each level indents by two spaces, and the name starts 15 characters after the indentation.
    std::size_t depth = line.find_first_not_of(' ') / 2;
    std::string name = line.substr(depth * 2 + 15);
    bool is_dir = line.compare(depth * 2, 3, "dir") == 0;
    if (is_dir) name = name.substr(0, name.find("/  ("));
    // Cuts the stack back to this line's parents. After src at depth 0 and q at depth 1, another
    // line at depth 1 keeps only src. This needs each directory to be listed before its contents.
    stack.resize(depth);
    std::string rel;
    for (const auto& s : stack) rel += s + "/";
    got_all.insert(rel + name);
    if (is_dir) stack.push_back(name);
  }
  EXPECT_EQ(got_all, want_all);
}

}  // namespace
}  // namespace vesk::tool::files
