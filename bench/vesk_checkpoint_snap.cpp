// What a checkpoint costs on a large tree: a 10,000-file working directory snapshotted first
// whole and then after one changed file, by our shadow repository (`snap`) and, on copies of
// the same tree, by `git add -A && git write-tree` and by `git add -A && git stash push` in a
// repository of its own. Prints the median wall time of each step.
//
// usage: vesk_checkpoint_snap [files] [runs]   (10000 and 3 by default)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/checkpoint/shadow.h"

namespace {
namespace fs = std::filesystem;

void make_tree(const fs::path& root, long files) {
  // A hundred files to a directory: file 250 lands in d2/f250.txt, and 10,000 files fill d0 to
  // d99. The number in each text makes every file's content different, so git has to store a
  // separate blob for each.
  for (long i = 0; i < files; ++i) {
    testkit::write_file(root / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".txt"),
                        "line of file " + std::to_string(i) + "\n");
  }
}

double ms(const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A failing command is reported on stderr with its output, and the benchmark goes on.
void sh(const std::string& cmd) {
  int status = 0;
  const std::string out = testkit::run_shell(cmd, &status);
  if (status != 0) std::fprintf(stderr, "failed: %s\n%s", cmd.c_str(), out.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const long files = argc > 1 ? std::atol(argv[1]) : 10000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  testkit::TempHome home;
  // git commit needs a name and an email, which git reads from .gitconfig in the home directory.
  testkit::write_file(home.path() / ".gitconfig", "[user]\n\tname = b\n\temail = b@example.com\n");
  std::vector<double> ours_first, ours_one, tree_first, tree_one, stash_first, stash_one;
  for (int r = 0; r < runs; ++r) {
    const fs::path base = home.path() / ("run" + std::to_string(r));
    const fs::path work = base / "work", a = base / "a", b = base / "b";
    make_tree(work, files);
    // Both copies are made before anything is snapshotted or changed, so the three methods start
    // from the same files.
    fs::copy(work, a, fs::copy_options::recursive);
    fs::copy(work, b, fs::copy_options::recursive);
    const std::string qa = testkit::shell_quote(a.string()), qb = testkit::shell_quote(b.string());

    // Setting up the repository stays outside the timed steps, here as for the two git variants
    // below.
    auto cp = vesk::checkpoint::ShadowCheckpoint::init("bench" + std::to_string(r), work);
    if (!cp) {
      std::fprintf(stderr, "init failed: %s\n", cp.error().display().c_str());
      return 1;
    }
    ours_first.push_back(ms([&] { (void)cp->snap("edit", 0); }));
    // The new text is 8 bytes where make_tree wrote 15, so the change shows in the file size even
    // if the timestamps are too close to tell apart.
    testkit::write_file(work / "d0/f0.txt", "changed\n");
    ours_one.push_back(ms([&] { (void)cp->snap("edit", 0); }));

    sh("cd " + qa + " && git init -q");
    // write-tree turns the index into a tree object without a commit, so this repository needs no
    // base commit.
    tree_first.push_back(
        ms([&] { sh("cd " + qa + " && git add -A && git write-tree >/dev/null"); }));
    testkit::write_file(a / "d0/f0.txt", "changed\n");
    tree_one.push_back(ms([&] { sh("cd " + qa + " && git add -A && git write-tree >/dev/null"); }));

    // git stash refuses to work in a repository without a first commit, hence the empty one.
    sh("cd " + qb + " && git init -q && git commit -q --allow-empty -m base");
    stash_first.push_back(ms([&] { sh("cd " + qb + " && git add -A && git stash push -q"); }));
    // The first stash took the new files out of the work tree. Popping brings them back and
    // committing makes them the base, so the next stash holds only the one changed file instead of
    // the whole tree again.
    sh("cd " + qb + " && git stash pop -q && git add -A && git commit -q -m all");
    testkit::write_file(b / "d0/f0.txt", "changed\n");
    stash_one.push_back(ms([&] { sh("cd " + qb + " && git add -A && git stash push -q"); }));
    // Dropping the trees after each run keeps only one run's three copies on disk at a time.
    fs::remove_all(base);
  }
  std::printf("%ld files, median of %d runs (ms)\n", files, runs);
  std::printf("%-34s %10s %14s\n", "", "first", "one changed");
  std::printf("%-34s %10.1f %14.1f\n", "snap (shadow repository)", median(ours_first),
              median(ours_one));
  std::printf("%-34s %10.1f %14.1f\n", "git add -A && git write-tree", median(tree_first),
              median(tree_one));
  std::printf("%-34s %10.1f %14.1f\n", "git add -A && git stash push", median(stash_first),
              median(stash_one));
  return 0;
}
