// The built program in a private tmux server against a scripted model: the driver of the
// command tests that run a whole session in either front end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "testkit/anthropic_sse.h"
#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"

namespace vesk::repl::commands::tmuxtest {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::shell_quote;

// The text with every run of spaces and line ends as one space: a screen that wraps a line at a
// space reads as the line itself.
inline std::string flowing(const std::string& text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    if (!blank)
      out += c;
    else if (!out.empty() && out.back() != ' ')
      out += ' ';
  }
  return out;
}

class TmuxDriver {
 protected:
  // A home and a project under a fresh directory outside the temporary ones, and the server.
  void open(const std::string& tag, int cols = 140, int rows = 45) {
    std::string tmpl = (testkit::outside_temp_root(QETA_BINARY_DIR) / (tag + "-XXXXXX")).string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = fs::canonical(tmpl);
    fs::create_directories(project());
    fs::create_directories(home() / "bin");
    tmux_ = std::make_unique<testkit::TmuxServer>(home(), "vesk-" + tag);
    ASSERT_TRUE(tmux_->start("PS1='$ ' /bin/sh", cols, rows));
  }
  void close() {
    tmux_.reset();
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }
  fs::path home() const { return base_ / "home"; }
  fs::path project() const { return base_ / "proj"; }

  // Runs the program in the project, with ~/bin first on PATH, talking to the scripted peer.
  void start(bool line_mode, const std::string& flags = "") {
    testkit::write_file(
        home() / "v",
        "cd " + shell_quote(project().string()) +
            " && PATH=" + shell_quote((home() / "bin").string()) +
            ":\"$PATH\" ANTHROPIC_API_KEY=k ANTHROPIC_BASE_URL=" + shell_quote(peer_.url("")) +
            " exec " + shell_quote((fs::path(QETA_BINARY_DIR) / "vesk").string()) +
            (line_mode ? " --json" : "") + " -p anthropic -m m" + flags + "\n");
    const std::size_t before = count("permissions on");
    submit("sh ~/v; echo STATUS=$?");
    ASSERT_TRUE(more("permissions on", before)) << all();
  }
  // Ends the program with end of input; it must exit normally.
  void quit() {
    const std::size_t before = count("STATUS=0");
    tmux_->run("send-keys -t t C-d");
    ASSERT_TRUE(more("STATUS=0", before)) << all();
  }
  // Types the text, waits until the input line shows all of it, then presses Enter on its own:
  // keys that arrive together with Enter read as a paste in full screen. The text alone may be on
  // the screen already (the banner names "/exit", the slash palette lists it once "/" is typed),
  // so the wait is for one more line that ends with it.
  void submit(const std::string& text) {
    const std::size_t before = lines_ending_with(text);
    tmux_->run("send-keys -t t -l " + shell_quote(text));
    ASSERT_TRUE(testkit::eventually([&] { return lines_ending_with(text) > before; }, 30s))
        << all();
    std::this_thread::sleep_for(150ms);
    tmux_->run("send-keys -t t Enter");
  }
  // In line mode the answer is a line; in full screen the key alone answers.
  void answer(bool line_mode, const std::string& key) {
    tmux_->run("send-keys -t t " + key);
    if (line_mode) tmux_->run("send-keys -t t Enter");
  }
  // Sends the line and waits for one more `text` on the screen.
  bool command(const std::string& line, const std::string& text) {
    const std::size_t before = count(text);
    submit(line);
    return more(text, before);
  }
  std::size_t count(const std::string& text) {
    const std::string screen = all();
    std::size_t n = 0;
    for (auto at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1)) ++n;
    return n;
  }
  std::size_t lines_ending_with(const std::string& text) {
    std::istringstream screen(all());
    std::size_t n = 0;
    for (std::string line; std::getline(screen, line);) {
      line.erase(line.find_last_not_of(' ') + 1);
      if (line.ends_with(text)) ++n;
    }
    return n;
  }
  bool more(const std::string& text, std::size_t before) {
    return testkit::eventually([&] { return count(text) > before; }, 30s);
  }
  std::string all() { return tmux_->run("capture-pane -p -J -t t -S -3000"); }
  bool shows(const std::string& text) {
    return testkit::eventually([&] { return all().find(text) != std::string::npos; }, 30s);
  }
  // As shows(), for a text the transcript may wrap at any space (a long path moves the break).
  bool shows_flowing(const std::string& text) {
    const std::string want = flowing(text);
    return testkit::eventually([&] { return flowing(all()).find(want) != std::string::npos; }, 30s);
  }
  void reply(const std::string& text) {
    peer_.push_reply(testkit::Reply::sse(testkit::anthropic_sse::text_round(text, "m")));
  }

  fs::path base_;
  testkit::ScriptedPeer peer_;
  std::unique_ptr<testkit::TmuxServer> tmux_;
};

}  // namespace vesk::repl::commands::tmuxtest
