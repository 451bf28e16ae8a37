/*
 * Checks fence detection, the text box and the rendering path without a real renderer. The first
 * tests work on strings alone; the MermaidRender tests put a private directory on PATH, either
 * empty or holding a small shell script named mmdc, to bring about each kind of failure.
 */
#include "vesk/present/mermaid/mermaid.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"

namespace vesk::present::mermaid {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Case, extra backticks, spaces and a title are accepted; the word itself must be whole and come
// first.
TEST(Mermaid, OpeningFences) {
  const struct {
    std::string_view line;
    bool opens;
  } cases[] = {{"```mermaid", true},
               {"```Mermaid", true},
               {"````mermaid", true},
               {"```  mermaid  ", true},
               {"```mermaid Flow title", true},
               {"``mermaid", false},
               {"```mermaidx", false},
               {"```js mermaid", false},
               {"```", false},
               {"mermaid", false}};
  for (const auto& c : cases) EXPECT_EQ(is_mermaid_open(c.line), c.opens) << c.line;
}

// The python fence is passed over, and the indented upper-case one opens a block. There the js
// fence is kept as source, and the line of four backticks ends it. The empty block still takes
// index 2, while the last one, never closed, is left out. The "\r" in the first block goes with
// the line break.
TEST(Mermaid, BlocksAreFoundInTextOrder) {
  const auto blocks = detect_blocks(
      "intro\n```mermaid\ngraph TD\r\n  A-->B\n```\n```python\nx = 1\n```\n  ```MERMAID\n"
      "```js\nsequence\n````\n```mermaid\n```\n```mermaid\nnever closed\n");
  EXPECT_THAT(blocks, ElementsAre(MermaidBlock{"graph TD\n  A-->B", 0},
                                  MermaidBlock{"```js\nsequence", 1}, MermaidBlock{"", 2}));
}

TEST(Mermaid, FullscreenDrawsAnEvenBox) {
  // Width 16 leaves 12 characters per row, so the last line of 18 splits into 12 and 6. Counting
  // the two-byte letters as bytes would cut it earlier and misplace the right edge.
  const std::string box = fullscreen({"graph TD\nA-->B\n\xc3\xa9t\xc3\xa9 long line here", 2}, 16);
  EXPECT_EQ(box,
            "┌─ mermaid dia ┐\n"
            "│ graph TD     │\n"
            "│ A-->B        │\n"
            "│ été long lin │\n"
            "│ e here       │\n"
            "└──────────────┘\n");
  // Below 8 the box is 8 wide; the title is cut to 3 characters.
  EXPECT_EQ(fullscreen({"abcdefg", 0}, 3),
            "┌─ mer ┐\n"
            "│ abcd │\n"
            "│ efg  │\n"
            "└──────┘\n");
  EXPECT_THAT(wrap("", 4), ElementsAre(""));
  // Width 0 acts as 1.
  EXPECT_THAT(wrap("abc", 0), ElementsAre("a", "b", "c"));
  EXPECT_EQ(engine_install_hint("mmdc"),
            "mermaid engine `mmdc` not found — install with "
            "`npm install -g @mermaid-js/mermaid-cli`");
}

class MermaidRender : public ::testing::Test {
 protected:
  // Only this directory on PATH, holding what the test puts there.
  void with_path(const fs::path& dir) { path_.emplace("PATH", dir.string()); }
  testkit::TempHome home_;
  testkit::TempDir bin_;
  std::optional<testkit::ScopedEnv> path_;
};

// A missing program fails each block separately, not the export as a whole.
TEST_F(MermaidRender, WithoutTheEngineEveryBlockCarriesTheHint) {
  with_path(bin_.path());
  EXPECT_FALSE(engine_available("mmdc"));
  const auto all = export_all_png("```mermaid\ngraph TD\n```\n```mermaid\npie\n```\n");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  for (const auto& r : *all) EXPECT_EQ(r.error(), engine_install_hint("mmdc"));
  std::vector<std::string> sources;
  for (const auto& e : fs::directory_iterator(home_.path() / ".vesk" / "exports" / "mermaid"))
    sources.push_back(e.path().extension().string());
  // Sources are written before the program is started, so both remain although no image was made.
  EXPECT_THAT(sources, ElementsAre(".mmd", ".mmd"));
}

TEST_F(MermaidRender, AFailingEngineReportsItsStatusAndError) {
  // The script exits with 3 when asked for its version and otherwise prints a padded message and
  // exits with 1. It uses only shell built-ins, because PATH holds nothing but its own directory.
  testkit::write_file(bin_.path() / "mmdc",
                      "#!/bin/sh\n[ \"$1\" = --version ] && exit 3\necho \"  Parse error on line 2 "
                      " \" >&2\nexit 1\n");
  fs::permissions(bin_.path() / "mmdc", fs::perms::owner_all);
  with_path(bin_.path());
  EXPECT_TRUE(engine_available("mmdc"));  // started, whatever its status
  const auto r = render_block("mmdc", {"graph", 4}, home_.path() / "out", true);
  // The spaces around the script's message are trimmed away.
  EXPECT_EQ(r.error(), "mermaid engine failed (exit status: 1): Parse error on line 2");
  // A file where the directory should be.
  testkit::write_file(home_.path() / "file", "x");
  // A regular file stands where a parent directory is needed, so the call fails at creating the
  // directory, before the program is run.
  EXPECT_THAT(render_block("mmdc", {"graph", 0}, home_.path() / "file" / "d", false).error(),
              ::testing::StartsWith("create " + (home_.path() / "file" / "d").string() + ": "));
}

}  // namespace
}  // namespace vesk::present::mermaid
