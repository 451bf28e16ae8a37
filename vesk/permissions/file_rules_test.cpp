// The path rules against every tool that meets a file: each tool that changes a file meets the
// write and edit rules for every file it changes, each tool that shows a file's lines meets the
// read rules, and a search leaves the files a read rule names out and says so.
#include <gtest/gtest.h>

#include "testkit/temp_home.h"
#include "vesk/permissions/permissions.h"
#include "vesk/permissions/rules_in_effect.h"
#include "vesk/tool/apply_patch/apply_patch.h"
#include "vesk/tool/files/files.h"
#include "vesk/tool/files/read_state.h"

namespace vesk::permissions {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A project holding .env, a.txt and sub/, with `dirlink` a link to the project itself, so that
// "dirlink/.env" is .env reached through a directory link.
class FileRules : public ::testing::Test {
 protected:
  FileRules() : root(fs::canonical(project.path())) {
    fs::create_directories(root / "sub");
    testkit::write_file(root / ".env", "SECRET=1\n");
    testkit::write_file(root / "a.txt", "a\n");
    testkit::write_file(root / "notes.txt", "SECRET is kept elsewhere\n");
    fs::create_directory_symlink(root, root / "dirlink");
  }
  CheckOutcome decide(const std::vector<std::string>& deny, const char* tool, const json& input) {
    const PermissionRules rules{{}, deny, PermissionMode::Bypass};
    return check(rules, AgentMode::Yolo, tool, input, root);
  }
  // Every spelling of one file of the project, as a model might write it.
  std::vector<std::string> spellings(const std::string& rel) const {
    return {rel, "./" + rel, (root / rel).string(), "dirlink/" + rel, "sub/../" + rel};
  }

