#include "vesk/re/project/folders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <set>
#include <thread>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"

namespace vesk::re::project {
namespace fs = std::filesystem;
namespace {
using V = std::vector<std::string>;

// Runs the test body with the working directory set to an empty folder, and checks that the
// folder is still empty afterwards.
class InEmptyCwd : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(cwd_.path());
  }
  void TearDown() override {
    fs::current_path(old_);
    EXPECT_TRUE(fs::is_empty(cwd_.path())) << "something was created in the working directory";
  }
  testkit::TempHome home_;
  testkit::TempDir cwd_{"re-cwd"};
  fs::path old_;
};

using ReRoot = InEmptyCwd;

TEST_F(ReRoot, TildeExpansion) {
  const fs::path h = home_.path();
  EXPECT_EQ(root::expand_tilde("~/a/b"), h / "a/b");
  for (const char* same : {"~", "~user/x", "/abs/~/x", "rel/x", "$DRIVE/x", "~\\x"})
    EXPECT_EQ(root::expand_tilde(same), fs::path(same)) << same;
  testkit::ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(root::expand_tilde("~/a"), fs::path("~/a"));
}

TEST_F(ReRoot, AppDataCandidates) {
  const std::string c = "$DRIVE/AppData/Data/.claude/projects-reversing";
  {
    testkit::ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(root::expand_candidate(c), home_.path() / ".local/share/.claude/projects-reversing");
  }
  {
    testkit::ScopedEnv xdg("XDG_DATA_HOME", (home_.path() / "data").c_str());
    EXPECT_EQ(root::expand_candidate(c), home_.path() / "data/.claude/projects-reversing");
    EXPECT_EQ(root::expand_candidate("$DRIVE/AppData/Data"), home_.path() / "data");
    // Only the whole folder name counts.
    EXPECT_EQ(root::expand_candidate("$DRIVE/AppData/DataX"), fs::path("$DRIVE/AppData/DataX"));
  }
  {
    testkit::ScopedEnv xdg("XDG_DATA_HOME", "relative");
    EXPECT_EQ(root::expand_candidate(c), home_.path() / ".local/share/.claude/projects-reversing");
  }
  testkit::ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  testkit::ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(root::expand_candidate(c), std::nullopt);
}

