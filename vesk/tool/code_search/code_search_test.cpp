// code_search in a real repository with ignored files, through rg, GNU grep and the
// in-process scan.
#include "vesk/tool/code_search/code_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "testkit/temp_home.h"
#include "vesk/permissions/rules_in_effect.h"
#include "vesk/util/rt/process.h"

namespace vesk::tool::code_search {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Builds a git repository with 40 ignored files and three visible ones that match, and lets a test
// choose which programs the search can find through PATH.
class CodeSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected lines are built from root_, so it is resolved first in case the temporary
    // directory is reached through a symbolic link.
    root_ = fs::canonical(dir_.path());
    rt::Command git;
    // The empty template keeps the machine's own git templates, such as hooks and exclude files,
    // out of the repository.
    git.argv = {"git", "init", "-q", "--template=", root_.string()};
    ASSERT_TRUE(rt::run(git).has_value());
    testkit::write_file(root_ / ".gitignore", "aaa_vendor/\n");
    // Many ignored hits, and three real ones.
    for (int i = 0; i < 40; ++i) {
      // Both query words occur in every copy, and the directory's name sorts first, so copies that
      // were not ignored could fill a small cut.
      testkit::write_file(root_ / "aaa_vendor" / ("v" + std::to_string(i) + ".c"),
                          "// Widget handler copy\n");
    }
    // Each visible file has one matching line: `widget` inside an identifier, HANDLER in capitals,
    // Widget with a capital. Matching must therefore ignore case and word edges.
    testkit::write_file(root_ / "src/ui.c", "int x;\nvoid widget_draw(void);\n");
    testkit::write_file(root_ / "src/events.c", "// the HANDLER of clicks\nint y;\n");
    testkit::write_file(root_ / "notes.txt", "A Widget library.\n");
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // Points PATH at a new directory with links to just the named programs. The counter gives each
  // call its own directory, so links from an earlier call do not carry over. A program found in
  // neither place is left out without an error.
  void only(std::initializer_list<const char*> programs) {
    const fs::path bin = bin_.path() / std::to_string(n_++);
    fs::create_directories(bin);
    for (const char* p : programs) {
      for (const char* d : {"/usr/bin", "/bin"}) {
        if (fs::exists(fs::path(d) / p)) {
          fs::create_symlink(fs::path(d) / p, bin / p);
          break;
        }
      }
    }
    ::setenv("PATH", bin.c_str(), 1);
  }

  ToolOutput search(json args) { return factory()->call(std::move(args), root_, {}); }

  // Makes the comparison independent of the order of hits. "a\nb" is cut at positions 0 and 2,
  // then pos is 4, past the size of 3, and the loop ends. Empty content gives one empty line, not
  // none.
  std::vector<std::string> sorted(const ToolOutput& out) {
    std::vector<std::string> lines;
    for (std::size_t pos = 0; pos <= out.content.size();) {
      auto nl = out.content.find('\n', pos);
      if (nl == std::string::npos) nl = out.content.size();
      lines.push_back(out.content.substr(pos, nl - pos));
      pos = nl + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  testkit::TempDir dir_, bin_;
  fs::path root_;
  std::string old_path_;
  int n_ = 0;
};

TEST_F(CodeSearch, SameHitsWithEveryEngineIgnoredFilesDroppedBeforeTheCut) {
  const std::vector<std::string> all = {
      (root_ / "notes.txt").string() + ":1  A Widget library.",
      (root_ / "src/events.c").string() + ":1  // the HANDLER of clicks",
      (root_ / "src/ui.c").string() + ":2  void widget_draw(void);",
  };
  // Each set takes away the program the previous one could search with; with git alone the
  // in-process scan is left.
  const std::vector<std::vector<const char*>> paths = {
      {"rg", "grep", "git"}, {"grep", "git"}, {"git"}};
  for (const auto& programs : paths) {
    // Makes PATH an empty directory, which getenv below then names as the place for the links.
    // They point into /usr/bin without a check, so a program that is not there leaves a dangling
    // link.
    only({});
    for (const char* p : programs) {
      fs::create_symlink(fs::path("/usr/bin") / p, fs::path(std::getenv("PATH")) / p);
    }
    const std::string label = std::to_string(programs.size()) + " programs";
    auto out = search({{"query", "where is the widget handler"}});
    ASSERT_FALSE(out.is_error) << label;
    EXPECT_EQ(sorted(out), all) << label << "\n" << out.content;
    // The ignored copies come to 40 hits; the cut still leaves two real ones.
    auto two = search({{"query", "widget handler"}, {"max_results", 2}});
    ASSERT_FALSE(two.is_error) << label;
    const auto lines = sorted(two);
    ASSERT_EQ(lines.size(), 2u) << label << "\n" << two.content;
    // Which two of the three hits survive the cut is not fixed, only that neither is an ignored
    // copy.
    for (const auto& l : lines) {
      EXPECT_NE(std::find(all.begin(), all.end(), l), all.end()) << label << ": " << l;
    }
  }
}

TEST_F(CodeSearch, ArgumentsAndEmptyResults) {
  EXPECT_EQ(search(json::object()), ToolOutput::err("tool error [input]: missing field 'query'"));
  // Only a missing query is an error; a blank one, or one that matches nothing, is an ordinary
  // empty answer.
  EXPECT_EQ(search({{"query", "   "}}), ToolOutput::ok("(no results)"));
  EXPECT_EQ(search({{"query", "the cat sat"}}), ToolOutput::ok("(no results)"));
  EXPECT_EQ(search({{"query", "widget"}, {"max_results", 0}}), ToolOutput::ok("(no results)"));
  EXPECT_EQ(search({{"query", "copy"}}), ToolOutput::ok("(no results)"));  // only ignored files
  // None of these is a usable count, so the default of 20 applies and all three hits come back.
  for (json bad : {json("1"), json(-1), json(1.5), json(nullptr)}) {
    EXPECT_EQ(sorted(search({{"query", "widget handler"}, {"max_results", bad}})).size(), 3u)
        << bad;
  }
  auto t = factory();
  EXPECT_EQ(t->name(), "code_search");
  EXPECT_EQ(t->input_schema()["properties"]["max_results"]["default"], 20);
  EXPECT_TRUE(t->is_concurrency_safe());
}

// Under a read rule the files it names give no hit, take no place under the cut, and the answer
// says they were left out.
TEST_F(CodeSearch, FilesAReadRuleNamesAreLeftOutAndSaidToBe) {
  const permissions::PermissionRules rules{
      {}, {"Read(notes*)", "Read(src/ui*)"}, permissions::PermissionMode::Bypass};
  const permissions::RulesInEffect in_effect(rules, root_);
  // The note names files by their path under the root, whereas hits carry absolute paths. It lists
  // both denied files for each query, even for "library", which src/ui.c does not contain.
  const std::string note = "[left out: a deny rule forbids reading notes.txt, src/ui.c]";
  EXPECT_EQ(search({{"query", "where is the widget handler"}}).content,
            (root_ / "src/events.c").string() + ":1  // the HANDLER of clicks\n" + note);
  EXPECT_EQ(search({{"query", "widget handler"}, {"max_results", 1}}).content,
            (root_ / "src/events.c").string() + ":1  // the HANDLER of clicks\n" + note);
  EXPECT_EQ(search({{"query", "library"}}).content, "(no results)\n" + note);
}

}  // namespace
}  // namespace vesk::tool::code_search
