// Model directory resolution over a temporary HOME laid out like the user's model folders.
#include "win-tarvo-server/model/model_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "testkit/temp_home.h"

namespace quon {
namespace {

namespace fs = std::filesystem;

// Checks how a model name or path becomes a directory, using real trees built under a temporary
// home. The first two tests cover name normalising and component matching on plain text; the
// fixture tests then go mainly through resolve_model_dir, often planting rival candidates so that
// the path coming back shows which rule won. A directory counts as a model once it holds a
// config.json, which this helper writes.
void model_at(const fs::path& dir) { testkit::write_file(dir / "config.json", "{}"); }

TEST(NormModelId, Keys) {
  // Just the text after the last '-' is examined, and one suffix at most is cut: "model-4bit-mlx"
  // ends in "mlx" and stays whole, while "Qwen3-8B-bf16bits" loses "-bf16bits". The non-ASCII
  // bytes must come back as they went in.
  const std::pair<std::string, std::string> cases[] = {
      {"Qwen3-8B-4bit", "qwen3-8b"},
      {"qwen3-8b-MLX-8bit", "qwen3-8b-mlx"},
      {"Llama-3.1-8B", "llama-3.1-8b"},
      {"model-4bit-mlx", "model-4bit-mlx"},
      {"Qwen3-8B-bf16bits", "qwen3-8b"},
      {"plain", "plain"},
      {"", ""},
      {"\xC3\x84-8bit", "\xC3\x84"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(norm_model_id(in), want) << in;
}

TEST(PathNamesModel, AnyComponentCounts) {
  EXPECT_TRUE(resolve_path_names_model("/r/qwen3-8b/1_base", "qwen3-8b"));
  EXPECT_TRUE(resolve_path_names_model("/r/1_base/Qwen3-8B-4bit", "qwen3-8b"));
  EXPECT_TRUE(resolve_path_names_model("qwen3-8b", "qwen3-8b"));
  // A component must equal the key once normalised; merely starting with it is not enough.
  EXPECT_FALSE(resolve_path_names_model("/r/qwen3-8b-mlx/1_base", "qwen3-8b"));
  EXPECT_FALSE(resolve_path_names_model("", "qwen3-8b"));
}

class ResolveModelDir : public ::testing::Test {
 protected:
  testkit::TempHome home_;
  // Results are compared as strings with canonical paths, so a temporary directory reached through
  // a link must be resolved here too.
  fs::path home() const { return fs::canonical(home_.path()); }
};

TEST_F(ResolveModelDir, DirectPathIsCanonical) {
  model_at(home() / "models" / "Qwen3-8B-4bit");
  // This staged model has the same key as the direct path, so the test fails if names are tried
  // before real directories.
  model_at(home() / ".vesk" / "raziduvo" / "qwen3-8b" / "1_base");
  // The working directory belongs to the whole process, so it is put back before the check.
  fs::path old_cwd = fs::current_path();
  fs::current_path(home());
  std::string got = resolve_model_dir("./models/../models/Qwen3-8B-4bit");
  fs::current_path(old_cwd);
  EXPECT_EQ(got, (home() / "models" / "Qwen3-8B-4bit").string());
}

TEST_F(ResolveModelDir, StagedModelBeforeLmStudio) {
  model_at(home() / ".vesk" / "raziduvo" / "qwen3-8b" / "1_base");
  model_at(home() / ".lmstudio" / "models" / "org" / "Qwen3-8B-4bit");
  EXPECT_EQ(resolve_model_dir("Qwen3-8B-4bit"),
            (home() / ".vesk" / "raziduvo" / "qwen3-8b" / "1_base").string());
}

TEST_F(ResolveModelDir, SmallestStagedPathWins) {
  // The larger name is created first, so creation order cannot explain why "1_base" is chosen.
  model_at(home() / ".vesk-raziduvo" / "m" / "2_test");
  model_at(home() / ".vesk-raziduvo" / "m" / "1_base");
  EXPECT_EQ(resolve_model_dir("m"), (home() / ".vesk-raziduvo" / "m" / "1_base").string());
  std::vector<fs::path> roots;
  resolve_raziduvo_roots(home(), roots);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0], home() / ".vesk-raziduvo");
}

TEST_F(ResolveModelDir, LaneThenModelNameLayout) {
  model_at(home() / ".other" / "raziduvo" / "1_base" / "Llama-3.1-8B");
  EXPECT_EQ(resolve_model_dir("llama-3.1-8b"),
            (home() / ".other" / "raziduvo" / "1_base" / "Llama-3.1-8B").string());
}

TEST_F(ResolveModelDir, LmStudioByLastComponentKey) {
  fs::path dir = home() / ".lmstudio" / "models" / "org" / "Qwen3-8B-MLX-4bit";
  model_at(dir);
  EXPECT_EQ(resolve_model_dir("qwen3-8b-mlx"), dir.string());
  // Just the last component is normalised into the key, so "org/" drops out and a request for 8bit
  // finds the 4bit download.
  EXPECT_EQ(resolve_model_dir("org/Qwen3-8B-MLX-8bit"), dir.string());
  EXPECT_EQ(resolve_model_dir("qwen3-8b"), "qwen3-8b");
}

TEST_F(ResolveModelDir, UnmatchedTextComesBackUnchanged) {
  EXPECT_EQ(resolve_model_dir("C:\\models\\x"), "C:\\models\\x");
  EXPECT_EQ(resolve_model_dir("nothing-here"), "nothing-here");
  // Non-dot entries are never staging roots; a plain file named like a root finds nothing.
  model_at(home() / "raziduvo" / "m");
  testkit::write_file(home() / ".x-raziduvo", "not a directory");
  EXPECT_EQ(resolve_model_dir("m"), "m");
}

TEST_F(ResolveModelDir, HomeUnset) {
  model_at(home() / ".vesk" / "raziduvo" / "m" / "1");
  // Copied into a string because the pointer from getenv may not survive the changes to the
  // environment below.
  std::string saved = std::getenv("HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(resolve_model_dir("m"), "m");
  ::setenv("HOME", saved.c_str(), 1);
  // The same call succeeds once HOME is back, so the earlier miss came from the variable and was
  // not remembered.
  EXPECT_EQ(resolve_model_dir("m"), (home() / ".vesk" / "raziduvo" / "m" / "1").string());
}

TEST_F(ResolveModelDir, StagedRootOnAnotherDeviceIsIgnored) {
  struct stat a, b;
  // The test means something just when /dev/shm and the home lie on different devices.
  if (::stat("/dev/shm", &b) != 0 || ::stat(home().c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system to stage on";
  }
  // mkdtemp replaces the X characters in place, so it needs this writable string.
  std::string tmpl = "/dev/shm/qeta-stage-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) GTEST_SKIP() << "/dev/shm is not writable";
  fs::path other(tmpl);
  model_at(other / "m" / "1_base");
  // By name the link is a staging root under the home, but its target lies on the other device.
  fs::create_directory_symlink(other, home() / ".far-raziduvo");
  EXPECT_EQ(resolve_model_dir("m"), "m");
  std::vector<fs::path> matches;
  resolve_raziduvo_walk(home(), home() / ".far-raziduvo", "m", matches);
  EXPECT_TRUE(matches.empty());
  // The same tree on the home's file system is found.
  resolve_raziduvo_walk(other, other, "m", matches);
  EXPECT_EQ(matches.size(), 1u);
  // This tree lies outside the temporary home and must be removed here; the checks above are
  // EXPECTs, so a failure still reaches this line.
  fs::remove_all(other);
}

TEST_F(ResolveModelDir, WalkDoesNotEnterDirectoryLinks) {
  model_at(home() / "elsewhere" / "m");
  fs::create_directories(home() / ".vesk" / "raziduvo");
  // The model is reachable from the staging root through this link alone, so finding "m" would
  // mean the walk had followed it.
  fs::create_directory_symlink(home() / "elsewhere", home() / ".vesk" / "raziduvo" / "link");
  EXPECT_EQ(resolve_model_dir("m"), "m");
}

}  // namespace
}  // namespace quon
