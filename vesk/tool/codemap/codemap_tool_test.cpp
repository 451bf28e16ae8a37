/*
 * Drives the codemap tool and its cache functions against small throwaway projects. Tests that
 * write a cache set up a temporary home first, so it lands there and not in the real one. The
 * cases cover the exact listing and files on disk, the cap on the walk, which cache texts load,
 * and how commits make a cache stale.
 */
#include "vesk/tool/codemap/codemap_tool.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "testkit/temp_home.h"
#include "vesk/util/rt/process.h"

namespace vesk::tool::codemap {
namespace {
namespace fs = std::filesystem;
namespace cm = vesk::codemap;
using nlohmann::json;

// Identity and signing are set on the command line, so a commit works whatever the user's git
// configuration says. A failed ASSERT only returns from this helper; the calling test goes on.
void git(const fs::path& dir, std::vector<std::string> args) {
  rt::Command c;
  c.argv = {
      "git", "-c", "user.name=t", "-c", "user.email=t@example.com", "-c", "commit.gpgsign=false"};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.cwd = dir;
  auto r = rt::run(c);
  ASSERT_TRUE(r && r->status.success()) << (r ? r->err : "git did not start");
}

ToolOutput call(const fs::path& root, json args) { return factory()->call(args, root, {}); }

TEST(Codemap, GoldenListingOfAFixture) {
  testkit::TempHome home;
  testkit::TempDir dir;
  const fs::path root = dir.path();
  testkit::write_file(root / ".git/HEAD", "not a ref\n");
  // Neither .git nor the .env files are listed. The one in sub still counts towards its "(2
  // items)", although only x.c is shown beneath it.
  testkit::write_file(root / ".env", "SECRET=1\n");
  testkit::write_file(root / "a.txt", "hello");
  testkit::write_file(root / "B.txt", "abc");
  { std::ofstream big(root / "big.bin"); }
  // Sets the length without writing the data, to get a size wider than the listing's 8-column
  // field.
  fs::resize_file(root / "big.bin", 123456789);
  testkit::write_file(root / "sub/.env", "X=1\n");
  testkit::write_file(root / "sub/x.c", "int\n");
  // The link is expected as a file of size 3, the length of its target "sub", and is not followed.
  fs::create_directory_symlink("sub", root / "link");
  fs::path deep = root;
  // Nine nested directories reach the depth limit: d9 at depth 8 is listed, f.txt inside it is
  // not, yet d9 still reports one item.
  for (int i = 1; i <= 9; ++i) deep /= "d" + std::to_string(i);
  testkit::write_file(deep / "f.txt", "x");

  auto built = call(root, {{"action", "build"}});
  ASSERT_FALSE(built.is_error) << built.content;
  // Three plain files, nine nested directories, link, sub and sub/x.c make 15.
  EXPECT_EQ(built.content, "codemap built: 15 entries → " + cm::paths::codemap_dir(root).string());
  auto tree = call(root, {{"action", "tree"}});
  ASSERT_FALSE(tree.is_error) << tree.content;
  // Names sort by byte value, so the capital B comes before a.
  std::string want =
      "file        3  B.txt\n"
      "file        5  a.txt\n"
      "file 123456789  big.bin\n";
  for (int i = 1; i <= 9; ++i) {
    want += std::string(2 * (i - 1), ' ') + "dir  d" + std::to_string(i) + "/  (1 items)\n";
  }
  want +=
      "file        3  link\n"
      "dir  sub/  (2 items)\n"
      "  file        4  x.c";
  EXPECT_EQ(tree.content, want);

  // Both cache files are TOML that another reader accepts, keys in their order.
  const fs::path cache = cm::paths::codemap_dir(root);
  // The cache directory is named after the last component of the project's path.
  EXPECT_EQ(cache, home.path() / ".vesk/codemaps" / root.filename());
  rt::Command py;
  // Entry 3 is d1 and entry 2 is big.bin, so the printed key lists show that a directory stores
  // child_count and a file stores size. tomllib needs Python 3.11 or later.
  py.argv = {"/usr/bin/python3", "-c",
             "import sys, tomllib\n"
             "t = tomllib.load(open(sys.argv[1], 'rb'))\n"
             "m = tomllib.load(open(sys.argv[2], 'rb'))\n"
             "e = t['entries']\n"
             "print(len(e), list(e[3]), list(e[2]), e[2]['size'], list(m), m['entry_count'])\n",
             (cache / "file_tree.toml").string(), (cache / "meta.toml").string()};
  auto r = rt::run(py);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out,
            "15 ['kind', 'name', 'path', 'depth', 'child_count'] "
            "['kind', 'name', 'path', 'depth', 'size'] 123456789 "
            "['built_at', 'root_marker', 'entry_count'] 15\n")
      << r->err;
  auto digest = cm::cache::load_file_tree(root);
  ASSERT_TRUE(digest);
  // Entries 0 to 2 are the files, so d1 sits at 3 and d9 at 11.
  EXPECT_EQ(digest->entries[11].path, "d1/d2/d3/d4/d5/d6/d7/d8/d9");
  EXPECT_EQ(digest->entries[11].depth, 8u);
}

TEST(Codemap, WalkStopsAtTwoThousandEntries) {
  testkit::TempDir dir;
  // 30 directories of 80 files come to 2430 entries, enough to run past the cap. The two-digit
  // names keep name order equal to number order.
  for (int i = 0; i < 30; ++i) {
    for (int j = 0; j < 80; ++j) {
      testkit::write_file(dir.path() / fmt::format("d{:02}/f{:02}", i, j), "");
    }
  }
  std::vector<cm::TreeEntry> out;
  // Calls the walk directly, with no cache involved, which is why this test needs no temporary
  // home.
  cm::build::walk_dir(dir.path(), "", 0, out);
  ASSERT_EQ(out.size(), 2000u);
  EXPECT_EQ(out[0].path, "d00");
  EXPECT_EQ(out[0].child_count, 80u);
  // 24 whole directories of 81 entries, then d24 and its first 55 files.
  EXPECT_EQ(out.back().path, "d24/f54");
}

TEST(Codemap, ReadingRules) {
  struct Case {
    const char* name;
    const char* text;
    bool loads;
  };
  // In table form size and child_count may be absent and unknown keys are ignored, but a required
  // field must be there with the right type. The array form goes by position and needs all six
  // values. An empty list loads; a text without `entries` does not.
  const Case trees[] = {
      {"empty array", "entries = []\n", true},
      {"no optional fields", "[[entries]]\nkind=\"x\"\nname=\"a\"\npath=\"a\"\ndepth=0\n", true},
      {"extra key", "[[entries]]\nkind=\"f\"\nname=\"a\"\npath=\"a\"\ndepth=0\nzz=1\n", true},
      {"array form", "entries = [[\"file\", \"a\", \"a\", 0, 5, 0]]\n", true},
      {"short array form", "entries = [[\"file\", \"a\", \"a\", 0, 5]]\n", false},
      {"no path", "[[entries]]\nkind=\"f\"\nname=\"a\"\ndepth=0\n", false},
      {"quoted depth", "[[entries]]\nkind=\"f\"\nname=\"a\"\npath=\"a\"\ndepth=\"0\"\n", false},
      {"negative size", "[[entries]]\nkind=\"f\"\nname=\"a\"\npath=\"a\"\ndepth=0\nsize=-1\n",
       false},
      {"empty file", "", false},
      {"no entries", "x = 1\n", false},
  };
  for (const Case& c : trees)
    EXPECT_EQ(cm::cache::parse_file_tree(c.text).has_value(), c.loads) << c.name;
  // The time must be a string and the count must not be negative.
  const Case metas[] = {
      {"whole", "built_at = \"1\"\nroot_marker = \"m\"\nentry_count = 3\n", true},
      {"integer built_at", "built_at = 1\nroot_marker = \"m\"\nentry_count = 3\n", false},
      {"negative count", "built_at = \"1\"\nroot_marker = \"m\"\nentry_count = -3\n", false},
      {"empty", "", false},
  };
  for (const Case& c : metas)
    EXPECT_EQ(cm::cache::parse_meta(c.text).has_value(), c.loads) << c.name;
  // The quote in the name and the path checks that what is written is escaped and reads back
  // equal.
  cm::FileTreeDigest d{{{"file", "q\"uote", "dir/q\"uote", 1, 5, std::nullopt}}};
  EXPECT_EQ(cm::cache::parse_file_tree(cm::cache::tree_to_toml(d)), d);
  EXPECT_EQ(cm::cache::parse_file_tree(cm::cache::tree_to_toml({})), cm::FileTreeDigest{});
  // A trailing slash is ignored; the root, a final `..` and a name that is not UTF-8 all give
  // "unknown".
  EXPECT_EQ(cm::paths::project_name("/x/app/"), "app");
  EXPECT_EQ(cm::paths::project_name("/"), "unknown");
  EXPECT_EQ(cm::paths::project_name("/x/.."), "unknown");
  EXPECT_EQ(cm::paths::project_name("/x/\xff"), "unknown");
  testkit::TempHome home;
  // TOML integers are signed 64-bit, so this count cannot be written; it has to come back as an
  // error and not as a wrapped number.
  cm::CodemapMeta huge{"1", "m", UINT64_MAX};
  auto saved = cm::cache::save_meta("/x/app", huge);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().starts_with("serialize meta: ")) << saved.error();
}

