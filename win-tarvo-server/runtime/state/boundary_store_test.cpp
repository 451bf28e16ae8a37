// The boundary snapshot store on a real directory: its path layout, saves and loads through the
// framework's safetensors files, the two cleanups, a save killed mid-write, and the disk budget.
#include "win-tarvo-server/runtime/state/boundary_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/shell.h"
#include "testkit/temp_home.h"

extern char** environ;

namespace quon {
namespace {

namespace fs = std::filesystem;

BoundaryTensors state_of(float base, int n = 4) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = base + static_cast<float>(i);
  return {{"conv", mx::array(v, {n})},
          {"ssm", mx::multiply(mx::array(v, {1, n}), mx::array(2.0f))}};
}

float first_of(const BoundaryTensors& t, const std::string& name) {
  mx::array a = mx::reshape(t.at(name), {-1});
  mx::eval(a);
  return a.data<float>()[0];
}

TEST(BoundaryStore, EdgeCases) {
  testkit::TempDir dir("boundary");
  const std::string root = (dir.path() / "r").string();
  BoundarySnapshotStore store(root, 0);
  EXPECT_TRUE(fs::is_directory(root));

  struct PathCase {
    std::string request;
    int64_t boundary;
    std::string tail;
  };
  for (const PathCase& c :
       std::vector<PathCase>{{"ab", 512, "/ab/512.safetensors"},
                             {"ab", -1, "/ab/-1.safetensors"},
                             {"0123456789abcdef", 0, "/0123456789abcdef/0.safetensors"}}) {
    EXPECT_EQ(store.path_for(c.request, c.boundary), root + c.tail);
  }
  EXPECT_EQ(BoundarySnapshotStore("/r", 0).path_for("ab", 512), "/r/ab/512.safetensors");

  // Never saved: nothing, without raising.
  EXPECT_FALSE(store.load("ab", 7).has_value());
  EXPECT_FALSE(store.has("ab", 7));

  ASSERT_TRUE(store.save("ab", -1, state_of(1)));
  EXPECT_EQ(fs::path(store.path_for("ab", -1)).filename().string().front(), '-');
  auto back = store.load("ab", -1);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->size(), 2u);
  EXPECT_EQ(first_of(*back, "conv"), 1.0f);
  EXPECT_EQ(first_of(*back, "ssm"), 2.0f);

  // ab/abc: the closing separator keeps abc's files out of ab's cleanup.
  ASSERT_TRUE(store.save("ab", 256, state_of(2)));
  ASSERT_TRUE(store.save("ab", 512, state_of(3)));
  ASSERT_TRUE(store.save("abc", 256, state_of(4)));
  store.cleanup_request("ab");
  EXPECT_FALSE(store.has("ab", 256));
  EXPECT_FALSE(store.has("ab", 512));
  EXPECT_FALSE(store.has("ab", -1));
  EXPECT_TRUE(store.has("abc", 256));
  EXPECT_EQ(store.written(), std::vector<std::string>{store.path_for("abc", 256)});

  // Saved twice: recorded twice, written anew, deleted once by cleanup_all.
  ASSERT_TRUE(store.save("x", 1, state_of(5)));
  ASSERT_TRUE(store.save("x", 1, state_of(6)));
  const std::vector<std::string> w = store.written();
  EXPECT_EQ(std::count(w.begin(), w.end(), store.path_for("x", 1)), 2);
  EXPECT_EQ(first_of(*store.load("x", 1), "conv"), 6.0f);
  store.cleanup_all();
  EXPECT_TRUE(store.written().empty());
  EXPECT_FALSE(store.has("x", 1));
  EXPECT_FALSE(store.has("abc", 256));

  // A malformed file loads as nothing; a file of another run at the path is loaded.
  fs::create_directories(root + "/bad");
  std::ofstream(store.path_for("bad", 1)) << "not a safetensors file";
  EXPECT_TRUE(store.has("bad", 1));
  EXPECT_FALSE(store.load("bad", 1).has_value());
  ASSERT_TRUE(BoundarySnapshotStore(root, 0).save("run", 9, state_of(7)));
  EXPECT_EQ(first_of(*store.load("run", 9), "conv"), 7.0f);

