// The terminal layer in a real terminal: the probe program runs in a shell inside a private
// tmux server, gets keys, mouse reports and pastes through tmux, and leaves by every way out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "testkit/shell.h"
#include "testkit/temp_home.h"

namespace {

using namespace std::chrono_literals;

using testkit::eventually;

// Empty while the file does not exist yet (the polls below wait for it).
std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string quote(const std::string& s) { return testkit::shell_quote(s); }

// `word` stands alone somewhere in `text` (blanks or the text's ends around it).
bool has_word(const std::string& text, const std::string& word) {
  auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    bool before = at == 0 || blank(text[at - 1]);
    bool after = at + word.size() == text.size() || blank(text[at + word.size()]);
    if (before && after) return true;
  }
  return false;
}

bool starts_with(const std::string& s, const std::string& p) { return s.rfind(p, 0) == 0; }
bool ends_with(const std::string& s, const std::string& p) {
  return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}
bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// One 100x30 session running /bin/sh under the sandboxed HOME, on a private tmux server.
class Tmux {
 public:
  explicit Tmux(const std::filesystem::path& dir) : server_(dir, "vesk-term") {
    started_ = server_.start("PS1='$ ' /bin/sh", 100, 30);
    EXPECT_TRUE(started_);
  }

  std::string run(const std::string& args) { return server_.run(args); }
  void keys(const std::string& args) { run("send-keys -t t " + args); }
  void type_line(const std::string& line) {
    keys("-l " + quote(line) + " \\; send-keys -t t Enter");
  }
  // The pane with its scroll-back: a crash may print more than one screen after the shell text.
  std::string pane() { return run("capture-pane -p -J -S - -t t"); }
  std::string format(const std::string& f) {
    std::string s = run("display-message -p -t t " + quote(f));
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  bool started() const { return started_; }

 private:
  testkit::TmuxServer server_;
  bool started_ = false;
};

bool have_tmux() { return testkit::TmuxServer::available(); }

class TermTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
    tmux_.emplace(home_.path());
    ASSERT_TRUE(tmux_->started());
    log_ = home_.path() / "probe.log";
    tmux_->type_line("echo shell-text-marker");
    ASSERT_TRUE(eventually([&] { return count(tmux_->pane(), "shell-text-marker") >= 2; }));
  }

  static int count(const std::string& s, const std::string& what) {
    int n = 0;
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  }

  void start_probe() {
    tmux_->type_line(std::string(QETA_BINARY_DIR) + "/vesk_term_probe --log " + log_.string());
    ASSERT_TRUE(eventually([&] { return log().find("ready\n") != std::string::npos; })) << log();
    ASSERT_EQ(tmux_->format("#{alternate_on} #{mouse_any_flag}"), "1 1");
    std::string l = log();
    ASSERT_TRUE(starts_with(l, "pid ")) << l;
    pid_ = std::stoi(l.substr(4));
  }

  std::string log() { return read_file(log_); }

  // The events logged after "ready", one a line.
  std::vector<std::string> events() {
    std::string l = log();
    std::size_t at = l.find("ready\n");
    std::vector<std::string> out;
    if (at == std::string::npos) return out;
    std::string rest = l.substr(at + 6), line;
    for (char c : rest) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return out;
  }

  bool wait_events(std::size_t n) {
    return eventually([&] { return events().size() >= n; });
  }

  // After the probe has gone: cooked mode, primary screen, no mouse, the shell's text back.
  void expect_restored() {
    ASSERT_TRUE(eventually([&] { return kill(pid_, 0) != 0; })) << "the probe is still running";
    // The shell prints the marker only once it ran the command (the typed line shows the sum).
    const int n = ++checks_;
    tmux_->type_line("stty -a; echo stty-$((" + std::to_string(n) + "+1000))");
    const std::string done = "stty-" + std::to_string(n + 1000);
    ASSERT_TRUE(eventually([&] { return tmux_->pane().find(done) != std::string::npos; }))
        << tmux_->pane();
    std::string pane = tmux_->pane();
    pane = pane.substr(pane.rfind("stty -a; echo"));
    EXPECT_TRUE(has_word(pane, "icanon")) << pane;
    EXPECT_TRUE(has_word(pane, "echo")) << pane;
    EXPECT_EQ(tmux_->format("#{alternate_on} #{mouse_any_flag}"), "0 0");
    EXPECT_NE(tmux_->pane().find("shell-text-marker"), std::string::npos) << tmux_->pane();
  }

  // The crash report files under the sandboxed home.
  std::vector<std::filesystem::path> reports() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home_.path() / ".vesk", ec))
      out.push_back(e.path());
    return out;
  }

  // One report with the six lines, its payload starting and ending as given, and the line that
  // names it on the terminal.
  void expect_crash_report(const std::string& payload_head, const std::string& payload_tail) {
    std::vector<std::filesystem::path> files = reports();
    ASSERT_EQ(files.size(), 1u);
    const std::string name = files[0].filename().string();
    ASSERT_TRUE(starts_with(name, "crash-") && ends_with(name, ".log")) << name;
    const std::string secs = name.substr(6, name.size() - 10);
    EXPECT_TRUE(all_digits(secs)) << name;
    std::string text = read_file(files[0]);
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
      if (c == '\n') {
        lines.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    ASSERT_GE(lines.size(), 8u) << text;
    EXPECT_EQ(lines[0], "vesk crash report");
    EXPECT_EQ(lines[1], "epoch   : " + secs);
    EXPECT_TRUE(starts_with(lines[2], "build   : vesk ") && ends_with(lines[2], "Z)")) << lines[2];
    EXPECT_TRUE(starts_with(lines[3], "commit  : ") && lines[3].size() > 10) << lines[3];
    EXPECT_TRUE(starts_with(lines[4], "payload : " + payload_head) &&
                ends_with(lines[4], payload_tail))
        << lines[4];
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[6], "backtrace:");
    EXPECT_TRUE(line.empty() && ends_with(text, "\n")) << text;
    std::string pane = tmux_->pane();
    EXPECT_NE(pane.find("vesk: crash report written to " + files[0].string()), std::string::npos)
        << pane;
  }

  testkit::TempHome home_;
  std::optional<Tmux> tmux_;
  std::filesystem::path log_;
  int pid_ = 0;
  int checks_ = 0;
};

