// The unified diffs of the editing tools fed to GNU patch: applied to the old text, each must
// give the new text exactly, including files without a final line feed and CRLF lines.
#include <gtest/gtest.h>

#include <random>

#include "testkit/temp_home.h"
#include "vesk/tool/files/diff.h"
#include "vesk/util/rt/process.h"

namespace vesk::tool::diff {
namespace {
namespace fs = std::filesystem;

// Lets `patch` write its result to new.txt, apart from the old text, and returns that file. A
// failed run is reported here with the program's output, without ending the test.
std::string patched(const fs::path& dir, const std::string& old_text, const std::string& d) {
  testkit::write_file(dir / "old.txt", old_text);
  testkit::write_file(dir / "change.diff", d);
  // The directory is shared by all rounds, so a result left from the round before must not pass
  // for this one's.
  fs::remove(dir / "new.txt");
  rt::Command c;
  c.argv = {"patch",
            "-s",
            "-o",
            (dir / "new.txt").string(),
            (dir / "old.txt").string(),
            (dir / "change.diff").string()};
  auto out = rt::run(c);
  EXPECT_TRUE(out && out->status.success()) << (out ? out->out + out->err : "spawn failed");
  return testkit::read_file(dir / "new.txt");
}

TEST(DiffPeer, GnuPatchReproducesTheNewText) {
  testkit::TempDir dir;
  // A fixed seed gives the same texts on every run, so a failing round can be repeated.
  std::mt19937 rng(17);
  auto pick = [&](int n) { return static_cast<int>(rng() % n); };
  // Few distinct words make repeated lines likely, which gives the diff several ways to align. The
  // empty, indented and "\r"-ended ones check that lines are carried over byte for byte.
  const char* words[] = {"alpha", "beta", "gamma", "", "  indented", "delta\r", "}"};
  for (int round = 0; round < 150; ++round) {
    std::vector<std::string> lines;
    int n = pick(40);
    for (int i = 0; i < n; ++i) lines.push_back(words[pick(7)]);
    auto join = [&](const std::vector<std::string>& ls, bool final_nl) {
      std::string s;
      for (std::size_t i = 0; i < ls.size(); ++i) {
        s += ls[i];
        if (i + 1 < ls.size() || final_nl) s += "\n";
      }
      return s;
    };
    std::vector<std::string> changed = lines;
    // Counts down to 0 inclusive, so one to six edits are tried.
    for (int e = pick(6); e >= 0; --e) {
      // The position may be one past the last line: an insertion then appends, while removal and
      // replacement do nothing.
      int at = changed.empty() ? 0 : pick(static_cast<int>(changed.size()) + 1);
      switch (pick(3)) {
        case 0:
          changed.insert(changed.begin() + at, "new " + std::to_string(round));
          break;
        case 1:
          if (at < static_cast<int>(changed.size())) changed.erase(changed.begin() + at);
          break;
        default:
          if (at < static_cast<int>(changed.size())) changed[at] = words[pick(7)];
      }
    }
    // Each side gets its final line feed by its own draw, three times in four, so some rounds
    // differ in that alone.
    std::string a = join(lines, pick(4) != 0);
    std::string b = join(changed, pick(4) != 0);
    std::string d = unified_diff("f.txt", a, b);
    // Edits can cancel out or do nothing; then the diff must be empty and there is nothing to
    // apply.
    if (a == b) {
      EXPECT_EQ(d, "");
      continue;
    }
    ASSERT_EQ(patched(dir.path(), a, d), b) << "round " << round << "\n" << d;
  }
}

}  // namespace
}  // namespace vesk::tool::diff
