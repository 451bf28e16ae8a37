// Diff rendering against unified diffs that GNU diff and git make of real files: every shown
// number must point at the line it shows, and the summary must agree with git's own counts.
#include "vesk/repl/rendering/transcript/diff_render.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testkit/temp_home.h"
#include "vesk/repl/rendering/transcript/render_test_util.h"
#include "vesk/repl/state/diff_zone.h"
#include "vesk/repl/state/history.h"

namespace vesk::repl::diff {
namespace {

namespace fs = std::filesystem;
using repl::testing::dump;
using V = std::vector<std::string>;

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  return out;
}

void write(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> file_lines(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return split_lines(ss.str());
}

std::string numbered_text(int n, int skip_mod, const char* tag) {
  std::string s;
  for (int i = 1; i <= n; ++i)
    s += (skip_mod > 0 && i % skip_mod == 0) ? std::string(tag) + std::to_string(i) + "\n"
                                             : "line " + std::to_string(i) + "\n";
  return s;
}

// Checks each shown line against the two files: a removed line's number indexes the old file, an
// added or context line's the new one, and the text shown is that line. Lines before the first
// hunk header (git's per-file header lines) are shown as context but belong to neither file.
void expect_numbers_agree(const std::vector<std::string>& input,
                          const std::vector<tui::Line>& shown, const std::vector<std::string>& a,
                          const std::vector<std::string>& b, std::size_t width) {
  std::size_t j = 1;  // shown[0] is the summary
  bool in_hunk = false;
  for (const auto& line : input) {
    const auto kind = classify_diff_line(line);
    if (kind == DiffLineKind::HunkHeader) in_hunk = true;
    if (kind == DiffLineKind::HunkHeader || kind == DiffLineKind::FileHeader ||
        kind == DiffLineKind::Marker)
      continue;
    ASSERT_LT(j, shown.size());
    const auto& sp = shown[j++].spans;
    ASSERT_EQ(sp.size(), 3u);
    ASSERT_EQ(sp[0].content.size(), width + 1);
    if (!in_hunk) continue;
    const std::size_t n = std::stoul(sp[0].content);
    const std::string& text = sp[2].content;
    const auto& file = sp[1].content == "-" ? a : b;
    ASSERT_GE(n, 1u);
    ASSERT_LE(n, file.size()) << line;
    EXPECT_EQ(file[n - 1], text) << line;
  }
  EXPECT_EQ(j, shown.size());
}

std::size_t headers(const std::vector<std::string>& lines) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.starts_with("@@") ? 1 : 0;
  return n;
}

struct Numstat {
  std::size_t added = 0, removed = 0;
};
Numstat numstat(const std::string& text) {
  Numstat s;
  std::istringstream in(text);
  in >> s.added >> s.removed;
  return s;
}

std::string summary_text(const Numstat& n) { return summary(n.added, n.removed).text(); }

TEST(DiffRender, GnuDiffAndGitDiffOfRealFiles) {
  testkit::TempDir dir;
  const fs::path a = dir.path() / "a.txt", b = dir.path() / "b.txt";
  // Changes far apart (several hunks), numbers past 100, and no final newline in the new file.
  write(a, numbered_text(130, 0, ""));
  std::string nb = numbered_text(130, 37, "changed ");
  nb.insert(nb.find("line 50\n"), "inserted one\ninserted two\n");
  nb.erase(nb.find("line 90\n"), 8);
  nb.pop_back();
  write(b, nb);

  for (const std::string& cmd :
       {"diff -u " + a.string() + " " + b.string(),
        "git diff --no-index --no-color " + a.string() + " " + b.string()}) {
    const auto lines = split_lines(run(cmd + " 2>/dev/null"));
    ASSERT_GE(headers(lines), 3u) << cmd;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "\\ No newline at end of file"), lines.end());
    const auto shown = render(lines);
    expect_numbers_agree(lines, shown, file_lines(a), file_lines(b), 3);
    const Numstat ns = numstat(
        run("git diff --no-index --numstat " + a.string() + " " + b.string() + " 2>/dev/null"));
    EXPECT_EQ(shown[0].text(), summary_text(ns)) << cmd;
    EXPECT_EQ(DiffZone::parse(lines).hunks.size(), headers(lines)) << cmd;
    // Hidden: file headers, hunk headers and the marker.
    EXPECT_EQ(shown.size(), 1 + lines.size() - 2 - headers(lines) - 1) << cmd;
  }
}

