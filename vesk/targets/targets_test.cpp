// The roots file's reading rules and fall-back, and the report's kinds and quoting against
// real directories, files and symbolic links.
#include "vesk/targets/targets.h"

#include <gtest/gtest.h>

#include "testkit/temp_home.h"

namespace vesk::targets {
namespace {

namespace fs = std::filesystem;

// The streamed message is evaluated only on failure, so the get for the string does not throw on
// success. After a failure the last line throws, which ends the calling test.
std::vector<Root> roots_of(std::string_view text) {
  auto parsed = parse(text);
  EXPECT_TRUE(std::holds_alternative<std::vector<Root>>(parsed)) << std::get<std::string>(parsed);
  return std::get<std::vector<Root>>(parsed);
}

TEST(Roots, DefaultTextIsTheTwoRootsAsWritten) {
  // The size counts bytes, so the dash in the first line of the text adds three in UTF-8.
  EXPECT_EQ(kDefaultRootsText.size(), 1019u);
  const auto roots = roots_of(kDefaultRootsText);
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0],
            (Root{"Coding", "New Coding Project", "Open a folder", "open-folder",
                  "$DRIVE/AppData/Data/.claude/projects-coding", "$HOME/.claude/projects-coding",
                  "$DRIVE/AppData/Data/.claude/projects-coding"}));
  EXPECT_EQ(roots[1].name, "Reversing");
  EXPECT_EQ(roots[1].action, "re-workspace");
  EXPECT_EQ(roots[1].symlink, roots[1].path);
}

// The second table has no path and drops out, so roots[1] is the third table. The [[pinned]] table
// and its extra key must not disturb the reading.
TEST(Roots, DefaultsFillInTheirOrder) {
  const auto roots = roots_of(
      "[[root]]\nname = \"A\"\npath = \"~/a\"\n"
      "[[root]]\nname = \"skipped\"\n"
      "[[root]]\npath = \"$HOME/b\"\nsymlink = \"/l\"\n"
      "[[pinned]]\nname = \"p\"\n"
      "root_extra = 1\n");
  ASSERT_EQ(roots.size(), 2u);
  // The label comes from the name, the symlink and target from the path, and the hint stays empty.
  // "~" is not expanded.
  EXPECT_EQ(roots[0], (Root{"A", "A", "", "open-folder", "~/a", "~/a", "~/a"}));
  // The target follows the path, not the separate link.
  EXPECT_EQ(roots[1], (Root{"", "", "", "open-folder", "$HOME/b", "/l", "$HOME/b"}));
}

// The array form fills fields by position: five strings end at the path, and the symlink and
// target then take "/p". Both forms may stand in one list.
TEST(Roots, InlineTablesAndStringArrays) {
  const auto roots = roots_of(
      "root = [ { name = \"I\", path = \"/i\" }, [\"N\", \"L\", \"H\", \"act\", \"/p\"] ]\n");
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].path, "/i");
  EXPECT_EQ(roots[1], (Root{"N", "L", "H", "act", "/p", "/p", "/p"}));
}

// In turn: a broken table header, a number as path, a key given twice, a root that is no array,
// and an array of eight strings where seven is the limit.
TEST(Roots, UnreadableTexts) {
  for (const char* text :
       {"[[root]\npath = \"x\"\n", "[[root]]\npath = 5\n", "[[root]]\npath = \"a\"\npath = \"b\"\n",
        "root = 3\n", "root = [[\"1\",\"2\",\"3\",\"4\",\"5\",\"6\",\"7\",\"8\"]]\n"}) {
    EXPECT_TRUE(std::holds_alternative<std::string>(parse(text))) << text;
  }
}

