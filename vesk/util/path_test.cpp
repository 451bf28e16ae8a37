// Path expansion, lexical normalisation, relative display and head limits.
#include "vesk/util/path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>

#include "testkit/temp_home.h"

namespace vesk::util {
namespace {

namespace fs = std::filesystem;

// Covers the dropped "..": "a/../../b" gives "b", because the second ".." finds no name left to
// remove.
TEST(Normalize, ResolvesDotsLexically) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/w/a/./b/../c", "/w/a/c"}, {"/a/b/../../x", "/x"}, {"/../x", "/x"}, {"/a/../../..", "/"},
      {"a/../../b", "b"},          {"a//b/", "a/b"},       {".", ""},       {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.in), fs::path(c.out)) << c.in;
}

TEST(ExpandPath, TildeAndRelativeForms) {
  testkit::TempHome home;
  const fs::path h = home.path();
  const fs::path cwd = "/work/p/q";
  EXPECT_EQ(expand_path("~", cwd), h);
  EXPECT_EQ(expand_path("~/src/a.txt", cwd), h / "src" / "a.txt");
  // Neither a user name nor a backslash after the tilde expands; both stay ordinary names under
  // the working directory.
  EXPECT_EQ(expand_path("~bob/x", cwd), cwd / "~bob" / "x");
  EXPECT_EQ(expand_path("~\\x", cwd), cwd / "~\\x");
  EXPECT_EQ(expand_path("a/./b/../c", cwd), cwd / "a" / "c");
  // Two steps up from "/work/p/q" reach "/work", and the x is added there.
  EXPECT_EQ(expand_path("../../x", cwd), fs::path("/work/x"));
  EXPECT_EQ(expand_path("/etc/../usr/./lib", cwd), fs::path("/usr/lib"));
  // Joining an empty path leaves a trailing separator, which normalize removes, so the result
  // equals `cwd` exactly.
  EXPECT_EQ(expand_path("", cwd), cwd);
}

TEST(ExpandPath, UnknownHomeJoinsTildeLiterally) {
  testkit::TempHome home;
  ::unsetenv("HOME");
  // With no home directory known, the tilde is kept as a component instead of failing.
  EXPECT_EQ(expand_path("~/x", "/w"), fs::path("/w/~/x"));
}

TEST(Relativize, UnderOutsideAndEqual) {
  testkit::TempDir dir;
  const fs::path root = dir.path() / "root";
  testkit::write_file(root / "sub" / "f.txt", "x");
  testkit::write_file(dir.path() / "other" / "g.txt", "x");
  // The link lies outside the root but points into it, so the lookup through it can only succeed
  // if links are resolved before the comparison.
  fs::create_directory_symlink(root / "sub", dir.path() / "link");

  EXPECT_EQ(relativize(root, root / "sub" / "f.txt"), "sub/f.txt");
  // The root itself gives a present, empty string, distinct from the nullopt of a path outside.
  EXPECT_EQ(relativize(root, root), "");
  EXPECT_EQ(relativize(root, dir.path() / "link" / "f.txt"), "sub/f.txt");  // links resolved
  EXPECT_EQ(relativize(root, dir.path() / "other" / "g.txt"), std::nullopt);
  EXPECT_EQ(relativize(root, root / "missing"), std::nullopt);
  // A sibling sharing the root's name as a prefix is not under it.
  testkit::write_file(dir.path() / "rootx" / "h", "x");
  // The component "rootx" differs from "root", although the text begins the same.
  EXPECT_EQ(relativize(root, dir.path() / "rootx" / "h"), std::nullopt);
}

TEST(IsWithin, ComponentsNotTextPrefixes) {
  EXPECT_TRUE(is_within("/a/b", "/a/b"));
  // The root's trailing separator yields an empty last component, which must not count as a
  // mismatch.
  EXPECT_TRUE(is_within("/a/b/c", "/a/b/"));
  EXPECT_FALSE(is_within("/a/bc", "/a/b"));
  EXPECT_FALSE(is_within("/a", "/a/b"));
}

