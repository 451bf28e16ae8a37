// Time per full-screen frame (120x40, drawn and flushed through the toolkit's terminal) over
// transcripts of 100, 1,000 and 10,000 lines, and over one 10,000-line answer that grows by a
// delta before every frame. Only the visible rows are laid out, so the large transcripts should
// cost about what the small one does; the ratios to the 100-line figure are printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "vesk/repl/loop/draw_ui/draw_ui.h"
#include "vesk/repl/loop/draw_ui/testdata/fixtures.h"

using namespace vesk;
namespace fx = repl::loop::draw_ui::fixtures;

namespace {

constexpr tui::Size kSize{120, 40};

std::string answer_line(std::size_t i) {
  switch (i % 6) {
    case 0:
      return "- a bullet with **bold** and `code` number " + std::to_string(i);
    case 1:
      return "plain prose that is long enough to wrap at narrow widths but fits in one hundred "
             "and twenty columns " +
             std::to_string(i);
    default:
      return "line " + std::to_string(i) + " of the answer";
  }
}

// A transcript of about `lines` drawn lines: prompts, answers of eight lines and tool results.
repl::AppState transcript_of(std::size_t lines) {
  repl::AppState s = fx::base();
  s.focus_layout = true;
  std::size_t n = 0, i = 0;
  while (n < lines) {
    s.history.add_prompt("question " + std::to_string(i));
    std::string text;
    for (int k = 0; k < 8; ++k) text += answer_line(i * 8 + std::size_t(k)) + "\n";
    fx::answer(s, text);
    s.history.add_tool_result("read", "f.txt", "a\nb\nc\n", false);
    n += 2 + 9 + 2;
    ++i;
  }
  return s;
}

struct Timing {
  double median_us;
  double mean_us;
};

template <class Before>
Timing run(repl::AppState& s, int frames, Before before) {
  tui::Terminal term(std::make_unique<tui::MemoryBackend>(kSize));
  auto& backend = static_cast<tui::MemoryBackend&>(term.backend());
  std::vector<double> us;
  for (int f = -20; f < frames; ++f) {  // the first frames warm the caches
    before(f);
    const auto t0 = std::chrono::steady_clock::now();
    (void)term.draw([&](tui::Frame& fr) { repl::loop::draw_ui::draw_ui(fr, s, fx::kNow); });
    const auto t1 = std::chrono::steady_clock::now();
    (void)backend.take();
    if (f >= 0) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::vector<double> sorted = us;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0;
  for (double v : us) sum += v;
  return {sorted[sorted.size() / 2], sum / double(us.size())};
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("frame %ux%u, median and mean time per frame\n", kSize.cols, kSize.rows);
  double base = 0;
  for (std::size_t lines : {std::size_t(100), std::size_t(1000), std::size_t(10000)}) {
    repl::AppState s = transcript_of(lines);
    Timing t = run(s, 400, [](int) {});
    if (lines == 100) base = t.median_us;
    std::printf("%6zu lines            %9.1f us  (mean %9.1f)  ratio %.2f\n", lines, t.median_us,
                t.mean_us, t.median_us / base);
  }
  // One answer of 10,000 lines, a delta appended before each frame (the append is not timed).
  repl::AppState s = fx::base();
  s.focus_layout = true;
  s.history.add_prompt("write a long answer");
  std::string text;
  for (std::size_t i = 0; i < 10000; ++i) text += answer_line(i) + "\n";
  s.history.add_model_delta(text);
  std::size_t k = 0;
  Timing t = run(s, 400, [&](int) {
    s.history.add_model_delta(k % 5 == 4 ? " more\n" : " word" + std::to_string(k));
    ++k;
  });
  std::printf("10,000-line answer +1 delta/frame %9.1f us  (mean %9.1f)  ratio %.2f\n", t.median_us,
              t.mean_us, t.median_us / base);
  return 0;
}