  testkit::TempHome home;
  testkit::TempDir project;
  fs::path root;
  // The tools' registrations, and with them the files each names, come with the tools.
  std::unique_ptr<tool::Tool> write = tool::files::write_factory(),
                              edit = tool::files::edit_factory(),
                              multi_edit = tool::files::multi_edit_factory(),
                              grep = tool::files::grep_factory(),
                              apply_patch = tool::apply_patch::factory();
  tool::state::EngineScope scope{reinterpret_cast<std::uintptr_t>(this)};
};

json multi_edit_input(const std::string& path) {
  return {{"path", path}, {"edits", {{{"old_str", "SECRET=1"}, {"new_str", "SECRET=2"}}}}};
}
json patch(const std::string& text) { return {{"patch", text}}; }
json update(const std::string& path) {
  return patch("--- " + path + "\n+++ " + path + "\n@@ -1 +1 @@\n-SECRET=1\n+SECRET=2\n");
}
json create(const std::string& path) {
  return patch("--- /dev/null\n+++ " + path + "\n@@ -0,0 +1 @@\n+X=1\n");
}
json rename_patch(const std::string& from, const std::string& to) {
  return patch("diff --git a/" + from + " b/" + to + "\nsimilarity index 100%\nrename from " +
               from + "\nrename to " + to + "\n");
}
json copy_patch(const std::string& from, const std::string& to) {
  return patch("diff --git a/" + from + " b/" + to + "\nsimilarity index 100%\ncopy from " + from +
               "\ncopy to " + to + "\n");
}
json edit_input(const std::string& path) {
  return {{"path", path}, {"old_str", "SECRET=1"}, {"new_str", "SECRET=2"}};
}

TEST_F(FileRules, EveryToolThatChangesAFileMeetsTheWriteAndTheEditRules) {
  struct Call {
    std::string what;
    const char* tool;
    json input;
  };
  std::vector<Call> refused;
  for (const std::string& p : spellings(".env")) {
    refused.push_back({"multi_edit " + p, "multi_edit", multi_edit_input(p)});
    refused.push_back({"apply_patch update " + p, "apply_patch", update(p)});
    refused.push_back({"apply_patch update a/" + p, "apply_patch", update("a/" + p)});
    refused.push_back(
        {"apply_patch rename away " + p, "apply_patch", rename_patch(p, "moved.txt")});
    refused.push_back({"apply_patch rename onto " + p, "apply_patch", rename_patch("a.txt", p)});
    refused.push_back({"apply_patch delete " + p, "apply_patch",
                       patch("--- a/" + p + "\n+++ /dev/null\n@@ -1 +0,0 @@\n-SECRET=1\n")});
    refused.push_back({"edit " + p, "edit", edit_input(p)});
    refused.push_back({"write " + p, "write", {{"path", p}, {"content", "x"}}});
  }
  for (const std::string& p : spellings(".env.local")) {
    refused.push_back({"apply_patch create " + p, "apply_patch", create(p)});
    refused.push_back({"edit " + p, "edit", edit_input(p)});
    refused.push_back({"multi_edit file_path " + p,
                       "multi_edit",
                       {{"file_path", p}, {"edits", {{{"old_str", "a"}, {"new_str", "b"}}}}}});
  }
  refused.push_back({"multi_edit with the path inside its edit",
                     "multi_edit",
                     {{"edits", {{{"path", ".env"}, {"old_str", "S"}, {"new_str", "T"}}}}}});
  // One file of several refuses the whole patch.
  refused.push_back({"a patch of a.txt and .env", "apply_patch",
                     patch("--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-a\n+A\n" +
                           update(".env")["patch"].get<std::string>())});
  const std::vector<Call> allowed = {
      {"multi_edit a.txt", "multi_edit", multi_edit_input("a.txt")},
      {"apply_patch update a.txt", "apply_patch", update("a.txt")},
      {"apply_patch create sub/.env.example", "apply_patch", create("sub/.env.example")},
      {"apply_patch rename a.txt", "apply_patch", rename_patch("a.txt", "b.txt")},
      {"edit env.txt", "edit", edit_input("env.txt")},
      {"a patch that does not parse", "apply_patch", patch("--- a/.env\n")},
  };
  // Each rule kind alone covers every change: a write rule the edits, an edit rule the writes.
  for (const std::vector<std::string>& deny :
       {std::vector<std::string>{"Write(.env*)"}, {"Edit(.env*)"}, {"Write(.env*", "Edit(.env*"}}) {
    for (const Call& c : refused) {
      EXPECT_EQ(decide(deny, c.tool, c.input), CheckOutcome::Deny) << deny[0] << ": " << c.what;
    }
    for (const Call& c : allowed) {
      EXPECT_EQ(decide(deny, c.tool, c.input), CheckOutcome::Allow) << deny[0] << ": " << c.what;
    }
  }
  // The bare tool name stands for its own tool only.
  EXPECT_EQ(decide({"write"}, "apply_patch", update(".env")), CheckOutcome::Allow);
  EXPECT_EQ(decide({"write"}, "write", {{"path", "a.txt"}}), CheckOutcome::Deny);
  // The file an edit without a path changes: the one the tools saw last.
  tool::state::note_active(root / ".env");
  EXPECT_EQ(decide({"Write(.env*)"}, "edit", {{"old_str", "S"}, {"new_str", "T"}}),
            CheckOutcome::Deny);
  EXPECT_EQ(
      decide({"Write(.env*)"}, "multi_edit", {{"edits", {{{"old_str", "S"}, {"new_str", "T"}}}}}),
      CheckOutcome::Deny);
}

// The diffs of the editing tools show lines of the file: a read rule covers them too, but not a
// whole-file write or a creation, which show nothing of what was there.
TEST_F(FileRules, ToolsThatShowLinesOfAFileMeetTheReadRules) {
  const std::vector<std::string> deny = {"Read(.env*)"};
  for (const std::string& p : spellings(".env")) {
    EXPECT_EQ(decide(deny, "read", {{"path", p}}), CheckOutcome::Deny) << p;
    EXPECT_EQ(decide(deny, "edit", edit_input(p)), CheckOutcome::Deny) << p;
    EXPECT_EQ(decide(deny, "multi_edit", multi_edit_input(p)), CheckOutcome::Deny) << p;
    EXPECT_EQ(decide(deny, "apply_patch", update(p)), CheckOutcome::Deny) << p;
    EXPECT_EQ(decide(deny, "apply_patch", rename_patch(p, "moved.txt")), CheckOutcome::Deny) << p;
    EXPECT_EQ(decide(deny, "apply_patch", copy_patch(p, "copied.txt")), CheckOutcome::Deny) << p;
    EXPECT_EQ(decide(deny, "write", {{"path", p}, {"content", "x"}}), CheckOutcome::Allow) << p;
  }
  EXPECT_EQ(decide(deny, "apply_patch", create(".env.local")), CheckOutcome::Allow);
  EXPECT_EQ(decide(deny, "apply_patch", copy_patch("a.txt", ".env.copy")), CheckOutcome::Allow);
}

// A search under a read rule finds nothing of the files it names, whichever engine answers and
// however the files are picked, and says which it left out. Those files take no place under
// the limit either, so the answer never depends on what they hold.
TEST_F(FileRules, ASearchLeavesOutTheFilesAReadRuleNamesAndSaysSo) {
  auto search = [&](json input) { return grep->call(std::move(input), root, {}).content; };
  // Without rules in effect the file is found, as before.
  EXPECT_NE(search({{"pattern", "SECRET=1"}, {"engine", "builtin"}}).find(".env:>1: SECRET=1"),
            std::string::npos);

  const PermissionRules rules{{}, {"Read(.env*)"}, PermissionMode::Bypass};
  const RulesInEffect in_effect(rules, root);
  const std::string note = "[left out: a deny rule forbids reading .env]";
  struct Case {
    json input;
    std::string want;
  };
  const std::string notes_line = (root / "notes.txt").string() + ":>1: SECRET is kept elsewhere";
  std::vector<Case> cases;
  for (const char* engine : {"builtin", "grep", "rg"}) {
    cases.push_back({{{"pattern", "SECRET"}, {"engine", engine}}, notes_line + "\n" + note});
    cases.push_back({{{"pattern", "SECRET=1"}, {"engine", engine}}, "(no matches)\n" + note});
    cases.push_back(
        {{{"pattern", "SECRET"}, {"glob", ".env"}, {"engine", engine}}, "(no matches)\n" + note});
    cases.push_back(
        {{{"pattern", "SECRET"}, {"engine", engine}, {"output_mode", "count"}}, "1\n" + note});
    cases.push_back(
        {{{"pattern", "SECRET"}, {"engine", engine}, {"output_mode", "files_with_matches"}},
         (root / "notes.txt").string() + "\n" + note});
    // .env comes first in every engine's order: under a limit of one it must not take the place.
    cases.push_back(
        {{{"pattern", "SECRET"}, {"engine", engine}, {"head_limit", 1}}, notes_line + "\n" + note});
  }
  for (const Case& c : cases) EXPECT_EQ(search(c.input), c.want) << c.input.dump();
  // No file the rule names within the search: nothing left out, nothing said.
  EXPECT_EQ(search({{"pattern", "a"}, {"glob", "a.txt"}, {"engine", "builtin"}}),
            (root / "a.txt").string() + ":>1: a");
}

}  // namespace
}  // namespace vesk::permissions