// Where a path leads: links of folders and of the file itself followed, dangling ones too, and
// ".." taken after the link before it, as the system takes it.
TEST(ResolveLinks, FollowsEveryLinkOnTheWay) {
  testkit::TempDir tmp;
  // The temporary directory may itself be reached through a link. resolve_links would follow that
  // too, so the expected paths must start from the resolved form.
  const fs::path root = fs::canonical(tmp.path());
  fs::create_directories(root / "real/deep");
  testkit::write_file(root / "real/deep/t.txt", "t");
  // A relative target is read from the folder of the link; the absolute one on the next line makes
  // the lookup start again from the root directory.
  fs::create_symlink("real/deep/t.txt", root / "file-link");
  fs::create_directory_symlink(root / "real/deep", root / "dir-link");
  // Two links in a row: the chain leads to dir-link/t.txt, and dir-link to real/deep.
  fs::create_symlink("dir-link/t.txt", root / "chain");
  // Its target is never created, so the result names the file that a write through the link would
  // make.
  fs::create_symlink("not-yet.txt", root / "dangling");
  // Each link names the other, so following them has no end and must run into the limit.
  fs::create_symlink("loop-b", root / "loop-a");
  fs::create_symlink("loop-a", root / "loop-b");
  struct Case {
    fs::path in;
    fs::path out;
  };
  // The row "dir-link/../x" tells this function from normalize: the link is followed before the
  // step up. The last row shows that dots are still handled below a missing folder.
  const Case cases[] = {
      {root / "real/deep/t.txt", root / "real/deep/t.txt"},
      {root / "file-link", root / "real/deep/t.txt"},
      {root / "dir-link/t.txt", root / "real/deep/t.txt"},
      {root / "dir-link/new.txt", root / "real/deep/new.txt"},
      {root / "chain", root / "real/deep/t.txt"},
      {root / "dangling", root / "not-yet.txt"},
      {root / "dir-link/../x", root / "real/x"},
      {root / "missing/./a/../b", root / "missing/b"},
  };
  for (const Case& c : cases) {
    auto got = resolve_links(c.in);
    // Stops the test here because the next line dereferences the result.
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
  auto loop = resolve_links(root / "loop-a");
  ASSERT_FALSE(loop);
  // Checks the code, not just the failure, so that a read error cannot pass for a detected loop.
  EXPECT_EQ(loop.error().value(), ELOOP);
}

TEST(ApplyHeadLimit, OffsetLimitAndReport) {
  const std::vector<std::string> five = {"1", "2", "3", "4", "5"};
  struct Case {
    std::optional<std::size_t> head;
    std::size_t offset;
    std::size_t default_limit;
    std::vector<std::string> kept;
    std::optional<std::size_t> applied;
  };
  // The SIZE_MAX rows guard against wrap-around: limit SIZE_MAX with offset 1 keeps the four
  // remaining items, and offset SIZE_MAX with limit 1 keeps none. In neither is a limit reported,
  // as nothing follows the kept range.
  const Case cases[] = {
      {2, 1, 100, {"2", "3"}, 2},
      {2, 3, 100, {"4", "5"}, std::nullopt},
      {std::nullopt, 0, 3, {"1", "2", "3"}, 3},
      {0, 4, 3, five, std::nullopt},  // 0 means no limit, offset ignored
      {std::nullopt, 2, 0, five, std::nullopt},
      {2, 9, 100, {}, std::nullopt},  // offset past the end
      {SIZE_MAX, 1, 0, {"2", "3", "4", "5"}, std::nullopt},
      {1, SIZE_MAX, 0, {}, std::nullopt},  // no wrap-around in offset + limit
  };
  for (const auto& c : cases) {
    // `five` is passed by value, so each row starts from the full list even though the function
    // moves items out of its argument.
    const HeadLimited r = apply_head_limit(five, c.head, c.offset, c.default_limit);
    EXPECT_EQ(r.items, c.kept);
    EXPECT_EQ(r.applied_limit, c.applied);
  }
}

}  // namespace
}  // namespace vesk::util
