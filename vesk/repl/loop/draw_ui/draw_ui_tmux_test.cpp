// The frame in a real terminal: the fixture program runs inside a private tmux server and
// capture-pane shows the same text as the frame drawn here, with the theme's 256-colour indices
// and the diff's 24-bit backgrounds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/repl/loop/draw_ui/draw_ui.h"
#include "vesk/repl/loop/draw_ui/testdata/fixtures.h"
#include "vesk/tui/buffer.h"

namespace vesk::repl::loop::draw_ui {
namespace {

using namespace std::chrono_literals;

using testkit::eventually;

// Empty while the file does not exist yet (the polls below wait for it).
std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::vector<std::string> split_rows(const std::string& s) {
  std::vector<std::string> rows;
  std::string cur;
  for (char c : s) {
    if (c == '\n') {
      rows.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) rows.push_back(cur);
  for (auto& r : rows)
    while (!r.empty() && r.back() == ' ') r.pop_back();
  return rows;
}

constexpr std::uint16_t kCols = 100, kRows = 30;

TEST(FrameTmux, ThinkLineStatusBarAndDiff) {
  if (!testkit::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
  testkit::TempHome home;
  const auto log = home.path() / "fixture.log";
  testkit::TmuxServer tmux(home.path(), "vesk-frame");
  ASSERT_TRUE(tmux.start(std::string(QETA_BINARY_DIR) + "/vesk_draw_fixture --log " + log.string(),
                         kCols, kRows));
  ASSERT_TRUE(eventually([&] { return read_file(log).find("ready\n") != std::string::npos; }))
      << read_file(log);

  // The same frame drawn here, at the pane's size.
  AppState s = fixtures::thinking_with_diff();
  tui::Buffer buf(tui::Rect{0, 0, kCols, kRows});
  tui::Frame f(buf, buf.area());
  draw_ui(f, s, fixtures::kNow);
  std::vector<std::string> want = split_rows([&] {
    std::string all;
    for (const auto& r : buf.text_rows()) all += r + "\n";
    return all;
  }());

  std::vector<std::string> got;
  ASSERT_TRUE(eventually([&] {
    got = split_rows(tmux.run("capture-pane -p -t t"));
    got.resize(kRows);
    return got == want;
  })) << tmux.run("capture-pane -p -t t");
  const std::string styled = tmux.run("capture-pane -p -e -t t");
  // The think line's spinner in role "verb", the detail in role "dim".
  EXPECT_NE(styled.find("38;5;160"), std::string::npos) << styled;
  EXPECT_NE(styled.find("38;5;238"), std::string::npos) << styled;
  // Every 24-bit background of the diff's rows reaches the screen as such.
  std::set<std::string> backgrounds;
  for (const tui::Cell& c : buf.cells())
    if (c.bg.kind == tui::Color::Kind::Rgb)
      backgrounds.insert("48;2;" + std::to_string(c.bg.r) + ";" + std::to_string(c.bg.g) + ";" +
                         std::to_string(c.bg.b));
  EXPECT_FALSE(backgrounds.empty());
  for (const std::string& b : backgrounds) EXPECT_NE(styled.find(b), std::string::npos) << b;
  const std::string think = "✻ Working… (1m 15s · thought 1200 tokens)";
  EXPECT_NE(styled.find(think.substr(0, 3)), std::string::npos);
  bool think_row = false;
  for (const auto& r : got) think_row = think_row || r.find(think) != std::string::npos;
  EXPECT_TRUE(think_row);

  tmux.run("send-keys -t t q");
  EXPECT_TRUE(eventually([&] { return read_file(log).find("bye\n") != std::string::npos; }));
}

}  // namespace
}  // namespace vesk::repl::loop::draw_ui
