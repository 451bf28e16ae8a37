// While following, a streamed answer's last row sits on the transcript's last row: an answer
// grown delta by delta (long wrapped lines, bullets, code fences) between tool results with
// hints and diffs, drawn at random sizes through the toolkit's terminal into libvterm, and
// again after the window shrinks.
#include <gtest/gtest.h>
#include <vterm.h>

#include <memory>
#include <random>

#include "vesk/repl/loop/draw_ui/draw_ui.h"
#include "vesk/repl/loop/draw_ui/testdata/fixtures.h"
#include "vesk/repl/rendering/transcript/transcript.h"
#include "vesk/tui/measure.h"
#include "vesk/tui/paragraph.h"

namespace vesk::repl::loop::draw_ui {
namespace {

namespace fx = fixtures;

class Screen {
 public:
  Screen(int cols, int rows) : vt_(vterm_new(rows, cols)), cols_(cols) {
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
  }
  ~Screen() { vterm_free(vt_); }
  void feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
  // The row's text, trailing blanks dropped.
  std::string row(int y) const {
    std::string s;
    for (int x = 0; x < cols_; ++x) {
      VTermScreenCell c{};
      vterm_screen_get_cell(screen_, VTermPos{y, x}, &c);
      if (c.chars[0] == 0) {
        if (c.width == 0) continue;  // the right half of a wide character
        s += ' ';
        continue;
      }
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && c.chars[i] != 0; ++i)
        tui::append_utf8(s, char32_t(c.chars[i]));
      if (c.width == 2) ++x;
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }

 private:
  VTerm* vt_;
  VTermScreen* screen_;
  int cols_;
};

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The rows a full rebuild of the transcript shows at the bottom of a region of w × h.
std::vector<std::string> reference_rows(const AppState& s, std::uint16_t w, std::uint16_t h) {
  auto lines = repl::transcript::build_transcript(s.history.cells(), s.raw_render);
  tui::Paragraph p{tui::Text(std::move(lines))};
  p.with_wrap(tui::Wrap{true});
  const std::size_t total = p.line_count(w);
  tui::Buffer b(tui::Rect{0, 0, w, h});
  if (total < h) {
    p.render(tui::Rect{0, std::uint16_t(h - total), w, std::uint16_t(total)}, b);
  } else {
    p.with_scroll(std::uint16_t(total - h)).render(b.area(), b);
  }
  std::vector<std::string> out;
  for (auto& r : b.text_rows()) out.push_back(trimmed(r));
  return out;
}

std::string random_answer(std::mt19937& rng) {
  static const char* words[] = {"the",
                                "answer",
                                "streams",
                                "in",
                                "small",
                                "pieces",
                                "漢字",
                                "`inline`",
                                "**bold**",
                                "wrapping",
                                "a_rather_long_identifier_name",
                                "x"};
  std::string t;
  const int lines = 12 + int(rng() % 24);
  bool code = false;
  for (int l = 0; l < lines; ++l) {
    const int kind = int(rng() % 10);
    if (kind == 0) {
      t += code ? "```\n" : "```cpp\n";
      code = !code;
      continue;
    }
    if (kind == 1 && !code) t += "- ";
    if (kind == 2 && !code) t += "## ";
    const int n = int(rng() % (kind == 3 ? 60 : 14));
    for (int i = 0; i < n; ++i) t += std::string(words[rng() % 12]) + " ";
    t += "\n";
  }
  return t + "last words of the answer";
}

TEST(TailNeverHidden, StreamedAnswerAtRandomSizes) {
  std::mt19937 rng(2024);
  AppState s = fx::base();
  s.focus_layout = true;
  s.busy = true;
  s.turn_started = fx::kNow;
  tui::Terminal term(std::make_unique<tui::MemoryBackend>(tui::Size{80, 24}));
  auto& backend = static_cast<tui::MemoryBackend&>(term.backend());
  std::unique_ptr<Screen> screen;
  tui::Size size{0, 0};
  int frames = 0;

  auto frame = [&](tui::Size next) {
    if (!(next == size)) {
      size = next;
      backend.set_size(size);
      screen = std::make_unique<Screen>(size.cols, size.rows);
    }
    ASSERT_FALSE(term.draw([&](tui::Frame& f) { draw_ui(f, s, fx::kNow); }));
    screen->feed(backend.take());
    ++frames;
    LayoutInput in;
    in.think_rows = 1;
    in.banner_hidden = true;
    const tui::Rect r = compute_layout(tui::Rect{0, 0, size.cols, size.rows}, in).transcript;
    const auto want = reference_rows(s, r.width, r.height);
    for (std::uint16_t y = 0; y < r.height; ++y)
      ASSERT_EQ(screen->row(r.y + y), want[y])
          << "row " << y << " of " << r.height << " at " << size.cols << "x" << size.rows;
    // The cell's last row is the one above the empty line that ends the transcript.
    if (r.height >= 2) {
      EXPECT_EQ(screen->row(r.bottom() - 1), "");
      EXPECT_NE(screen->row(r.bottom() - 2), "");
    }
  };

  for (int round = 0; round < 3; ++round) {
    s.history.add_prompt("round " + std::to_string(round));
    const std::string text = random_answer(rng);
    for (std::size_t at = 0; at < text.size();) {
      // Deltas end on character boundaries, as the stream parsers deliver them.
      std::size_t n = std::min<std::size_t>(1 + rng() % 40, text.size() - at);
      while (at + n < text.size() && (static_cast<unsigned char>(text[at + n]) & 0xC0) == 0x80) ++n;
      s.history.add_model_delta(text.substr(at, n));
      at += n;
      const std::uint16_t w = std::uint16_t(20 + rng() % 181);
      const std::uint16_t h = std::uint16_t(10 + rng() % 40);
      frame(tui::Size{w, h});
      if (HasFatalFailure()) return;
    }
    s.history.finish_last_model_response();
    s.history.add_tool_result("read", "greet.py", "a\nb\nc\n", false);
    s.history.add_tool_result("edit", "greet.py", fx::kDiff, false);
    s.history.add_model_delta("after the tools ");
    // The window shrinks: narrower and lower, the tail still at the bottom.
    frame(tui::Size{std::uint16_t(size.cols > 40 ? size.cols - 17 : 23),
                    std::uint16_t(size.rows > 15 ? size.rows - 5 : 10)});
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(frames, 30);
}

}  // namespace
}  // namespace vesk::repl::loop::draw_ui