TEST_F(TermTmux, DecodesKeysMousePasteAndEscape) {
  start_probe();
  tmux_->keys("C-End");
  tmux_->keys("M-1");
  tmux_->keys("BTab");
  tmux_->keys("-H 1b 5b 31 33 3b 32 75");  // CSI 13;2u
  ASSERT_TRUE(wait_events(4));
  // A wheel report at column 10, row 5 (1-based) as the terminal sends it.
  tmux_->keys("-H 1b 5b 3c 36 35 3b 31 30 3b 35 4d");
  tmux_->run("set-buffer -b probe " + quote("line one\nline two"));
  tmux_->run("paste-buffer -p -b probe -t t");
  ASSERT_TRUE(wait_events(6));
  // ESC and "[A" 5 ms apart are one Up; a lone ESC is Esc once the time-out passes.
  tmux_->run("send-keys -t t -H 1b \\; run-shell 'sleep 0.005' \\; send-keys -t t -l '[A'");
  ASSERT_TRUE(wait_events(7));
  tmux_->keys("-H 1b");
  ASSERT_TRUE(wait_events(8));
  EXPECT_EQ(events(), (std::vector<std::string>{
                          "key Ctrl+End press",
                          "key Alt+'1' press",
                          "key Shift+BackTab press",
                          "key Shift+Enter press",
                          "mouse scroll-down 9,4",
                          "paste \"line one\\nline two\"",
                          "key Up press",
                          "key Esc press",
                      }));
  // The sample is drawn: the rounded, titled block and the logged events.
  std::string pane = tmux_->pane();
  EXPECT_NE(pane.find("╭ vesk probe ─"), std::string::npos) << pane;
  EXPECT_NE(pane.find("│key Shift+Enter press"), std::string::npos) << pane;
  // A smaller window: SIGWINCH, a resize event, and a frame repainted at the new width.
  tmux_->run("resize-window -t t -x 60 -y 20");
  ASSERT_TRUE(wait_events(9));
  EXPECT_EQ(events()[8], "resize 60x20");
  ASSERT_TRUE(eventually(
      [&] { return tmux_->run("capture-pane -p -t t").find("─╮\n│q quit") != std::string::npos; }));
  std::string small = tmux_->run("capture-pane -p -t t");
  EXPECT_NE(small.find("╭ vesk probe " +
                       [] {
                         std::string s;
                         for (int i = 0; i < 60 - 14; ++i) s += "─";
                         return s;
                       }() +
                       "╮\n"),
            std::string::npos)
      << small;
  tmux_->keys("q");
  expect_restored();
}

TEST_F(TermTmux, NormalExitRestores) {
  start_probe();
  tmux_->keys("q");
  expect_restored();
  EXPECT_TRUE(reports().empty());
}

TEST_F(TermTmux, ExceptionOnAWorkerThreadRestoresAndReports) {
  start_probe();
  tmux_->keys("t");
  expect_restored();
  expect_crash_report("uncaught exception of type std::runtime_error: probe worker failed", "");
}

TEST_F(TermTmux, PanicRestoresAndReports) {
  start_probe();
  tmux_->keys("p");
  expect_restored();
  expect_crash_report("panicked at ", ": probe panicked");
}

TEST_F(TermTmux, SegvRestoresAndReports) {
  start_probe();
  ASSERT_EQ(kill(pid_, SIGSEGV), 0);
  expect_restored();
  expect_crash_report("signal SIGSEGV (11) at address 0x", "");
}

TEST_F(TermTmux, CrashDuringACaptureStillReachesTheTerminal) {
  start_probe();
  tmux_->keys("c");
  ASSERT_TRUE(eventually([&] { return log().find("capture started") != std::string::npos; }));
  // Frames keep reaching the screen while descriptors 1 and 2 point at the capture.
  tmux_->keys("x");
  ASSERT_TRUE(eventually([&] {
    return tmux_->run("capture-pane -p -t t").find("│key 'x' press") != std::string::npos;
  }));
  ASSERT_EQ(kill(pid_, SIGSEGV), 0);
  expect_restored();
  expect_crash_report("signal SIGSEGV (11) at address 0x", "");
}

TEST_F(TermTmux, ExceptionDuringACaptureStillReachesTheTerminal) {
  start_probe();
  tmux_->keys("c");
  ASSERT_TRUE(eventually([&] { return log().find("capture started") != std::string::npos; }));
  tmux_->keys("t");
  expect_restored();
  expect_crash_report("uncaught exception of type std::runtime_error: probe worker failed", "");
}

TEST_F(TermTmux, TermAndHupRestoreWithoutAReport) {
  for (int sig : {SIGTERM, SIGHUP}) {
    start_probe();
    ASSERT_EQ(kill(pid_, sig), 0);
    expect_restored();
    EXPECT_TRUE(reports().empty()) << sig;
    std::filesystem::remove(log_);
  }
}

}  // namespace