TEST(DiffRender, ANewFileInARepository) {
  testkit::TempDir dir;
  const std::string git = "git -C " + dir.path().string() + " ";
  run(git + "init -q && " + git + "config user.email t@t && " + git + "config user.name t");
  write(dir.path() / "old.txt", "keep\nme\n");
  run(git + "add old.txt && " + git + "commit -qm one");
  write(dir.path() / "new.txt", "one\ntwo\nthree\n");
  write(dir.path() / "old.txt", "keep\nyou\n");
  run(git + "add -N new.txt");
  const auto lines = split_lines(run(git + "diff --no-color"));
  ASSERT_NE(std::find(lines.begin(), lines.end(), "@@ -0,0 +1,3 @@"), lines.end());
  EXPECT_EQ(DiffZone::parse(lines).hunks.size(), 2u);
  const auto shown = render(lines);
  EXPECT_EQ(shown[0].text(), summary_text(Numstat{4, 1}));
  EXPECT_EQ(numstat(run(git + "diff --numstat -- new.txt")).added, 3u);
  V body;
  for (std::size_t i = 1; i < shown.size(); ++i) body.push_back(shown[i].text());
  // git's per-file header lines are context; they take numbers like any context line.
  EXPECT_EQ(std::count(body.begin(), body.end(), "1 +one"), 1);
  EXPECT_EQ(std::count(body.begin(), body.end(), "3 +three"), 1);
  EXPECT_EQ(std::count(body.begin(), body.end(), "2 -me"), 1);
  EXPECT_EQ(std::count(body.begin(), body.end(), "2 +you"), 1);
}

TEST(DiffRender, EdgeCasesOfNumbering) {
  struct Case {
    V lines;
    V shown;
  } cases[] = {
      // No hunk header: numbers from 1.
      {{" a", "+b"},
       {"[dD]  └ Added 1 line", "[D]1 [] []a", "[#1F2328/#ACEEBB]2 [g/#DAFBE1]+[/#DAFBE1]b"}},
      // Two removed, one added under 10/10; the header that does not parse is hidden.
      {{"@@ -10,2 +10 @@", "@@ junk", "-x", "-y", "+z"},
       {"[dD]  └ Added 1 line, removed 2 lines", "[#1F2328/#FFCECB]10 [r/#FFEBE9]-[/#FFEBE9]x",
        "[#1F2328/#FFCECB]11 [r/#FFEBE9]-[/#FFEBE9]y",
        "[#1F2328/#ACEEBB]10 [g/#DAFBE1]+[/#DAFBE1]z"}},
      // Width follows the largest number reached; a context line without a blank stays whole.
      {{"@@ -998,3 +998,3 @@", " a", "", " c", "\\ No newline at end of file"},
       {"[dD]  └ No changes", "[D] 998 [] []a", "[D] 999 [] []", "[D]1000 [] []c"}},
      {{"-a", "-b"},
       {"[dD]  └ Removed 2 lines", "[#1F2328/#FFCECB]1 [r/#FFEBE9]-[/#FFEBE9]a",
        "[#1F2328/#FFCECB]2 [r/#FFEBE9]-[/#FFEBE9]b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(dump(render(c.lines)), c.shown) << c.lines[0];
  EXPECT_EQ(summary(2, 0).text(), "  └ Added 2 lines");
  EXPECT_EQ(summary(0, 1).text(), "  └ Removed 1 line");
}

}  // namespace
}  // namespace vesk::repl::diff
