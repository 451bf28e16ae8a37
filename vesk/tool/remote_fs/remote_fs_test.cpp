// RemoteFs: what stays inside the root, what escapes it, through "..", absolute paths and
// links, and the messages of the failures.
#include "vesk/tool/remote_fs/remote_fs.h"

#include <gtest/gtest.h>

#include "testkit/temp_home.h"

namespace vesk::tool {
namespace {
namespace fs = std::filesystem;

TEST(RemoteFs, ResolveAndResolveForCreate) {
  testkit::TempHome home;
  testkit::TempDir dir, outside;
  const fs::path root = fs::canonical(dir.path()) / "work";
  const fs::path out = fs::canonical(outside.path());
  fs::create_directories(root / "sub");
  testkit::write_file(root / "sub/f.txt", "x");
  testkit::write_file(out / "secret.txt", "s");
  fs::create_directories(root.string() + "-sibling");
  testkit::write_file(root.string() + "-sibling/g.txt", "g");
  fs::create_symlink(out / "secret.txt", root / "leak.txt");
  fs::create_symlink(root / "sub/f.txt", root / "ok-link.txt");
  fs::create_symlink(out / "new.txt", root / "dangling.txt");
  RemoteFs rfs(root);

  using R = std::expected<fs::path, std::string>;
  auto escape = std::unexpected<std::string>("Path escapes workdir");
  struct Row {
    std::string path;
    R want;
  } resolve_rows[] = {
      {"sub/f.txt", root / "sub/f.txt"},
      {"sub/../sub/./f.txt", root / "sub/f.txt"},
      {"", root},
      {".", root},
      {"../../" + out.filename().string(), escape},
      {(root / "sub").string(), root / "sub"},
      {out.string(), escape},
      {"../work-sibling/g.txt", escape},
      {"leak.txt", escape},
      {"ok-link.txt", root / "sub/f.txt"},
      {"missing.txt",
       std::unexpected<std::string>("canonicalize: No such file or directory (os error 2)")},
  };
  for (const auto& r : resolve_rows) EXPECT_EQ(rfs.resolve(r.path), r.want) << r.path;

  Row create_rows[] = {
      {"new.txt", root / "new.txt"},
      {"sub/../sub/new.txt", root / "sub/new.txt"},
      {"../x.txt", escape},
      {(out / "x.txt").string(), escape},
      {"nodir/new.txt",
       std::unexpected<std::string>("parent: No such file or directory (os error 2)")},
      {"sub/..", std::unexpected<std::string>("no file name")},
      {"/", std::unexpected<std::string>("no parent dir")},
      {"leak.txt", escape},
      {"dangling.txt", escape},
      {"ok-link.txt", root / "ok-link.txt"},
  };
  for (const auto& r : create_rows) {
    auto got = rfs.resolve_for_create(r.path);
    EXPECT_EQ(got, r.want) << r.path << " " << (got ? got->string() : got.error());
  }

  RemoteFs gone(root / "nowhere");
  EXPECT_EQ(gone.resolve("/"),
            std::unexpected<std::string>("cwd: No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace vesk::tool