TEST(Roots, LoadFallsBackSilently) {
  // Makes the home directory a temporary one, so load() does not read the developer's own roots
  // file.
  testkit::TempHome home;
  const fs::path file = home.path() / ".vesk" / "projects-roots.toml";
  EXPECT_EQ(load().size(), 2u);  // no file
  // Two of these texts fail to parse and two parse to an empty list, one through having no root
  // and one through a root without a path. All of them must lead to the default roots.
  for (const char* text : {"[[root]]\npath = 5\n", "[[pinned]]\nname = \"x\"\n",
                           "[[root]]\nname = \"no path\"\n", "not toml at all ="}) {
    testkit::write_file(file, text);
    const auto roots = load();
    ASSERT_EQ(roots.size(), 2u) << text;
    EXPECT_EQ(roots[0].name, "Coding");
  }
  // A single usable root replaces the default list entirely; the two are not merged.
  testkit::write_file(file, "[[root]]\nname = \"Mine\"\npath = \"/m\"\n");
  ASSERT_EQ(load().size(), 1u);
  EXPECT_EQ(load()[0].name, "Mine");
}

TEST(Targets, LinkKinds) {
  testkit::TempDir dir;
  const fs::path d = dir.path();
  fs::create_directories(d / "real");
  fs::create_directories(d / "other");
  fs::create_directories(d / "links");
  testkit::write_file(d / "file", "x");
  fs::create_symlink(d / "real", d / "abs_link");
  fs::create_symlink("../real", d / "links" / "rel_link");  // relative to the link's directory
  // The destination "gone" is never created, which leaves the link dangling.
  fs::create_symlink(d / "gone", d / "dangling");
  fs::create_symlink(d / "other", d / "elsewhere");
  // All but the last two cases aim at this directory; those two use a target that does not exist
  // and expect a mismatch for a real directory and for a working link alike.
  const fs::path t = d / "real";
  struct Case {
    fs::path path, target;
    const char* kind;
  } cases[] = {
      {d / "nothing", t, "missing"},
      {d / "real", t, "directory"},
      {d / "real" / ".." / "real", t, "directory"},
      {d / "abs_link", t, "symlink"},
      {d / "links" / "rel_link", t, "symlink"},
      {d / "dangling", t, "dangling"},
      {d / "elsewhere", t, "mismatch"},
      {d / "file", t, "mismatch"},
      {d / "other", t, "mismatch"},
      {d / "real", d / "no_target", "mismatch"},
      {d / "abs_link", d / "no_target", "mismatch"},
  };
  // The path is printed on failure, since the cases share one line.
  for (const Case& c : cases) EXPECT_EQ(link_kind(c.path, c.target), c.kind) << c.path;
}

// Covers a root without a separate link, one with a proper link, one whose link is missing, and
// one whose strings need escaping and whose path does not exist.
TEST(Targets, ReportHealthAndQuoting) {
  // The heading is written even when there are no roots.
  EXPECT_EQ(report({}), "ok targets\n");
  testkit::TempDir dir;
  const std::string real = (dir.path() / "real").string();
  const std::string link = (dir.path() / "link").string();
  fs::create_directories(real);
  fs::create_symlink(real, link);
  const std::vector<Root> roots = {
      {"same", "", "", "", real, real, real},
      {"linked", "", "", "", real, link, real},
      {"no link", "", "", "", real, real + "-missing", real},
      {"say \"hi\"", "", "", "", "C:\\Users\\x", "C:\\Users\\x", "C:\\Users\\x"},
  };
  // The temporary path differs from run to run, so the expected text is built around it with the
  // same quoting that report() uses.
  const std::string q = quote(real);
  EXPECT_EQ(report(roots),
            "ok targets\n"
            "name=\"same\" path=" +
                q + " symlink=" + q + " target=" + q +
                " stable=directory link=directory health=ok\n"
                "name=\"linked\" path=" +
                q + " symlink=" + quote(link) + " target=" + q +
                " stable=directory link=symlink health=ok\n"
                "name=\"no link\" path=" +
                q + " symlink=" + quote(real + "-missing") + " target=" + q +
                " stable=directory link=missing health=bad\n"
                "name=\"say \\\"hi\\\"\" path=\"C:\\\\Users\\\\x\" symlink=\"C:\\\\Users\\\\x\" "
                "target=\"C:\\\\Users\\\\x\" stable=missing link=missing health=bad\n");
  // Tabs, line feeds and non-ASCII bytes pass through quote() unescaped.
  EXPECT_EQ(quote("a\tb\nü"), "\"a\tb\nü\"");
}

}  // namespace
}  // namespace vesk::targets