TEST_F(ReRoot, EnsureFindsOrCreates) {
  testkit::ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  const fs::path h = home_.path();
  // Only b exists: it is the root and a is not created.
  fs::create_directories(h / "b");
  EXPECT_EQ(root::ensure({"~/a", "~/b"}), h / "b");
  EXPECT_FALSE(fs::exists(h / "a"));
  EXPECT_EQ(root::discover({"~/a", "~/b"}), h / "b");
  // A link to a folder counts.
  fs::create_directory_symlink(h / "b", h / "link");
  EXPECT_EQ(root::ensure({"~/link"}), h / "link");
  // Neither exists: the first is created with its parents.
  EXPECT_EQ(root::discover({"~/x/a", "~/y"}), std::nullopt);
  EXPECT_EQ(root::ensure({"~/x/a", "~/y"}), h / "x/a");
  EXPECT_TRUE(fs::is_directory(h / "x/a"));
  EXPECT_FALSE(fs::exists(h / "y"));
  // A file is passed over; as the first candidate it cannot be created.
  testkit::write_file(h / "file", "x");
  EXPECT_EQ(root::ensure({"~/file", "~/b"}), h / "b");
  auto failed = root::ensure({"~/file", "~/none"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("os error"), std::string::npos) << failed.error();
  // No candidates: the built-in folder.
  EXPECT_EQ(root::ensure({}), h / ".claude/projects-reversing");
}

TEST_F(ReRoot, CompiledInCandidatesNeverLandInTheWorkingDirectory) {
  const V candidates = {"$DRIVE/AppData/Data/.claude/projects-reversing",
                        "~/.claude/projects-reversing"};
  const fs::path h = home_.path();
  {
    testkit::ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(root::ensure(candidates), h / ".local/share/.claude/projects-reversing");
    fs::remove_all(h / ".local");
    // The home folder's candidate, once there, is found.
    fs::create_directories(h / ".claude/projects-reversing");
    EXPECT_EQ(root::ensure(candidates), h / ".claude/projects-reversing");
    fs::remove_all(h / ".claude");
  }
  // Relative candidates are never created; a lone tilde is not expanded.
  EXPECT_EQ(root::ensure({"rel/x", "~", "~/abs"}), h / "abs");
  auto none = root::ensure({"rel/x", "~"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no root candidate names an absolute folder");
  // An existing relative folder is still found (and removed again for the emptiness check).
  fs::create_directory("~");
  EXPECT_EQ(root::ensure({"~", "~/abs"}), fs::path("~"));
  fs::remove("~");
}

class ReTree : public ::testing::Test {
 protected:
  testkit::TempDir dir_{"re-tree"};
};

std::set<std::string> tree_of(const fs::path& base) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(base))
    out.insert(fs::relative(e.path(), base).string() + (e.is_directory() ? "/" : ""));
  return out;
}

TEST_F(ReTree, LevelsAndScaffold) {
  EXPECT_EQ(tree::roots("/r/a/AU", true), (std::pair<fs::path, fs::path>{"/r/a", "/r/a/AU"}));
  EXPECT_EQ(tree::roots("/r/a", false), (std::pair<fs::path, fs::path>{"/r/a", "/r/a"}));
  EXPECT_EQ(tree::roots("AU", true), (std::pair<fs::path, fs::path>{"AU", "AU"}));

  const fs::path p = dir_.path() / "p";
  const templates::Areas areas{{"never"}, {"diary", "docs"}, {"artifacts"}};
  ASSERT_TRUE(tree::scaffold(p, p / "AU", {"1-original", "2-test"}, areas));
  const std::set<std::string> want = {"AU/",           "AU/1-original/", "AU/2-test/",
                                      "AU/artifacts/", "diary/",         "docs/"};
  EXPECT_EQ(tree_of(p), want);
  ASSERT_TRUE(tree::scaffold(p, p / "AU", {"2-test"}, areas));  // again, one stage fewer
  EXPECT_EQ(tree_of(p), want);

  // Without a format level, everything lies side by side; the older list is used only when the
  // other two are empty.
  const fs::path q = dir_.path() / "q";
  ASSERT_TRUE(tree::scaffold(q, q, {"s"}, {{"notes"}, {}, {}}));
  EXPECT_EQ(tree_of(q), (std::set<std::string>{"notes/", "s/"}));
  const fs::path r = dir_.path() / "r";
  ASSERT_TRUE(tree::scaffold(r, r / "F", {}, {{"notes"}, {}, {"art"}}));
  EXPECT_EQ(tree_of(r), (std::set<std::string>{"F/", "F/art/"}));

  // A file where a folder belongs is the error.
  testkit::write_file(dir_.path() / "blocked/AU", "x");
  auto failed = tree::scaffold(dir_.path() / "blocked", dir_.path() / "blocked/AU", {}, areas);
  EXPECT_FALSE(failed);
}

TEST_F(ReTree, DiaryMainFile) {
  const fs::path diary = dir_.path() / "arch/diary";
  ASSERT_TRUE(diary_scaffold::ensure_main(diary, "Foo v1.1.0 (arm)"));
  EXPECT_EQ(testkit::read_file(diary / "MAIN.md"),
            "# Foo v1.1.0 (arm) \u2014 Agreed Facts\n\n"
            "> Confirmed facts only. Speculation belongs in a diaryN.md entry, not here.\n\n"
            "## Target\n\n_(fill in)_\n\n## Current State\n\n_(fill in)_\n");
  testkit::write_file(diary / "MAIN.md", "");
  ASSERT_TRUE(diary_scaffold::ensure_main(diary, "Other"));
  EXPECT_EQ(testkit::read_file(diary / "MAIN.md"), "");
}

TEST_F(ReTree, RevisionNumbers) {
  const fs::path stage = dir_.path() / "2-test";
  EXPECT_EQ(revision::highest_revision(stage), 0u);
  for (const char* d : {"1", "2", "10", "notes", "-1", "1a", "rev2", "+", "007", "4294967296"})
    fs::create_directories(stage / d);
  testkit::write_file(stage / "3000", "a file never counts");
  EXPECT_EQ(revision::highest_revision(stage), 10u);
  fs::create_directories(stage / "+12");
  EXPECT_EQ(revision::highest_revision(stage), 12u);
  fs::create_directories(stage / "4294967295");
  EXPECT_EQ(revision::highest_revision(stage), 4294967295u);

  // A fresh stage is created and starts at 1; gaps are not filled.
  const fs::path fresh = dir_.path() / "new/3-final";
  EXPECT_EQ(revision::next_revision(fresh), fresh / "1");
  fs::create_directories(fresh / "5");
  EXPECT_EQ(revision::next_revision(fresh), fresh / "6");
  EXPECT_EQ(revision::next_revision(fresh), fresh / "7");

  // A file holding the next number is the error.
  const fs::path s = dir_.path() / "s";
  fs::create_directories(s / "1");
  fs::create_directories(s / "2");
  testkit::write_file(s / "3", "x");
  auto failed = revision::next_revision(s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::errc::file_exists);
}

TEST_F(ReTree, ConcurrentRevisionsAreDistinct) {
  const fs::path stage = dir_.path() / "2-test";
  constexpr int kSavers = 8;
  std::barrier start(kSavers);
  std::vector<fs::path> got(kSavers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSavers; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      auto r = revision::next_revision(stage);
      if (r) got[static_cast<std::size_t>(i)] = *r;
    });
  for (auto& t : threads) t.join();
  std::set<fs::path> distinct(got.begin(), got.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kSavers));
  for (int n = 1; n <= kSavers; ++n) EXPECT_TRUE(distinct.contains(stage / std::to_string(n)));
}

}  // namespace
}  // namespace vesk::re::project
