// The run list holds only what the build and the programs use, and the check itself tells a
// package the programs use from one only a test uses.
#include "testkit/deps_lists.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>

namespace testkit {
namespace {
namespace fs = std::filesystem;

TEST(DepsLists, EveryRunListPackageIsUsedByTheBuildOrThePrograms) {
  if (!installed_files("dpkg")) GTEST_SKIP() << "no dpkg database here";
  std::string report;
  for (const auto& u : unused_run_packages(QETA_SOURCE_DIR, installed_files, installed_depends))
    report += "  " + u.package + ": " + u.why + "\n";
  EXPECT_EQ(report, "") << "scripts/deps.txt holds packages only the tests use (move them to "
                           "scripts/deps-test.txt):\n"
                        << report;
  // A package is in one list only.
  const auto run = read_package_list(fs::path(QETA_SOURCE_DIR) / "scripts/deps.txt");
  for (const auto& p : read_package_list(fs::path(QETA_SOURCE_DIR) / "scripts/deps-test.txt"))
    EXPECT_EQ(std::count(run.begin(), run.end(), p), 0) << p << " is in both lists";
}

// The other way round: a program a feature runs is installed by the run list, not only by the
// tests' list (where a run without the tests would miss it).
TEST(DepsLists, TheProgramsTheFeaturesRunComeWithTheRunList) {
  if (!installed_files("dpkg")) GTEST_SKIP() << "no dpkg database here";
  const auto run = read_package_list(fs::path(QETA_SOURCE_DIR) / "scripts/deps.txt");
  const std::vector<std::pair<std::string, std::string>> programs = {
      {"xclip", "/copy under X"},       {"git", "checkpoints and the git tools"},
      {"rg", "search"},                 {"curl", "the provider probes"},
      {"xdotool", "computer use"},      {"notify-send", "staging notifications"},
      {"unzip", "teacher caches"},      {"ffmpeg", "speech to text"},
  };
  for (const auto& [program, feature] : programs) {
    const std::string file = "/usr/bin/" + program;
    const bool found = std::ranges::any_of(run, [&](const std::string& package) {
      const auto files = installed_files(package);
      return files && std::ranges::find(*files, file) != files->end();
    });
    EXPECT_TRUE(found) << file << " (" << feature << ") comes with no package of scripts/deps.txt";
  }
}

TEST(DepsLists, APackageOnlyATestNamesIsFound) {
  const fs::path root = fs::temp_directory_path() / ("deps-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const auto write = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  };
  write("scripts/deps.txt", "# run\nsox  # speaks\nlibfoo-dev\nlibbar1\nmeta\nmissing\n");
  write("CMakeLists.txt", "pkg_check_modules(FOO REQUIRED foo)\n");
  write("run.sh", "");
  // A test runs sox; shipped code opens libbar by its run-time name; a comment about soxes
  // does not name the program.
  write("vesk/a/a_test.cpp", "run({\"sox\", \"in.wav\"});\n");
  write("vesk/a/a.cpp", "// soxes\nauto h = dlopen(\"libbar.so.1\", RTLD_NOW);\n");
  const std::map<std::string, std::vector<std::string>> files = {
      {"sox", {"/usr/bin/sox", "/usr/share/doc/sox/copyright"}},
      {"libfoo-dev", {"/usr/include/foo/foo.h", "/usr/lib/x86_64-linux-gnu/pkgconfig/foo.pc"}},
      {"libbar1", {"/usr/lib/x86_64-linux-gnu/libbar.so.1"}},
      {"meta", {"/usr/share/doc/meta/copyright"}},
  };
  auto files_of = [&](const std::string& p) -> std::optional<std::vector<std::string>> {
    auto it = files.find(p);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  auto depends_of = [](const std::string& p) {
    return p == "meta" ? std::vector<std::string>{"libbar1"} : std::vector<std::string>{};
  };
  const auto unused = unused_run_packages(root, files_of, depends_of);
  std::string got;
  for (const auto& u : unused) got += u.package + ": " + u.why + "\n";
  EXPECT_EQ(got,
            "sox: nothing it installs is named outside the tests\n"
            "missing: not installed\n");
  // Once shipped code runs it, it belongs in the run list.
  write("vesk/a/b.cpp", "run({\"sox\", \"-n\"});\n");
  EXPECT_EQ(unused_run_packages(root, files_of, depends_of).size(), 1u);
  fs::remove_all(root);
}

}  // namespace
}  // namespace testkit