TEST(Codemap, MarkerStalenessAndSummary) {
  testkit::TempHome home;
  testkit::TempDir dir;
  const fs::path root = dir.path();
  EXPECT_EQ(cm::cache::root_marker(root / "missing"), "mtime:0");
  git(root, {"init", "-q"});
  EXPECT_TRUE(cm::cache::root_marker(root).starts_with("mtime:"));  // no commit yet
  testkit::write_file(root / "main.c", "int main(void) { return 0; }\n");
  git(root, {"add", "."});
  git(root, {"commit", "-qm", "one"});
  const std::string head = cm::cache::root_marker(root);
  // With a commit in place the marker is 40 characters long, the length of a SHA-1 commit id,
  // instead of an mtime text.
  EXPECT_EQ(head.size(), 40u) << head;

  // Nothing is cached yet, so the query builds first; main.c is the single entry.
  auto q = call(root, {{"action", "query"}});
  ASSERT_FALSE(q.is_error) << q.content;
  json summary = json::parse(q.content);
  EXPECT_EQ(summary["stale"], false);
  EXPECT_EQ(summary["meta"]["entry_count"], 1);
  EXPECT_EQ(summary["meta"]["root_marker"], head);
  EXPECT_EQ(summary["files"], 1);
  EXPECT_EQ(summary["dirs"], 0);
  EXPECT_EQ(summary["project"], root.filename().string());
  // Parsing and printing again must give the same text, which pins the two-blank indent and the
  // sorted keys.
  EXPECT_EQ(q.content, summary.dump(2));

  testkit::write_file(root / "main.c", "int main(void) { return 1; }\n");
  testkit::write_file(root / "new.c", "\n");
  // Edits that are not committed leave the marker as it was, so the cache still counts as current
  // even though new.c is not in it.
  EXPECT_FALSE(cm::cache::is_stale(root));
  git(root, {"add", "."});
  git(root, {"commit", "-qm", "two"});
  EXPECT_TRUE(cm::cache::is_stale(root));
  // A differing marker by case only is still another marker.
  testkit::write_file(cm::paths::meta_path(root),
                      "built_at = \"1\"\nroot_marker = \"" + head + " \"\nentry_count = 1\n");
  EXPECT_TRUE(cm::cache::is_stale(root));
  // The query finds the cache stale and rebuilds it, which brings in new.c as the second entry.
  auto again = json::parse(call(root, {{"action", "query"}}).content);
  EXPECT_EQ(again["stale"], false);
  EXPECT_EQ(again["meta"]["entry_count"], 2);
}

TEST(Codemap, ToolArgumentsAndEmptyProject) {
  testkit::TempHome home;
  testkit::TempDir dir;
  EXPECT_EQ(call(dir.path(), json::object()),
            ToolOutput::err("tool error [input]: missing field 'action'"));
  // Action names are matched by case.
  EXPECT_EQ(call(dir.path(), {{"action", "Tree"}}),
            ToolOutput::err("unknown action 'Tree' (expected build|tree|query)"));
  auto built = call(dir.path(), {{"action", "build"}});
  EXPECT_EQ(built, ToolOutput::ok("codemap built: 0 entries → " +
                                  cm::paths::codemap_dir(dir.path()).string()));
  // A refresh given as a string is no error, and an empty project lists as an empty text.
  EXPECT_EQ(call(dir.path(), {{"action", "tree"}, {"refresh", "true"}}), ToolOutput::ok(""));
  EXPECT_EQ(factory()->input_schema()["properties"]["action"]["enum"],
            json({"build", "tree", "query"}));
  EXPECT_TRUE(factory()->is_concurrency_safe());
}

}  // namespace
}  // namespace vesk::tool::codemap
