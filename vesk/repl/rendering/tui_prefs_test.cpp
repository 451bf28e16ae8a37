// The preferences file: clamps of the readers, the read-modify-write of the setters, and the
// written text read back by Python's tomllib.
#include "vesk/repl/rendering/tui_prefs.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "testkit/temp_home.h"

namespace vesk::repl::rendering::tui_prefs {
namespace {

// Each test gets a fresh fixture with its own temporary home, puts a file there as raw text, calls
// the readers or setters, and compares results and the exact bytes left behind. Going around the
// setters to prepare the file lets the tests feed in wrong types, broken syntax and unsorted
// tables. tomllib_json adds a second opinion on the written text from an independent parser.
class TuiPrefs : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return home_.path() / ".vesk" / "tui.toml"; }
  void write(const std::string& text) { testkit::write_file(file(), text); }
  std::string text() const { return testkit::read_file(file()); }
  testkit::TempHome home_;
};

// The file as JSON through tomllib (Debian's Python), sorted, or the error text.
std::string tomllib_json(const std::filesystem::path& p) {
  // Standard error is merged into the output, so a Python traceback ends up in the returned string
  // and shows in the failed comparison. Sorted keys make the expected JSON independent of the
  // file's order.
  std::string cmd =
      "/usr/bin/python3 -c 'import json,sys,tomllib; "
      "print(json.dumps(tomllib.load(open(sys.argv[1],\"rb\")), sort_keys=True))' " +
      p.string() + " 2>&1";
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return "popen failed";
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(TuiPrefs, StatusRefreshClamp) {
  // The quoted "20" is a TOML string and so gives the default 16. 8 is the floor for 1 and 5, and
  // 9 is the smallest value that passes unchanged.
  struct Case {
    std::string value;
    std::uint64_t ms;
  } cases[] = {{"5", 8},           {"0", 16}, {"-3", 16}, {"\"20\"", 16},
               {"100000", 100000}, {"9", 9},  {"1", 8}};
  for (const Case& c : cases) {
    write("[tui]\nstatus_refresh_ms = " + c.value + "\n");
    EXPECT_EQ(status::load_status_refresh_ms(), c.ms) << c.value;
  }
  std::filesystem::remove(file());
  EXPECT_EQ(status::load_status_refresh_ms(), 16u);
}

TEST_F(TuiPrefs, ReadersTakeOnlyTheExpectedTypes) {
  // Most values here are near misses: a wrong type, a capital letter, a trailing space. Each must
  // read as if the key were absent.
  write(
      "[tui]\n"
      "docks_visible = 5\n"
      "auto_scroll = 1\n"
      "layout_mode = \"Focus\"\n"
      "render_mode = \"raw \"\n"
      "composer_stash = \"\"\n"
      "[tui.keybindings]\n"
      "history_search = 5\n"
      "command_palette = \"ctrl+k\"\n"
      "[tui.docks]\n"
      "question = \"alt+q\"\n"
      "revert = 4\n");
  EXPECT_EQ(docks::load_docks_visible(), 5);  // todo and permission
  EXPECT_TRUE(layout::load_auto_scroll());    // an integer is no boolean
  EXPECT_FALSE(layout::load_layout_mode());   // exact match only
  EXPECT_FALSE(render::load_render_mode());
  EXPECT_EQ(stash::load_composer_stash(), std::nullopt);
  EXPECT_EQ(keybindings::load_keybinding("history_search", "ctrl+r"), "ctrl+r");
  EXPECT_EQ(keybindings::load_keybinding("command_palette", "ctrl+p"), "ctrl+k");
  // Only `question` is overridden by a string. `revert` holds an integer and falls back, as do the
  // two docks that are absent.
  EXPECT_EQ(
      docks::load_dock_keys(),
      (std::vector<std::pair<std::string, std::string>>{
          {"todo", "alt+1"}, {"question", "alt+q"}, {"permission", "alt+3"}, {"revert", "alt+4"}}));
  // One value on each side of the range. A plain cast to 8 bits would give 44 and 255.
  for (const char* v : {"300", "-1"}) {
    write(std::string("[tui]\ndocks_visible = ") + v + "\n");
    EXPECT_EQ(docks::load_docks_visible(), 0) << v;
  }
  // The accepting side of the same readers, so the false results above cannot come from readers
  // that never say true.
  write("[tui]\nlayout_mode = \"focus\"\nrender_mode = \"raw\"\nauto_scroll = false\n");
  EXPECT_TRUE(layout::load_layout_mode());
  EXPECT_TRUE(render::load_render_mode());
  EXPECT_FALSE(layout::load_auto_scroll());
}

TEST_F(TuiPrefs, WritesKeepOtherTablesSortAndDropComments) {
  // Tables and keys are out of order here, and there is both a whole-line and a trailing comment.
  // The four setters below each parse what the one before wrote.
  write(
      "# my preferences\n"
      "[tui]\n"
      "status_refresh_ms = 20  # faster\n"
      "layout_mode = \"normal\"\n"
      "[tui.keybindings]\n"
      "history_search = \"ctrl+h\"\n"
      "[theme]\n"
      "verb = [1, 2, 3]\n"
      "dim = [4, 5, 6]\n"
      "[zz_unknown]\n"
      "b = \"x\"\n"
      "a = [\"p\", \"q\"]\n");
  layout::save_layout_mode(true);
  docks::save_docks_visible(9);
  stash::save_composer_stash("draft \"quoted\"\nsecond line");
  keybindings::save_keybinding("command_palette", "ctrl+k");
  // The `keybindings` table follows all plain keys of `tui`, although its name sorts before
  // `layout_mode`: a key placed after its header would belong to it. The newline in the draft is
  // written as an escape.
  EXPECT_EQ(text(),
            "[theme]\n"
            "dim = [4, 5, 6]\n"
            "verb = [1, 2, 3]\n"
            "\n"
            "[tui]\n"
            "composer_stash = \"draft \\\"quoted\\\"\\nsecond line\"\n"
            "docks_visible = 9\n"
            "layout_mode = \"focus\"\n"
            "status_refresh_ms = 20\n"
            "\n"
            "[tui.keybindings]\n"
            "command_palette = \"ctrl+k\"\n"
            "history_search = \"ctrl+h\"\n"
            "\n"
            "[zz_unknown]\n"
            "a = [\"p\", \"q\"]\n"
            "b = \"x\"\n");
  EXPECT_EQ(tomllib_json(file()),
            "{\"theme\": {\"dim\": [4, 5, 6], \"verb\": [1, 2, 3]}, \"tui\": {\"composer_stash\": "
            "\"draft \\\"quoted\\\"\\nsecond line\", \"docks_visible\": 9, \"keybindings\": "
            "{\"command_palette\": \"ctrl+k\", \"history_search\": \"ctrl+h\"}, \"layout_mode\": "
            "\"focus\", \"status_refresh_ms\": 20}, \"zz_unknown\": {\"a\": [\"p\", \"q\"], \"b\": "
            "\"x\"}}");
  EXPECT_EQ(stash::load_composer_stash(), "draft \"quoted\"\nsecond line");
  // An empty text has to remove the key, not store an empty string.
  stash::save_composer_stash("");
  EXPECT_EQ(text().find("composer_stash"), std::string::npos);
  render::save_render_mode(false);
  EXPECT_NE(text().find("render_mode = \"rich\"\n"), std::string::npos);
}

TEST_F(TuiPrefs, AMissingFileIsCreatedButNotItsDirectory) {
  // With the directory absent the setter gives up silently; the same call succeeds once the
  // directory is there.
  layout::save_layout_mode(true);
  EXPECT_FALSE(std::filesystem::exists(file()));  // ~/.vesk does not exist
  std::filesystem::create_directories(file().parent_path());
  layout::save_layout_mode(true);
  EXPECT_EQ(text(), "[tui]\nlayout_mode = \"focus\"\n");
  EXPECT_EQ(tomllib_json(file()), "{\"tui\": {\"layout_mode\": \"focus\"}}");
}

TEST_F(TuiPrefs, ABrokenFileIsLeftUntouched) {
  // The string after `layout_mode` is never closed, and a basic TOML string cannot run over a line
  // end, so the whole document fails to parse.
  const std::string broken = "[tui]\nlayout_mode = \"focus\n[theme]\ndim = [1, 2, 3]\n";
  write(broken);
  EXPECT_FALSE(layout::load_layout_mode());
  EXPECT_EQ(status::load_status_refresh_ms(), 16u);
  // Four setters with different edits, all of which must stop before writing.
  layout::save_layout_mode(true);
  docks::save_docks_visible(1);
  stash::save_composer_stash("x");
  keybindings::save_keybinding("history_search", "ctrl+s");
  EXPECT_EQ(text(), broken);
}

TEST_F(TuiPrefs, ATuiKeyThatIsNoTableDropsTheValue) {
  // The keys are in reverse order on purpose. Their swapped order after the save shows that the
  // file was rewritten even though the value was dropped.
  write("tui = \"oops\"\nother = 1\n");
  EXPECT_TRUE(layout::load_auto_scroll());
  EXPECT_EQ(docks::load_docks_visible(), 0);
  layout::save_layout_mode(true);
  EXPECT_EQ(text(), "other = 1\ntui = \"oops\"\n");
  // save_keybinding brings its own edit and needs its own check for a missing table. The unchanged
  // text also shows that writing again is stable.
  keybindings::save_keybinding("history_search", "ctrl+s");
  EXPECT_EQ(text(), "other = 1\ntui = \"oops\"\n");
}

TEST_F(TuiPrefs, NoHomeReadsDefaultsAndWritesNothing) {
  // The directory exists, so the missing home is the only thing that can stop the write.
  std::filesystem::create_directories(file().parent_path());
  // The environment belongs to the whole process, so HOME is put back before the test ends. The
  // checks in between are EXPECT, which do not return early and skip that.
  const std::string saved = getenv("HOME");
  unsetenv("HOME");
  EXPECT_EQ(io::path(), std::nullopt);
  layout::save_layout_mode(true);
  EXPECT_EQ(status::load_status_refresh_ms(), 16u);
  setenv("HOME", saved.c_str(), 1);
  EXPECT_FALSE(std::filesystem::exists(file()));
}

}  // namespace
}  // namespace vesk::repl::rendering::tui_prefs
