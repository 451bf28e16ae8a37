// The tree copy and the notification: nested levels, links to files and directories, a reused
// destination, the first failure; the notification's arguments and a missing program.
#include "vesk/raziduvo/copy_tree.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "testkit/temp_home.h"
#include "vesk/raziduvo/toast.h"

namespace vesk::raziduvo {
namespace {

namespace fs = std::filesystem;
using ops::relocate::copy_tree::copy_tree;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CopyTree, LevelsLinksAndReuse) {
  testkit::TempHome home;
  const fs::path src = home.path() / "src";
  testkit::write_file(src / "a.txt", "a");
  testkit::write_file(src / "sub" / "deep" / "b.bin", std::string(3, '\0'));
  testkit::write_file(home.path() / "outside.json", "{}");
  fs::create_symlink(home.path() / "outside.json", src / "sub" / "link.json");
  const fs::path dst = home.path() / "x" / "dst";
  fs::create_directories(dst);
  ASSERT_TRUE(copy_tree(src, dst));
  EXPECT_EQ(read(dst / "a.txt"), "a");
  EXPECT_EQ(read(dst / "sub" / "deep" / "b.bin"), std::string(3, '\0'));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dst / "sub" / "link.json")));
  EXPECT_EQ(read(dst / "sub" / "link.json"), "{}");

  auto missing = copy_tree(home.path() / "none", home.path() / "d2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "read " + (home.path() / "none").string() +
                                           ": No such file or directory (os error 2)");
  // A link to a directory goes to the file copy, which refuses it; the copy stops there.
  fs::create_directory_symlink(src / "sub", src / "zz-dirlink");
  auto dirlink = copy_tree(src, home.path() / "d3");
  ASSERT_FALSE(dirlink);
  EXPECT_EQ(dirlink.error().message().rfind("copy " + (src / "zz-dirlink").string() + " -> ", 0),
            0u);
}

TEST(Notification, SanitizedArgumentsAndMissingProgram) {
  testkit::TempHome home;
  const fs::path bin = home.path() / "bin";
  const fs::path log = home.path() / "log";
  testkit::write_file(bin / "notify-send",
                      "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\" >> " + log.string() +
                          "; done\nexit 3\n");
  fs::permissions(bin / "notify-send", fs::perms::owner_all);
  const std::string old = ::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old).c_str(), 1);
  ops::toast::macos_note::macos_note("Vesk \"tune\"", "done \\ at C:\\x \"ok\"");
  ::setenv("PATH", home.path().c_str(), 1);
  ops::toast::macos_note::macos_note("t", "b");  // no program: nothing happens
  ::setenv("PATH", old.c_str(), 1);
  EXPECT_EQ(read(log), "[Vesk tune]\n[done  at C:x ok]\n");
}

}  // namespace
}  // namespace vesk::raziduvo