  // A save that cannot write (its request directory is a file) fails and records nothing.
  std::ofstream(root + "/blocked") << "x";
  EXPECT_FALSE(store.save("blocked", 1, state_of(8)));
  EXPECT_TRUE(store.written().empty());
}

TEST(BoundaryStore, BudgetDropsTheOldestFilesFirstEarlierRunsIncluded) {
  testkit::TempDir dir("boundary-budget");
  const std::string root = (dir.path() / "r").string();
  const uint64_t one = [&] {
    BoundarySnapshotStore probe((dir.path() / "size").string(), 0);
    probe.save("s", 0, state_of(0));
    return static_cast<uint64_t>(fs::file_size(probe.path_for("s", 0)));
  }();
  // An earlier run's files, older than anything written now.
  {
    BoundarySnapshotStore earlier(root, 0);
    ASSERT_TRUE(earlier.save("old", 1, state_of(1)));
    ASSERT_TRUE(earlier.save("old", 2, state_of(2)));
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(earlier.path_for("old", 1), past - std::chrono::minutes(1));
    fs::last_write_time(earlier.path_for("old", 2), past);
  }
  BoundarySnapshotStore store(root, 3 * one);
  ASSERT_TRUE(store.save("new", 1, state_of(3)));  // three files: within the budget
  EXPECT_TRUE(store.has("old", 1));
  ASSERT_TRUE(store.save("new", 2, state_of(4)));  // four: the oldest goes
  EXPECT_FALSE(store.has("old", 1));
  EXPECT_FALSE(store.load("old", 1).has_value());  // a deleted boundary is a miss
  EXPECT_TRUE(store.has("old", 2));
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(store.path_for("new", 1), now - std::chrono::minutes(30));
  ASSERT_TRUE(store.save("new", 3, state_of(5)));
  EXPECT_FALSE(store.has("old", 2));
  EXPECT_TRUE(store.has("new", 1));
  EXPECT_TRUE(store.has("new", 2));
  EXPECT_TRUE(store.has("new", 3));
  // A file larger than the whole budget stays: it is the one just saved.
  BoundarySnapshotStore tight(root, 1);
  ASSERT_TRUE(tight.save("big", 1, state_of(6, 64)));
  EXPECT_TRUE(tight.has("big", 1));
  EXPECT_FALSE(tight.has("new", 3));
  EXPECT_EQ(BoundarySnapshotStore::budget_from_env() > 0, true);
}

// Run as its own process by KilledSaveLeavesNoFileAtThePath: saves one large boundary.
TEST(BoundaryStoreChild, SaveLarge) {
  const char* root = std::getenv("QETA_TEST_BOUNDARY_CHILD");
  if (root == nullptr) GTEST_SKIP() << "only run as the child of the killed-save test";
  BoundarySnapshotStore store(root, 0);
  store.save("big", 1, {{"w", mx::ones({32, 1024, 1024})}});
}

TEST(BoundaryStore, KilledSaveLeavesNoFileAtThePath) {
  testkit::TempDir dir("boundary-kill");
  const std::string root = (dir.path() / "r").string();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self, "--gtest_filter=BoundaryStoreChild.SaveLarge"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("QETA_TEST_BOUNDARY_CHILD=" + root);
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()), 0);
  // The writer's temporary file beside the path: the write has begun.
  const fs::path request_dir = fs::path(root) / "big";
  const bool begun = testkit::eventually(
      [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(request_dir, ec)) {
          if (e.path().filename().string().find(".tmp.") != std::string::npos) return true;
        }
        return false;
      },
      std::chrono::seconds(60));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(begun);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the save ended before it was killed";
  BoundarySnapshotStore store(root, 0);
  EXPECT_FALSE(fs::exists(store.path_for("big", 1)));
  EXPECT_FALSE(store.load("big", 1).has_value());
}

}  // namespace
}  // namespace quon
