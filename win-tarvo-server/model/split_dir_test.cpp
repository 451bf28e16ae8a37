// The split directory of a model.
#include "win-tarvo-server/model/split_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "testkit/temp_home.h"

namespace quon {
namespace {

namespace fs = std::filesystem;

// Checks that split_dir_for gives spellings of one model directory the same name, keeps equal last
// names apart, and takes its root from the environment. Each test starts with a CleanStorageEnv,
// which unsets the three storage variables on entry and again on exit, so a value from the shell
// or an earlier test cannot change the root.
struct CleanStorageEnv {
  CleanStorageEnv() {
    for (const char* v : {"QETA_SPLIT_DIR", "QETA_XMEM_DIR", "QETA_EXTENDED_MEMORY"}) unsetenv(v);
  }
  ~CleanStorageEnv() {
    for (const char* v : {"QETA_SPLIT_DIR", "QETA_XMEM_DIR", "QETA_EXTENDED_MEMORY"}) unsetenv(v);
  }
};

TEST(SplitDir, NamedAfterTheModelAndKeyedByItsWholePath) {
  CleanStorageEnv env;
  testkit::TempDir root;
  fs::create_directories(root.path() / "a/4bit");
  fs::create_directories(root.path() / "b/4bit");
  const std::string a = (root.path() / "a/4bit").string();
  const std::string b = (root.path() / "b/4bit").string();
  const fs::path got = split_dir_for(a);
  // With the three variables unset, the root is the system temporary directory.
  EXPECT_EQ(got.parent_path(), fs::temp_directory_path());
  EXPECT_EQ(got.filename().string().rfind("qeta-split-4bit-", 0), 0u) << got;
  // Two models with the same last name never share staged shards.
  EXPECT_NE(split_dir_for(b), got.string());
  // Spellings of one directory name one split directory, existing or not.
  EXPECT_EQ(split_dir_for(a + "/"), got.string());
  // x does not exist, so x/.. cancels out by path normalisation alone.
  EXPECT_EQ(split_dir_for((root.path() / "a/./x/../4bit").string()), got.string());
  EXPECT_EQ(split_dir_for("/no/such/m/"), split_dir_for("/no/such/m"));
  EXPECT_FALSE(fs::exists(got));
}

TEST(SplitDir, RootFromTheEnvironment) {
  CleanStorageEnv env;
  // Taken before a root is set: the hash covers the model path, not the root, so this name must
  // reappear below.
  const std::string name = fs::path(split_dir_for("/models/m")).filename().string();
  setenv("QETA_SPLIT_DIR", "", 1);  // empty: ignored
  setenv("QETA_XMEM_DIR", "/xmem", 1);
  EXPECT_EQ(split_dir_for("/models/m"), "/xmem/split/" + name);
  // Wins over QETA_XMEM_DIR, which is still set.
  setenv("QETA_SPLIT_DIR", "/staged", 1);
  EXPECT_EQ(split_dir_for("/models/m"), "/staged/" + name);
}

}  // namespace
}  // namespace quon
