// Whole frames drawn from fixture states, compared with golden dumps (text rows, style map, the
// cursor and the jump hint's rectangle). QETA_UPDATE_GOLDENS=1 rewrites the goldens.
#include "vesk/repl/loop/draw_ui/draw_ui.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testkit/scoped_env.h"
#include "vesk/repl/loop/draw_ui/testdata/fixtures.h"
#include "vesk/repl/widgets/banner.h"
#include "vesk/tui/buffer_dump_test.h"

namespace vesk::repl::loop::draw_ui {
namespace {

using namespace std::chrono_literals;
namespace fx = fixtures;

// Holds what outlives the frame: the cells it painted and the cursor, with nullopt standing for a
// hidden cursor.
struct Drawn {
  tui::Buffer buf;
  std::optional<std::pair<std::uint16_t, std::uint16_t>> cursor;
};

// Draws one frame into a fresh buffer. The state is passed by reference because draw_ui writes the
// scroll offset and the jump hint's rectangle back into it, so a second draw of the same state
// starts from what the first one left. The fixed instant keeps elapsed times identical from run to
// run.
Drawn draw(AppState& s, std::uint16_t w, std::uint16_t h) {
  Drawn d{tui::Buffer(tui::Rect{0, 0, w, h}), std::nullopt};
  tui::Frame f(d.buf, d.buf.area());
  // The cursor has to be read after draw_ui, while the local frame still exists.
  draw_ui(f, s, fx::kNow);
  d.cursor = f.cursor();
  return d;
}

// The dump with the build identifier's title row written as a marker, so that goldens do not
// depend on the revision a build was made from.
std::string dump(const Drawn& d, const AppState& s) {
  std::string text = tui::testing::dump(d.buf);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  const std::string id = " · " + widgets::banner::build_id();
  const std::size_t rows = d.buf.area().height;
  for (std::size_t r = 0; r < rows; ++r) {
    if (lines[r].find(id) != std::string::npos) {
      lines[r] = "|{title}|";
      lines[rows + 1 + r] = "{title}";
    }
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  if (d.cursor)
    out +=
        "cursor " + std::to_string(d.cursor->first) + "," + std::to_string(d.cursor->second) + "\n";
  else
    out += "cursor hidden\n";
  if (s.jump_hint_area)
    out += "jump hint " + std::to_string(s.jump_hint_area->x) + "," +
           std::to_string(s.jump_hint_area->y) + " " + std::to_string(s.jump_hint_area->width) +
           "x" + std::to_string(s.jump_hint_area->height) + "\n";
  // The scroll offset is part of the golden, so a frame that looks the same but stores another
  // offset still fails.
  out += "scroll " + std::to_string(s.scroll) + "\n";
  return out;
}

void expect_golden(const std::string& name, const std::string& got) {
  const std::string path =
      std::string(QETA_SOURCE_DIR) + "/vesk/repl/loop/draw_ui/testdata/" + name + ".txt";
  // Only the exact value 1 rewrites. That branch returns before any comparison, so an update run
  // passes whatever was drawn.
  if (const char* u = std::getenv("QETA_UPDATE_GOLDENS"); u && std::string(u) == "1") {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  std::ifstream f(path, std::ios::binary);
  // A fatal assertion returns from this helper only; the calling test continues with its next
  // statement.
  ASSERT_TRUE(f) << "missing golden " << path;
  std::string want((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(got, want) << name;
}

class FrameGolden : public ::testing::TestWithParam<std::pair<int, int>> {
 protected:
  // As a fixture member this is set before each test body runs, so every frame here is drawn with
  // the same VESK_DEV value whatever the caller's environment holds.
  testkit::ScopedEnv dev_{"VESK_DEV", "0"};
  std::uint16_t w() const { return std::uint16_t(GetParam().first); }
  std::uint16_t h() const { return std::uint16_t(GetParam().second); }
  std::string size() const { return std::to_string(w()) + "x" + std::to_string(h()); }
  // Draws the state itself, so expectations placed after it read the scroll offset and hint
  // rectangle that this frame wrote back. The size suffix gives each parameter its own golden.
  void check(const std::string& name, AppState& s) {
    Drawn d = draw(s, w(), h());
    expect_golden(name + "_" + size(), dump(d, s));
  }
};

TEST_P(FrameGolden, EmptyTranscript) {
  AppState s = fx::base();
  check("empty", s);
  EXPECT_EQ(s.scroll, 0);
  EXPECT_FALSE(s.jump_hint_area);
}

TEST_P(FrameGolden, ThreeRowsAtTheBottom) {
  AppState s = fx::base();
  s.history.add_prompt("hello\nworld");
  Drawn d = draw(s, w(), h());
  // Two prompt rows and the empty line after the cell, directly above the chrome.
  const std::uint16_t chrome_top = std::uint16_t(h() - 4);
  // The chrome is four rows here, one for the composer and three fixed. At 80x24 it starts at row
  // 20, which puts the prompt at 17 and 18 and the empty line at 19. The substring counts bytes:
  // the arrow takes three, the space and "hello" six.
  EXPECT_EQ(d.buf.text_rows()[chrome_top - 3].substr(0, 9), "❯ hello");
  check("three_rows", s);
}

TEST_P(FrameGolden, JumpHintOnlyWhileNotFollowing) {
  AppState s = fx::base();
  s.focus_layout = true;
  for (int i = 0; i < 12; ++i) fx::conversation(s);
  s.auto_scroll = false;
  s.scroll = 3;
  check("jump_hint", s);
  ASSERT_TRUE(s.jump_hint_area);
  // The hint's text is 29 columns wide and ends at the right edge, so it starts at column 51 of 80
  // or 91 of 120.
  EXPECT_EQ(s.jump_hint_area->x, w() - 29);
  EXPECT_EQ(s.jump_hint_area->width, 29);
  // The same state is drawn again so that the rectangle left by the previous frame must be
  // cleared, not merely left unset.
  s.auto_scroll = true;
  draw(s, w(), h());
  EXPECT_FALSE(s.jump_hint_area);
}

TEST_P(FrameGolden, SubAgents) {
  AppState s = fx::base();
  s.focus_layout = true;
  fx::conversation(s);
  // Instants are given relative to the fixed kNow, which keeps the golden independent of the
  // clock.
  s.agent_statuses.push_back(
      {"a1", "explore", "reading files", fx::kNow - 61s, SubagentState::Running});
  check("one_agent", s);
  s.agent_statuses.push_back({"a2", "done", "x", fx::kNow, SubagentState::Completed});
  s.agent_statuses.push_back(
      {"a3", "review", "checking the diff", fx::kNow - 120s, SubagentState::Starting});
  check("two_agents", s);
}

TEST_P(FrameGolden, ReverseSearchAddsAChromeRow) {
  AppState s = fx::base();
  s.focus_layout = true;
  fx::conversation(s);
  s.composer.set_text("git status");
  s.composer.textarea.set_cursor(0, 3);
  Drawn before = draw(s, w(), h());
  s.rev_search = RevSearch{"git", 0};
  Drawn after = draw(s, w(), h());
  ASSERT_TRUE(before.cursor && after.cursor);
  // Two columns of prompt plus the three characters before the cursor.
  EXPECT_EQ(after.cursor->first, 5);
  EXPECT_EQ(after.cursor->second, before.cursor->second);  // the chrome grew upwards by one
  check("reverse_search", s);
}

TEST_P(FrameGolden, TheNewestToastTakesTheNoticeRowUntilASearchNeedsIt) {
  AppState s = fx::base();
  s.focus_layout = true;
  fx::conversation(s);
  Drawn before = draw(s, w(), h());
  // Both toasts are present at once, so the frame has to choose; the one pushed last must win.
  s.toasts.push_back({"older note", 10});
  s.toasts.push_back({"Queued — sends after response", 40});
  Drawn after = draw(s, w(), h());
  // Looks for the text within a single row, so a message broken across two rows would not count as
  // shown.
  auto shows = [](const Drawn& d, std::string_view text) {
    for (const std::string& row : d.buf.text_rows())
      if (row.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(shows(after, "Queued — sends after response"));
  EXPECT_FALSE(shows(after, "older note"));
  ASSERT_TRUE(before.cursor && after.cursor);
  EXPECT_EQ(after.cursor->second, before.cursor->second);  // the chrome grew upwards by one
  // The toasts stay in the state; the search only takes the row they were using.
  s.rev_search = RevSearch{"git", 0};
  Drawn searching = draw(s, w(), h());
  EXPECT_TRUE(shows(searching, "(reverse-i-search)`git':"));
  EXPECT_FALSE(shows(searching, "Queued — sends after response"));
}

TEST_P(FrameGolden, PermissionDialogOverTheTranscript) {
  AppState s = fx::base();
  s.focus_layout = true;
  fx::conversation(s);
  s.permission_dialog = PermissionDialogState{"bash(rm -rf build)", std::nullopt};
  Drawn d = draw(s, w(), h());
  // The box is 52 columns by 7 rows and centred: (80 - 52) / 2 = 14 and (120 - 52) / 2 = 34. Its
  // top is row 8 of 24 or row 16 of 40, as the division rounds down.
  const std::uint16_t box_x = w() == 80 ? 14 : 34;
  const std::uint16_t box_y = std::uint16_t((h() - 7) / 2);
  EXPECT_EQ(d.buf.at(box_x, box_y).symbol, "╭");
  EXPECT_EQ(d.buf.at(box_x + 51, box_y).symbol, "╮");
  check("permission", s);
}

TEST_P(FrameGolden, BannerLogoRows) {
  AppState s = fx::base();
  Drawn d = draw(s, w(), h());
  // Checks the frame drawn before the prompt is added: each of the top five rows must hold
  // something other than spaces.
  for (std::uint16_t r = 0; r < 5; ++r) {
    std::string row = d.buf.text_rows()[r];
    const std::size_t first = row.find_first_not_of(' ');
    ASSERT_NE(first, std::string::npos);
  }
  s.history.add_prompt("hi");
  check("banner", s);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FrameGolden,
                         ::testing::Values(std::make_pair(80, 24), std::make_pair(120, 40)),
                         [](const auto& p) {
                           // gtest accepts only letters, digits and underscores in parameter
                           // names, hence the "80x24" form.
                           return std::to_string(p.param.first) + "x" +
                                  std::to_string(p.param.second);
                         });

}  // namespace
}  // namespace vesk::repl::loop::draw_ui
