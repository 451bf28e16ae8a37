// write, edit and multi_edit through links: the link stays a link and what it leads to takes
// the change; a link inside the working directory that leads out of it is refused, naming where
// it leads.
#include <unistd.h>

#include "vesk/tool/files/files_test_util.h"

namespace vesk::tool::files {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

class LinkedFiles : public FilesTest {
 protected:
  // The call of `tool` that turns the file's "old" into "new".
  ToolOutput change(const std::string& tool, const std::string& path) {
    if (tool == "write")
      return call(write, {{"path", path}, {"content", "new\n"}, {"overwrite", true}});
    if (tool == "edit") return call(edit, {{"path", path}, {"old_str", "old"}, {"new_str", "new"}});
    return call(multi, {{"path", path}, {"edits", {{{"old_str", "old"}, {"new_str", "new"}}}}});
  }
  static fs::path link_of(const fs::path& p) { return fs::read_symlink(p); }
};

TEST_F(LinkedFiles, AChangeThroughALinkChangesItsTargetAndKeepsTheLink) {
  std::uintptr_t engines = 0;
  for (const std::string tool : {"write", "edit", "multi_edit"}) {
    SCOPED_TRACE(tool);
    put("target.txt", "old\n");
    put("sub/deep.txt", "old\n");
    fs::create_symlink("target.txt", cwd / "ln.txt");
    fs::create_symlink("ln.txt", cwd / "chain.txt");
    fs::create_directory_symlink("sub", cwd / "dl");
    struct Case {
      std::string path;     // as the model names it
      std::string changed;  // the file that must hold the change
    };
    for (const Case& c :
         {Case{"ln.txt", "target.txt"}, Case{"chain.txt", "target.txt"},
          Case{(cwd / "ln.txt").string(), "target.txt"}, Case{"dl/deep.txt", "sub/deep.txt"}}) {
      put(c.changed, "old\n");
      // A tool's memory of its earlier change would take the put above for a change by hand.
      state::EngineScope fresh{reinterpret_cast<std::uintptr_t>(this) + ++engines};
      auto out = change(tool, c.path);
      ASSERT_FALSE(out.is_error) << c.path << ": " << out.content;
      EXPECT_EQ(get(c.changed), "new\n") << c.path;
    }
    EXPECT_TRUE(fs::is_symlink(cwd / "ln.txt"));
    EXPECT_EQ(link_of(cwd / "ln.txt"), "target.txt");
    EXPECT_EQ(link_of(cwd / "chain.txt"), "ln.txt");
    EXPECT_EQ(link_of(cwd / "dl"), "sub");
    fs::remove_all(cwd);
    fs::create_directories(cwd);
  }
}

TEST_F(LinkedFiles, AWriteThroughALinkToNothingCreatesItsTarget) {
  fs::create_symlink("fresh.txt", cwd / "ln.txt");
  auto out = call(write, {{"path", "ln.txt"}, {"content", "made\n"}});
  ASSERT_FALSE(out.is_error) << out.content;
  EXPECT_EQ(link_of(cwd / "ln.txt"), "fresh.txt");
  EXPECT_EQ(get("fresh.txt"), "made\n");
}

TEST_F(LinkedFiles, ALinkOutOfTheWorkingDirectoryIsRefusedNamingWhereItLeads) {
  testkit::TempDir outside;
  const fs::path away = fs::canonical(outside.path());
  testkit::write_file(away / "x.txt", "old\n");
  fs::create_symlink(away / "x.txt", cwd / "out.txt");
  fs::create_symlink(away / "none.txt", cwd / "dangling.txt");
  fs::create_directory_symlink(away, cwd / "outdir");
  struct Case {
    std::string path;
    fs::path leads;
  };
  for (const std::string tool : {"write", "edit", "multi_edit"}) {
    for (const Case& c : {Case{"out.txt", away / "x.txt"}, Case{"dangling.txt", away / "none.txt"},
                          Case{"outdir/x.txt", away / "x.txt"}}) {
      EXPECT_EQ(change(tool, c.path),
                ToolOutput::err("'" + c.path + "' leads to '" + c.leads.string() +
                                "', outside the working directory"))
          << tool;
    }
  }
  EXPECT_EQ(testkit::read_file(away / "x.txt"), "old\n");
  EXPECT_FALSE(fs::exists(away / "none.txt"));
  EXPECT_EQ(link_of(cwd / "out.txt"), away / "x.txt");
  EXPECT_EQ(backups(), 0u);
  // A path the model itself names outside is its own choice, as before.
  auto named = call(write, {{"path", (away / "y.txt").string()}, {"content", "y\n"}});
  EXPECT_FALSE(named.is_error) << named.content;
}

// The file is known by both its names after a change through one of them: an edit by the other
// name does not find it changed since it was read.
TEST_F(LinkedFiles, TheTargetIsNotStaleAfterAChangeThroughTheLink) {
  put("target.txt", "old\n");
  fs::create_symlink("target.txt", cwd / "ln.txt");
  touch_by("target.txt", -5000);  // so that the change below surely moves its time on
  ASSERT_FALSE(call(read, {{"path", "target.txt"}}).is_error);
  ASSERT_FALSE(change("edit", "ln.txt").is_error);
  auto out = call(edit, {{"path", "target.txt"}, {"old_str", "new"}, {"new_str", "newer"}});
  EXPECT_FALSE(out.is_error) << out.content;
  EXPECT_EQ(get("target.txt"), "newer\n");
}

}  // namespace
}  // namespace vesk::tool::files
