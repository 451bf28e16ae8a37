// The full-screen session as a user meets it: vesk runs in a shell inside a private tmux server
// against a scripted Anthropic peer on loopback, gets keys, pastes and resizes through tmux, and
// leaves by every way out. One tmux session per group of checks keeps the run short.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "testkit/anthropic_sse.h"
#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"

namespace {

namespace fs = std::filesystem;
namespace sse = testkit::anthropic_sse;
using namespace std::chrono_literals;
using nlohmann::json;
using testkit::eventually;
using testkit::Reply;

fs::path vesk_binary() { return fs::path(QETA_BINARY_DIR) / "vesk"; }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool has(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Display columns of a captured row (every character of these screens is one column wide).
std::size_t columns(const std::string& row) {
  std::size_t n = 0;
  for (unsigned char c : row) n += (c & 0xC0) != 0x80;
  return n;
}

// A text answer of `lines` lines "line 1" … streamed `per_piece` lines at a time, `delay` apart.
Reply streamed_lines(int lines, int per_piece, std::chrono::milliseconds delay) {
  std::string body =
      sse::message_start() +
      sse::frame("content_block_start", {{"type", "content_block_start"},
                                         {"index", 0},
                                         {"content_block", {{"type", "text"}, {"text", ""}}}});
  std::vector<std::size_t> cuts;
  for (int i = 1; i <= lines; ++i) {
    body += sse::frame(
        "content_block_delta",
        {{"type", "content_block_delta"},
         {"index", 0},
         {"delta", {{"type", "text_delta"}, {"text", "line " + std::to_string(i) + "\n"}}}});
    if (i % per_piece == 0 && i < lines) cuts.push_back(body.size());
  }
  // A closing phrase, so that the engine takes the answer as complete.
  body += sse::frame("content_block_delta",
                     {{"type", "content_block_delta"},
                      {"index", 0},
                      {"delta", {{"type", "text_delta"}, {"text", "In summary, done."}}}});
  body += sse::frame("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}) +
          sse::message_end("end_turn");
  Reply r = Reply::sse(std::move(body), std::move(cuts));
  r.delay = delay;
  return r;
}

// A closing phrase keeps the engine from asking the model to go on.
Reply text_reply(const std::string& text) {
  return Reply::sse(sse::text_round("In summary, " + text));
}
Reply tool_reply(const std::string& id, const std::string& name, const json& input) {
  return Reply::sse(sse::tool_round(id, name, input));
}

// The content blocks of each message of a recorded request with `role`, in order; a content
// given as a string is one text block.
std::vector<json> contents_of(const testkit::RecordedRequest& req, const std::string& role) {
  std::vector<json> out;
  const json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) return out;
  for (const auto& m : body.value("messages", json::array())) {
    if (m.value("role", "") != role) continue;
    const auto& content = m["content"];
    out.push_back(content.is_string() ? json::array({{{"type", "text"}, {"text", content}}})
                                      : content);
  }
  return out;
}

// The user texts of a recorded request, in order, tool results as "[result] <content>".
std::vector<std::string> user_texts(const testkit::RecordedRequest& req) {
  std::vector<std::string> out;
  for (const auto& content : contents_of(req, "user")) {
    for (const auto& b : content) {
      if (b.value("type", "") == "text") out.push_back(b.value("text", ""));
      if (b.value("type", "") == "tool_result") {
        std::string c =
            b["content"].is_string() ? b["content"].get<std::string>() : b["content"].dump();
        out.push_back("[result] " + c);
      }
    }
  }
  return out;
}

// The text of every assistant message of a recorded request, in order.
std::vector<std::string> assistant_texts(const testkit::RecordedRequest& req) {
  std::vector<std::string> out;
  for (const auto& content : contents_of(req, "assistant")) {
    std::string text;
    for (const auto& b : content) {
      if (b.value("type", "") == "text") text += b.value("text", "");
    }
    out.push_back(text);
  }
  return out;
}

// The engine's own messages to the model that a stop by the user must never cause.
bool holds_a_nudge(const testkit::RecordedRequest& req) {
  for (const auto& t : user_texts(req)) {
    if (t.starts_with("Continue. If you have more work to do") ||
        has(t, "correct the command syntax"))
      return true;
  }
  return false;
}

// One tmux session running a shell in a scratch project folder, HOME sandboxed, with the
// scripted peer as the Anthropic endpoint.
class Fullscreen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
    work_ = home_.path() / "work";
    fs::create_directories(work_);
    server_.emplace(home_.path(), "vesk-fs");
    ASSERT_TRUE(server_->start("PS1='$ ' /bin/sh", cols_, rows_));
    ASSERT_TRUE(eventually([&] { return has(screen(), "$"); }));
  }
  void TearDown() override { server_.reset(); }

  std::string run(const std::string& args) { return server_->run(args); }
  void keys(const std::string& args) { run("send-keys -t t " + args); }
  void literal(const std::string& text) { keys("-l " + testkit::shell_quote(text)); }
  std::string screen() { return run("capture-pane -p -t t"); }
  std::vector<std::string> rows() { return lines_of(screen()); }
  bool shows(const std::string& text, std::chrono::milliseconds limit = 15s) {
    return eventually([&] { return has(screen(), text); }, limit);
  }

  // Esc on an idle composer that holds text clears it.
  void clear_composer(const std::string& shown) {
    for (int i = 0; i < 4 && has(screen(), shown); ++i) {
      keys("Escape");
      std::this_thread::sleep_for(60ms);
    }
    ASSERT_TRUE(eventually([&] { return !has(screen(), shown); })) << screen();
  }

  fs::path exit_file() const { return home_.path() / "exit.txt"; }
  fs::path err_file() const { return home_.path() / "err.txt"; }

  // Starts vesk from the project folder; its status lands in exit.txt, its stderr in err.txt.
  void launch(const std::string& extra = "", const std::string& env = "") {
    fs::remove(exit_file());
    const std::string cmd = "cd " + testkit::shell_quote(work_.string()) +
                            " && env ANTHROPIC_BASE_URL=" + peer_.url("") +
                            " ANTHROPIC_API_KEY=test-key " + env + " " +
                            testkit::shell_quote(vesk_binary().string()) + " -p anthropic -m m " +
                            extra + " 2>" + testkit::shell_quote(err_file().string()) +
                            "; echo $? > " + testkit::shell_quote(exit_file().string());
    literal(cmd);
    keys("Enter");
    ASSERT_TRUE(shows("/help for commands")) << screen();
    ASSERT_TRUE(eventually([&] { return run("display -p -t t '#{alternate_on}'") == "1\n"; }));
  }

  // Types a prompt, waits for the composer to show it, then sends it (keys arriving together
  // with Enter read as a paste, which keeps the line break).
  void submit(const std::string& text) {
    literal(text);
    ASSERT_TRUE(shows(text)) << screen();
    std::this_thread::sleep_for(120ms);
    keys("Enter");
  }

  // The row of the first separator line below the transcript.
  static std::optional<std::size_t> chrome_top(const std::vector<std::string>& r) {
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (r[i].starts_with("────")) return i;
    }
    return std::nullopt;
  }

  std::string exit_status() {
    std::ifstream f(exit_file());
    std::string s;
    std::getline(f, s);
    return s;
  }

  testkit::TempHome home_;
  fs::path work_;
  testkit::ScriptedPeer peer_;
  std::optional<testkit::TmuxServer> server_;
  int cols_ = 100;
  int rows_ = 30;
};

// Rows between the newest streamed line and the chrome hold nothing but the spinner.
void expect_tail_at_bottom(const std::vector<std::string>& r, std::size_t chrome, int newest,
                           const std::string& when) {
  std::size_t at = r.size();
  for (std::size_t i = 0; i < chrome; ++i) {
    if (r[i] == "line " + std::to_string(newest)) at = i;
  }
  ASSERT_LT(at, chrome) << when;
  for (std::size_t i = at + 1; i < chrome; ++i) {
    const bool blank = r[i].find_first_not_of(' ') == std::string::npos;
    EXPECT_TRUE(blank || has(r[i], "Working") || has(r[i], "Completed in") ||
                r[i] == "In summary, done.")
        << when << ": row " << i << " '" << r[i] << "'";
  }
}

// The number of a row that reads exactly "line N", 0 otherwise.
int line_number(const std::string& row) {
  if (!row.starts_with("line ") || row.size() == 5) return 0;
  const std::string digits = row.substr(5);
  if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 6) return 0;
  return std::stoi(digits);
}

// The highest "line N" on the screen, 0 when none.
int newest_line(const std::vector<std::string>& r) {
  int best = 0;
  for (const auto& l : r) best = std::max(best, line_number(l));
  return best;
}

// What a file holds, or "" while the shell has not created it yet.
std::string text_once_there(const fs::path& p) {
  return fs::exists(p) ? testkit::read_file(p) : std::string();
}

// A mode word of `stty -a` ("echo", "icanon") stands on its own, not negated.
bool stty_has(const std::string& modes, const std::string& word) {
  std::istringstream in(modes);
  for (std::string w; in >> w;) {
    if (w == word) return true;
  }
  return false;
}

TEST_F(Fullscreen, StreamTailResizeEmptyAnswerAndCleanExit) {
  launch();
  // Chrome and status bar below the banner.
  auto first = rows();
  auto top = chrome_top(first);
  ASSERT_TRUE(top) << screen();
  EXPECT_TRUE(has(screen(), "permissions on")) << screen();
  EXPECT_TRUE(has(screen(), "Vesk Code")) << screen();

  // The instance record, with this session's values.
  const fs::path instances = home_.path() / ".vesk" / "instances";
  std::vector<fs::path> records;
  ASSERT_TRUE(eventually([&] {
    records.clear();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(instances, ec)) records.push_back(e.path());
    return records.size() == 1;
  }));
  const std::string record = testkit::read_file(records[0]);
  const std::string pid = records[0].stem().string();
  const std::string expected_head = "pid: " + pid +
                                    "\nprovider: anthropic\nmodel: m\nbackend: anthropic\nport: "
                                    "0\nworkdir: " +
                                    work_.string() + "\nstarted_at: ";
  ASSERT_TRUE(record.starts_with(expected_head)) << record;
  const std::string stamp = record.substr(expected_head.size());
  EXPECT_TRUE(stamp.size() > 1 && stamp.back() == '\n' &&
              stamp.find_first_not_of("0123456789") == stamp.size() - 1)
      << record;

  // A 300-line answer streamed in pieces 20 ms apart: the view follows the newest line.
  peer_.push_reply(streamed_lines(300, 10, 20ms));
  submit("hello");
  ASSERT_TRUE(shows("line 1")) << screen();
  int captures = 0;
  for (;;) {
    const auto r = rows();
    const auto chrome = chrome_top(r);
    ASSERT_TRUE(chrome);
    const int newest = newest_line(r);
    if (has(screen(), "Completed in")) break;
    if (newest > 0) {
      expect_tail_at_bottom(r, *chrome, newest, "capture " + std::to_string(captures));
      ++captures;
    }
    ASSERT_LT(captures, 2000);
  }
  EXPECT_GE(captures, 3);
  ASSERT_TRUE(shows("✻ Completed in")) << screen();
  EXPECT_TRUE(shows("line 300")) << screen();
  // The prompt row scrolled away with the answer; the request carried it.
  ASSERT_EQ(peer_.requests().size(), 1u);
  EXPECT_EQ(user_texts(peer_.requests()[0]).back(), "hello");

  // A resize during a stream and back: every frame fits its size, the tail and the chrome stay
  // in place, nothing stale is left.
  peer_.push_reply(streamed_lines(120, 5, 20ms));
  submit("again");
  ASSERT_TRUE(shows("line 10")) << screen();
  run("resize-window -t t -x 60 -y 20");
  ASSERT_TRUE(eventually([&] { return rows().size() == 20; }));
  std::this_thread::sleep_for(150ms);
  for (int k = 0; k < 2; ++k) {
    const auto r = rows();
    for (const auto& row : r) EXPECT_LE(columns(row), 60u) << row;
    const auto chrome = chrome_top(r);
    ASSERT_TRUE(chrome) << screen();
    EXPECT_EQ(columns(r[*chrome]), 60u) << r[*chrome];
    EXPECT_TRUE(has(r.back(), "[YOLO]") || has(r.back(), "steering")) << screen();
    expect_tail_at_bottom(r, *chrome, newest_line(r), "narrow");
    std::this_thread::sleep_for(100ms);
  }
  run("resize-window -t t -x 100 -y 30");
  ASSERT_TRUE(eventually([&] { return rows().size() == 30; }));
  ASSERT_TRUE(shows("Completed in")) << screen();
  {
    const auto r = rows();
    const auto chrome = chrome_top(r);
    ASSERT_TRUE(chrome);
    EXPECT_EQ(columns(r[*chrome]), 100u);
    expect_tail_at_bottom(r, *chrome, 120, "wide again");
    // Nothing of the narrow frames is left past column 60 on any transcript row.
    for (std::size_t i = 0; i < *chrome; ++i) {
      if (r[i].starts_with("line ")) {
        EXPECT_LE(columns(r[i]), 9u) << r[i];
      }
    }
  }

  // An empty answer.
  // The engine asks again after an empty round, so every answer is empty now.
  peer_.set_reply(Reply::sse(sse::text_round("")));
  submit("say nothing");
  EXPECT_TRUE(shows("No response from model. Try /auto-route to switch providers.")) << screen();

  // Ctrl+C twice: status 0, the terminal back in its normal modes, the record gone.
  ASSERT_TRUE(shows("No response from model")) << screen();
  std::this_thread::sleep_for(100ms);
  keys("C-c");
  std::this_thread::sleep_for(100ms);
  keys("C-c");
  ASSERT_TRUE(eventually([&] { return fs::exists(exit_file()); })) << screen();
  EXPECT_EQ(exit_status(), "0");
  EXPECT_EQ(run("display -p -t t '#{alternate_on}'"), "0\n");
  const fs::path stty_file = home_.path() / "stty.txt";
  literal("stty -a > " + testkit::shell_quote(stty_file.string()));
  keys("Enter");
  ASSERT_TRUE(eventually([&] { return has(text_once_there(stty_file), "icanon"); }));
  const std::string modes = testkit::read_file(stty_file);
  EXPECT_TRUE(stty_has(modes, "icanon")) << modes;
  EXPECT_TRUE(stty_has(modes, "echo")) << modes;
  EXPECT_FALSE(fs::exists(records[0]));
}

TEST_F(Fullscreen, ToolCallsSteersQueueAndPaste) {
  testkit::write_file(work_ / "notes.txt", "alpha\nbeta\ngamma\ndelta\n");
  launch();

  // A read call: its compact line, then Ctrl+O expands it.
  peer_.push_reply(tool_reply("r1", "read", {{"path", "notes.txt"}}));
  peer_.push_reply(text_reply("read it"));
  submit("read the notes");
  ASSERT_TRUE(shows("⏺ Read 4 lines  [+4 lines — ctrl+o to expand]")) << screen();
  ASSERT_TRUE(shows("Completed in")) << screen();
  keys("C-o");
  ASSERT_TRUE(shows("gamma")) << screen();

  // A steer typed while the answer streams reaches the request after the tool result. The
  // streams below last seconds, so that the typing lands inside them on a loaded machine too.
  Reply slow_call = tool_reply("r2", "read", {{"path", "notes.txt"}});
  slow_call.cuts = {slow_call.body.size() / 2};
  slow_call.delay = 3000ms;
  peer_.push_reply(std::move(slow_call));
  peer_.push_reply(text_reply("steered"));
  submit("read again");
  ASSERT_TRUE(peer_.wait_for_requests(3, 10s));
  submit("also check beta");
  ASSERT_TRUE(shows("Pending steer")) << screen();
  ASSERT_TRUE(peer_.wait_for_requests(4, 10s));
  ASSERT_TRUE(shows("steered")) << screen();
  {
    const auto texts = user_texts(peer_.requests()[3]);
    ASSERT_GE(texts.size(), 2u);
    EXPECT_TRUE(texts[texts.size() - 2].starts_with("[result] ")) << texts[texts.size() - 2];
    EXPECT_EQ(texts.back(), "also check beta");
  }

  // A steer typed during a turn without further tool calls runs as the follow-up.
  ASSERT_TRUE(shows("Completed in")) << screen();
  peer_.push_reply(streamed_lines(40, 2, 150ms));
  peer_.push_reply(text_reply("followed up"));
  submit("count slowly");
  ASSERT_TRUE(peer_.wait_for_requests(5, 10s));
  submit("then summarise");
  ASSERT_TRUE(peer_.wait_for_requests(6, 15s)) << screen();
  EXPECT_EQ(user_texts(peer_.requests()[5]).back(), "then summarise");
  ASSERT_TRUE(shows("followed up")) << screen();

  // After an empty Enter the next line is queued: its notice and row, then its own turn.
  peer_.push_reply(streamed_lines(40, 2, 150ms));
  peer_.push_reply(text_reply("queued one ran"));
  submit("count again");
  ASSERT_TRUE(peer_.wait_for_requests(7, 10s));
  std::this_thread::sleep_for(150ms);
  keys("Enter");
  submit("queued question");
  // The notice on the chrome's notice row and the row under the transcript.
  ASSERT_TRUE(shows("Queued — sends after response")) << screen();
  ASSERT_TRUE(shows("Queued follow-up inputs")) << screen();
  EXPECT_TRUE(shows("↳ queued question")) << screen();
  ASSERT_TRUE(peer_.wait_for_requests(8, 15s)) << screen();
  EXPECT_EQ(user_texts(peer_.requests()[7]).back(), "queued question");
  ASSERT_TRUE(shows("queued one ran")) << screen();
  ASSERT_TRUE(shows("Completed in")) << screen();

  // A two-line bracketed paste goes into the composer and is not sent.
  const std::size_t before = peer_.requests().size();
  testkit::write_file(home_.path() / "paste.txt", "first pasted\nsecond pasted");
  run("load-buffer -b p " + testkit::shell_quote((home_.path() / "paste.txt").string()));
  run("paste-buffer -p -b p -t t");
  ASSERT_TRUE(shows("second pasted")) << screen();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(peer_.requests().size(), before);
  // Clear the composer, then Esc Esc opens the rewind list.
  keys("C-u");
  for (int i = 0; i < 4 && has(screen(), "pasted"); ++i) {
    keys("Escape");
    std::this_thread::sleep_for(60ms);
  }
  // Each try waits out the double-press window first, so no Esc sent above pairs with these;
  // on a loaded machine two keys sent apart can also arrive apart, and the next try repeats.
  bool opened = false;
  for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
    std::this_thread::sleep_for(1s);
    keys("Escape");
    keys("Escape");
    opened = shows("↺ Rewind Conversation", 5s);
  }
  EXPECT_TRUE(opened) << screen();
}

TEST_F(Fullscreen, PermissionDialogAnswersAndInterrupts) {
  launch("--pm ask");
  // y writes the file.
  peer_.push_reply(tool_reply("w1", "write", {{"path", "yes.txt"}, {"content", "yes\n"}}));
  peer_.push_reply(text_reply("written"));
  submit("write yes");
  ASSERT_TRUE(shows("yes.txt")) << screen();
  std::this_thread::sleep_for(400ms);  // answers count only once the dialog has been seen
  literal("y");
  ASSERT_TRUE(shows("written")) << screen();
  EXPECT_EQ(testkit::read_file(work_ / "yes.txt"), "yes\n");
  ASSERT_TRUE(shows("Completed in")) << screen();

  // n leaves no file and ends the turn: one request in it, and the session waits for the user.
  // The next request carries the refusal and the user's next words, with no nudge between.
  peer_.push_reply(tool_reply("w2", "write", {{"path", "no.txt"}, {"content", "no\n"}}));
  submit("write no");
  ASSERT_TRUE(shows("no.txt")) << screen();
  std::this_thread::sleep_for(400ms);
  literal("n");
  ASSERT_TRUE(shows("declined by user")) << screen();
  ASSERT_TRUE(eventually([&] { return !has(screen(), "Working"); })) << screen();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(peer_.requests().size(), 3u);
  EXPECT_FALSE(fs::exists(work_ / "no.txt"));
  // Esc in the dialog is the same "no".
  peer_.push_reply(tool_reply("w2e", "write", {{"path", "esc.txt"}, {"content", "no\n"}}));
  submit("write esc");
  ASSERT_TRUE(shows("esc.txt")) << screen();
  std::this_thread::sleep_for(400ms);
  keys("Escape");
  ASSERT_TRUE(eventually([&] {
    const std::string now = screen();
    return !has(now, "Permission Required") && !has(now, "Working");
  })) << screen();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(peer_.requests().size(), 4u);
  EXPECT_FALSE(fs::exists(work_ / "esc.txt"));
  peer_.push_reply(text_reply("refused"));
  submit("then leave it");
  ASSERT_TRUE(peer_.wait_for_requests(5, 10s));
  ASSERT_TRUE(shows("refused")) << screen();
  {
    const auto texts = user_texts(peer_.requests()[4]);
    const auto no = std::find(texts.begin(), texts.end(), "write no");
    ASSERT_NE(no, texts.end());
    EXPECT_EQ(std::vector<std::string>(no, texts.end()),
              (std::vector<std::string>{"write no", "[result] tool call declined by user",
                                        "write esc", "[result] tool call declined by user",
                                        "then leave it"}));
  }

  // Ctrl+C while the dialog is open ends the turn; the peer gets no further request.
  peer_.push_reply(tool_reply("w3", "write", {{"path", "stop.txt"}, {"content", "x\n"}}));
  peer_.push_reply(text_reply("must not be asked"));
  submit("write stop");
  ASSERT_TRUE(shows("stop.txt")) << screen();
  std::this_thread::sleep_for(300ms);
  keys("C-c");
  ASSERT_TRUE(eventually([&] {
    const auto r = rows();
    return !r.empty() && std::find(r.begin(), r.end(), "Interrupted") != r.end() &&
           !has(screen(), "Working");
  })) << screen();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(peer_.requests().size(), 6u);
  EXPECT_FALSE(fs::exists(work_ / "stop.txt"));
  EXPECT_FALSE(has(screen(), "must not be asked"));
  // The declined call is answered in the conversation; the model is not told to fix a command
  // the user stopped.
  // The reply the stopped turn never asked for answers the next prompt.
  submit("go on now");
  ASSERT_TRUE(peer_.wait_for_requests(7, 10s));
  ASSERT_TRUE(shows("must not be asked")) << screen();
  // (The refusal by "n" above is the model's to hear about; only what follows the stop counts.)
  const auto texts = user_texts(peer_.requests()[6]);
  const auto stop = std::find(texts.begin(), texts.end(), "write stop");
  ASSERT_NE(stop, texts.end());
  EXPECT_EQ(
      std::vector<std::string>(stop, texts.end()),
      (std::vector<std::string>{"write stop", "[result] tool call declined by user", "go on now"}));
}

TEST_F(Fullscreen, EscEndsASlowStreamAndClosesTheConnection) {
  launch();
  peer_.push_reply(streamed_lines(200, 1, 150ms));
  submit("stream slowly");
  ASSERT_TRUE(shows("line 3")) << screen();
  const auto pressed = std::chrono::steady_clock::now();
  keys("Escape");
  ASSERT_TRUE(eventually([&] { return !has(screen(), "Working"); }, 5s)) << screen();
  const auto ended = std::chrono::steady_clock::now();
  // tmux and the polling add their own latency to the 100 ms the session has.
  EXPECT_LT(ended - pressed, 400ms);
  const auto r = rows();
  const int newest = newest_line(r);
  EXPECT_GE(newest, 3);
  EXPECT_LT(newest, 200);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(newest_line(rows()), newest) << "the answer went on after Esc";
  // The client end of the stream's connection is gone.
  const std::string port = std::to_string(peer_.port());
  EXPECT_TRUE(eventually(
      [&] {
        const std::string out =
            testkit::run_shell("ss -Htn state established '( dport = :" + port + " )'");
        return out.find_first_not_of(" \n") == std::string::npos;
      },
      3s));
}

// Esc and Ctrl+C in the middle of an answer, and Esc before its first token: each turn ends
// with the notice, the partial text stays on screen and in the conversation, and the next
// request carries the new prompt with no nudge to go on.
TEST_F(Fullscreen, InterruptsEndTheTurnWithoutANudge) {
  launch();
  auto notices = [&] {
    const auto r = rows();
    return std::count(r.begin(), r.end(), std::string("Interrupted"));
  };
  // Esc, then Ctrl+C, each once three lines have arrived.
  const char* stops[] = {"Escape", "C-c"};
  for (std::size_t i = 0; i < 2; ++i) {
    peer_.push_reply(streamed_lines(200, 1, 150ms));
    submit("stream " + std::to_string(i));
    ASSERT_TRUE(peer_.wait_for_requests(i + 1, 10s));
    // Three lines of this answer (the earlier one's are on the screen too).
    ASSERT_TRUE(eventually([&] {
      const auto r = rows();
      return std::count(r.begin(), r.end(), std::string("line 3")) == static_cast<long>(i + 1);
    })) << screen();
    keys(stops[i]);
    ASSERT_TRUE(eventually([&] { return notices() == static_cast<long>(i + 1); })) << screen();
    ASSERT_TRUE(eventually([&] { return !has(screen(), "Working"); })) << screen();
    EXPECT_FALSE(has(screen(), "Completed in")) << screen();
    EXPECT_FALSE(has(screen(), "No response from model")) << screen();
    const int kept = newest_line(rows());
    EXPECT_GE(kept, 3);
    EXPECT_LT(kept, 200);
  }
  // The notice in the theme's notice colour.
  {
    const std::string styled = run("capture-pane -p -e -t t");
    bool coloured = false;
    for (const auto& row : lines_of(styled)) {
      if (has(row, "Interrupted"))
        coloured = has(row.substr(0, row.find("Interrupted")), "38;5;160");
      if (coloured) break;
    }
    EXPECT_TRUE(coloured) << styled;
  }
  // Esc before the first token: the notice, not the empty-answer error.
  Reply stalled = text_reply("never");
  stalled.stall_at = 0;
  peer_.push_reply(stalled);
  submit("stall");
  ASSERT_TRUE(peer_.wait_for_requests(3, 10s));
  std::this_thread::sleep_for(300ms);
  keys("Escape");
  ASSERT_TRUE(eventually([&] { return notices() == 3; })) << screen();
  EXPECT_FALSE(has(screen(), "No response from model")) << screen();
  peer_.release_stalls();

  peer_.push_reply(text_reply("all done"));
  submit("after the stops");
  ASSERT_TRUE(peer_.wait_for_requests(4, 10s));
  ASSERT_TRUE(shows("all done")) << screen();
  const auto reqs = peer_.requests();
  ASSERT_EQ(reqs.size(), 4u);
  const std::vector<std::string> prompts = {"stream 1", "stall", "after the stops"};
  for (std::size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_FALSE(holds_a_nudge(reqs[i])) << reqs[i].body;
    EXPECT_EQ(user_texts(reqs[i]).back(), prompts[i - 1]) << reqs[i].body;
  }
  // The partial answers went into the conversation as the model's messages.
  const auto answers = assistant_texts(reqs[3]);
  ASSERT_EQ(answers.size(), 2u) << reqs[3].body;
  for (const auto& a : answers) {
    EXPECT_TRUE(a.starts_with("line 1\nline 2\nline 3\n")) << a;
    EXPECT_FALSE(has(a, "In summary")) << a;
  }
  // The user texts are exactly the four prompts: nothing of the engine's own in between.
  EXPECT_EQ(user_texts(reqs[3]),
            (std::vector<std::string>{"stream 0", "stream 1", "stall", "after the stops"}));
}

// A paste while an answer streams waits in the composer; a line ended with a backslash goes on
// to a new line; Ctrl+D on the empty composer exits.
TEST_F(Fullscreen, PasteDuringATurnBackslashEnterAndCtrlD) {
  launch();
  Reply stalled = text_reply("never");
  stalled.stall_at = 0;
  peer_.push_reply(stalled);
  submit("hold on");
  ASSERT_TRUE(peer_.wait_for_requests(1, 10s));
  testkit::write_file(home_.path() / "paste.txt", "pasted while busy");
  run("load-buffer -b p " + testkit::shell_quote((home_.path() / "paste.txt").string()));
  run("paste-buffer -p -b p -t t");
  ASSERT_TRUE(shows("pasted while busy")) << screen();
  EXPECT_TRUE(has(screen(), "Working")) << screen();  // the turn still runs
  std::this_thread::sleep_for(200ms);
  keys("Escape");
  ASSERT_TRUE(eventually([&] { return !has(screen(), "Working"); })) << screen();
  peer_.release_stalls();
  // Still in the composer after the turn; nothing was sent.
  EXPECT_TRUE(has(screen(), "pasted while busy")) << screen();
  EXPECT_EQ(peer_.requests().size(), 1u);
  clear_composer("pasted while busy");

  // A backslash at the end and Enter: a second composer row, the backslash gone, nothing sent.
  literal("top line\\");
  ASSERT_TRUE(shows("top line\\")) << screen();
  std::this_thread::sleep_for(120ms);
  keys("Enter");
  ASSERT_TRUE(eventually([&] { return !has(screen(), "top line\\"); })) << screen();
  literal("bottom line");
  ASSERT_TRUE(shows("bottom line")) << screen();
  {
    const auto r = rows();
    std::size_t top = r.size(), bottom = r.size();
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (has(r[i], "top line")) top = i;
      if (has(r[i], "bottom line")) bottom = i;
    }
    ASSERT_LT(top, r.size()) << screen();
    EXPECT_EQ(bottom, top + 1) << screen();
  }
  EXPECT_EQ(peer_.requests().size(), 1u);
  peer_.push_reply(text_reply("two lines seen"));
  std::this_thread::sleep_for(120ms);
  keys("Enter");
  ASSERT_TRUE(peer_.wait_for_requests(2, 10s));
  EXPECT_EQ(user_texts(peer_.requests()[1]).back(), "top line\nbottom line");
  ASSERT_TRUE(shows("two lines seen")) << screen();
  ASSERT_TRUE(shows("Completed in")) << screen();

  // Ctrl+D with text in the composer does nothing; on the empty composer it exits.
  literal("draft");
  ASSERT_TRUE(shows("▎ draft")) << screen();
  keys("C-d");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(exit_file()));
  clear_composer("▎ draft");
  keys("C-d");
  ASSERT_TRUE(eventually([&] { return fs::exists(exit_file()); })) << screen();
  EXPECT_EQ(exit_status(), "0");
  EXPECT_EQ(run("display -p -t t '#{alternate_on}'"), "0\n");
}

// Every turn of the full-screen session is saved as line mode saves it, so the conversation is
// there after /exit: the export holds both turns.
// In the default mode the calls run unasked; every shell call's header names its command (a
// long one cut to the width with "…", whole once opened), its output is never read as a diff,
// and the saved session and its export hold the commands too.
TEST_F(Fullscreen, EveryShellCallShowsItsCommandInTheTranscriptAndTheSavedSession) {
  fs::create_directories(work_ / "build-out" / "obj");
  testkit::write_file(work_ / "run.sh", "#!/bin/sh\n");
  fs::permissions(work_ / "run.sh", fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
  const std::string listing = "ls -la run.sh && echo listed";
  const std::string long_cmd = "echo SHORT-OUT # " + std::string(110, 'z') + "TAIL";
  launch();
  peer_.push_reply(tool_reply("b1", "bash", {{"command", "rm -rf build-out"}}));
  peer_.push_reply(tool_reply("b2", "bash", {{"command", listing}}));
  peer_.push_reply(tool_reply("b3", "bash", {{"command", long_cmd}}));
  peer_.push_reply(text_reply("In summary, CLEANED."));
  submit("clean up");
  ASSERT_TRUE(shows("CLEANED")) << screen();
  EXPECT_FALSE(fs::exists(work_ / "build-out"));
  // The transcript's rows from the prompt to the answer.
  auto transcript = [&] {
    std::vector<std::string> out;
    bool in = false;
    for (std::string r : rows()) {
      while (!r.empty() && r.back() == ' ') r.pop_back();
      if (has(r, "clean up")) in = true;
      if (!in) continue;
      if (has(r, "CLEANED")) break;
      if (!r.empty()) out.push_back(r);
    }
    return out;
  };
  const std::vector<std::string> got = transcript();
  // 100 columns: "⏺ Bash(" and "…)" leave 91 for the command.
  const std::vector<std::string> want = {
      "❯ clean up",
      "⏺ Bash(rm -rf build-out)",
      "⎿ (no output)",
      "⏺ Bash(" + listing + ")",
      "⎿ -rwxr-xr-x",
      "⏺ Bash(" + long_cmd.substr(0, 91) + "…)",
      "⎿ SHORT-OUT  [ctrl+o to expand]",
  };
  ASSERT_EQ(got.size(), want.size()) << screen();
  for (std::size_t i = 0; i < want.size(); ++i) {
    // The listing's line carries the owner, size and time of the file after its mode.
    if (i == 4) {
      EXPECT_TRUE(got[i].starts_with(want[i])) << got[i];
      EXPECT_TRUE(has(got[i], "[+1 lines — ctrl+o to expand]")) << got[i];
      continue;
    }
    EXPECT_EQ(got[i], want[i]) << i << "\n" << screen();
  }
  EXPECT_FALSE(has(screen(), "Removed")) << screen();
  EXPECT_FALSE(has(screen(), "Ran ")) << screen();
  // Opened, the last call shows its command whole.
  keys("C-o");
  ASSERT_TRUE(shows("zzzzTAIL)")) << screen();

  submit("/exit");
  ASSERT_TRUE(eventually([&] { return fs::exists(exit_file()); })) << screen();
  EXPECT_EQ(exit_status(), "0");
  const fs::path sessions = home_.path() / ".vesk" / "sessions";
  std::vector<fs::path> saved;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(sessions, ec)) saved.push_back(e.path());
  ASSERT_EQ(saved.size(), 1u);
  const std::string text = testkit::read_file(saved[0]);
  for (const std::string& c : {std::string("rm -rf build-out"), listing, long_cmd}) {
    EXPECT_TRUE(has(text, "command = \"" + c + "\"")) << c << "\n" << text;
  }
  const fs::path pdf = home_.path() / "out.pdf";
  int status = -1;
  const std::string out =
      testkit::run_shell("cd " + testkit::shell_quote(work_.string()) +
                             " && HOME=" + testkit::shell_quote(home_.path().string()) + " " +
                             testkit::shell_quote(vesk_binary().string()) + " export --pdf --out " +
                             testkit::shell_quote(pdf.string()) + " 2>&1",
                         &status);
  ASSERT_EQ(status, 0) << out;
  const std::string exported =
      testkit::run_shell("pdftotext " + testkit::shell_quote(pdf.string()) + " - 2>&1");
  EXPECT_TRUE(has(exported, "rm -rf build-out")) << exported;
  EXPECT_TRUE(has(exported, listing)) << exported;
}

TEST_F(Fullscreen, BothTurnsAreSavedAndExportedAfterExit) {
  launch();
  peer_.push_reply(text_reply("first answer ALPHA."));
  peer_.push_reply(text_reply("second answer BRAVO."));
  submit("question one");
  ASSERT_TRUE(shows("first answer ALPHA.")) << screen();
  ASSERT_TRUE(shows("Completed in")) << screen();
  submit("question two");
  ASSERT_TRUE(shows("second answer BRAVO.")) << screen();
  ASSERT_TRUE(eventually([&] {
    const std::string s = screen();
    const auto first = s.find("Completed in");
    return first != std::string::npos && s.find("Completed in", first + 1) != std::string::npos;
  })) << screen();
  submit("/exit");
  ASSERT_TRUE(eventually([&] { return fs::exists(exit_file()); })) << screen();
  EXPECT_EQ(exit_status(), "0");

  const fs::path sessions = home_.path() / ".vesk" / "sessions";
  std::vector<fs::path> saved;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(sessions, ec)) saved.push_back(e.path());
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].extension(), ".toml");

  const fs::path pdf = home_.path() / "out.pdf";
  int status = -1;
  const std::string out =
      testkit::run_shell("cd " + testkit::shell_quote(work_.string()) +
                             " && HOME=" + testkit::shell_quote(home_.path().string()) + " " +
                             testkit::shell_quote(vesk_binary().string()) + " export --pdf --out " +
                             testkit::shell_quote(pdf.string()) + " 2>&1",
                         &status);
  ASSERT_EQ(status, 0) << out;
  const std::string text =
      testkit::run_shell("pdftotext " + testkit::shell_quote(pdf.string()) + " - 2>&1");
  for (const char* want :
       {"question one", "first answer ALPHA.", "question two", "second answer BRAVO."}) {
    EXPECT_TRUE(has(text, want)) << want << "\n" << text;
  }
  EXPECT_LT(text.find("question one"), text.find("question two")) << text;
}

TEST_F(Fullscreen, PanicAndSegvRestoreTheTerminalAndWriteACrashReport) {
  const fs::path vesk_dir = home_.path() / ".vesk";
  auto crash_logs = [&] {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(vesk_dir, ec)) {
      if (e.path().filename().string().starts_with("crash-")) out.push_back(e.path());
    }
    return out;
  };
  // The deliberate panic, with the variable set to the empty string.
  fs::remove(exit_file());
  literal("cd " + testkit::shell_quote(work_.string()) +
          " && env VESK_PANIC_TEST= " + testkit::shell_quote(vesk_binary().string()) +
          " -p anthropic -m m 2>" + testkit::shell_quote(err_file().string()) + "; echo $? > " +
          testkit::shell_quote(exit_file().string()));
  keys("Enter");
  ASSERT_TRUE(eventually([&] { return fs::exists(exit_file()); })) << screen();
  EXPECT_NE(exit_status(), "0");
  EXPECT_EQ(run("display -p -t t '#{alternate_on}'"), "0\n");
  ASSERT_EQ(crash_logs().size(), 1u);
  const std::string err = testkit::read_file(err_file());
  EXPECT_TRUE(has(err, "vesk: crash report written to " + crash_logs()[0].string())) << err;
  EXPECT_TRUE(has(err, "VESK_PANIC_TEST: deliberate panic to exercise the crash-log hook")) << err;
  fs::remove(crash_logs()[0]);

  // SIGSEGV of a running session.
  launch();
  std::string pid;
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(vesk_dir / "instances", ec)) {
      pid = e.path().stem().string();
    }
    return !pid.empty();
  }));
  ASSERT_EQ(::kill(std::stoi(pid), SIGSEGV), 0);
  ASSERT_TRUE(eventually([&] { return fs::exists(exit_file()); })) << screen();
  EXPECT_NE(exit_status(), "0");
  EXPECT_EQ(run("display -p -t t '#{alternate_on}'"), "0\n");
  ASSERT_TRUE(eventually([&] { return crash_logs().size() == 1; }));
  EXPECT_TRUE(has(testkit::read_file(err_file()), "vesk: crash report written to"))
      << testkit::read_file(err_file());
  const fs::path stty_file = home_.path() / "stty.txt";
  literal("stty -a > " + testkit::shell_quote(stty_file.string()));
  keys("Enter");
  ASSERT_TRUE(eventually([&] { return has(text_once_there(stty_file), "icanon"); }));
  EXPECT_TRUE(stty_has(testkit::read_file(stty_file), "echo"));
  EXPECT_TRUE(stty_has(testkit::read_file(stty_file), "icanon"));
}

// Slash commands in the transcript: help and its aliases with the escapes removed, unknown
// words, /clear leaving nothing, the empty monitor and agents listings, the admin gate while a
// turn stalls, and /quit.
TEST_F(Fullscreen, SlashCommandsRunIntoTheTranscript) {
  testkit::write_file(work_ / "notes.txt", "n");
  fs::create_directories(work_ / "src");
  launch();
  for (const char* word : {"/help", "/h", "/?"}) {
    submit(word);
    ASSERT_TRUE(shows("Tab completes.")) << word << "\n" << screen();
    EXPECT_TRUE(shows("Skills from <workdir>/.vesk/skills, ~/.vesk/vesk-skills")) << screen();
    EXPECT_FALSE(has(screen(), "[33m")) << screen();
    EXPECT_FALSE(has(screen(), "error")) << screen();
  }
  // "/hel " keeps its space so that the completion list does not take the line.
  submit("/Help");
  EXPECT_TRUE(shows("error: unknown command: /Help (try /help)")) << screen();
  literal("/hel ");
  ASSERT_TRUE(shows("▎ /hel")) << screen();
  std::this_thread::sleep_for(120ms);
  keys("Enter");
  EXPECT_TRUE(shows("error: unknown command: /hel (try /help)")) << screen();
  submit("/clear");
  submit("/monitor");
  ASSERT_TRUE(shows("no monitors — run bash with background:true to start one")) << screen();
  EXPECT_FALSE(has(screen(), "[2J")) << screen();
  {
    // The clear command's line has no output entry: the monitor line comes right after it.
    const auto r = rows();
    std::size_t at = 0;
    while (at < r.size() && !has(r[at], "/clear")) ++at;
    ASSERT_LT(at, r.size()) << screen();
    std::size_t next = at + 1;
    while (next < r.size() && r[next].find_first_not_of(' ') == std::string::npos) ++next;
    ASSERT_LT(next, r.size());
    EXPECT_TRUE(has(r[next], "/monitor")) << screen();
  }
  submit("/agents");
  ASSERT_TRUE(shows("no active subagent sessions")) << screen();
  EXPECT_EQ(peer_.requests().size(), 0u);

  // The palette modal lists the commands best first for its query; the composer's list offers
  // commands and paths of the working directory.
  auto row_of = [&](const std::string& text) {
    const auto r = rows();
    for (std::size_t i = 0; i < r.size(); ++i)
      if (has(r[i], text)) return static_cast<int>(i);
    return -1;
  };
  keys("C-p");
  ASSERT_TRUE(shows("Command Palette")) << screen();
  literal("/mod");
  ASSERT_TRUE(shows("Show the last auto-route model decision")) << screen();
  EXPECT_LT(row_of("Cycle or set agent mode"), row_of("Switch AI model")) << screen();
  EXPECT_LT(row_of("Switch AI model"), row_of("Show the last auto-route model decision"));
  keys("Escape");
  ASSERT_TRUE(eventually([&] { return !has(screen(), "Show the last auto-route"); })) << screen();
  literal("/mod");
  ASSERT_TRUE(shows("▎ /mod")) << screen();
  ASSERT_TRUE(shows("Cycle or set agent mode")) << screen();
  EXPECT_TRUE(has(screen(), "Switch AI model")) << screen();
  EXPECT_FALSE(has(screen(), "Show the last auto-route")) << screen();  // prefixes only
  keys("BSpace BSpace BSpace BSpace");
  literal("./");
  ASSERT_TRUE(shows("./notes.txt")) << screen();
  EXPECT_TRUE(has(screen(), "./src")) << screen();
  keys("BSpace BSpace");
  ASSERT_TRUE(eventually([&] { return !has(screen(), "./notes.txt"); })) << screen();

  Reply stalled = text_reply("never");
  stalled.stall_at = 0;
  peer_.push_reply(stalled);
  submit("stall here");
  ASSERT_TRUE(peer_.wait_for_requests(1, 10s));
  submit("/tools");
  ASSERT_TRUE(shows("Blocked during turn — wait or use an admin command")) << screen();
  EXPECT_TRUE(has(screen(), "▎ /tools")) << screen();  // still in the composer
  keys("BSpace BSpace BSpace BSpace BSpace BSpace");
  submit("/skills");
  ASSERT_TRUE(shows("0 native + 0 delegate = 0 total")) << screen();
  // /help likewise ends a second stalled turn and then runs.
  peer_.push_reply(stalled);
  submit("stall again");
  ASSERT_TRUE(peer_.wait_for_requests(2, 10s));
  submit("/help");
  ASSERT_TRUE(eventually([&] {
    const std::string s = screen();
    const auto native = s.find("0 native + 0 delegate");
    return has(s, "Tab completes.") &&
           (native == std::string::npos || s.find("Tab completes.") > native);
  })) << screen();
  peer_.release_stalls();
  submit("/quit");
  ASSERT_TRUE(eventually([&] { return fs::exists(exit_file()); })) << screen();
  EXPECT_EQ(exit_status(), "0");
}

TEST_F(Fullscreen, TipsAtTheStartAndAfterTheSecondCompletedTurn) {
  for (const char* id : {"a", "b"})
    testkit::write_file(home_.path() / ".vesk/tips" / (std::string(id) + ".toml"),
                        "text = \"tip " + std::string(id) + " here\"\n");
  peer_.push_reply(text_reply("one."));
  peer_.push_reply(text_reply("two."));
  launch();
  ASSERT_TRUE(shows("Tip: tip a here")) << screen();
  submit("first");
  ASSERT_TRUE(shows("In summary, one.")) << screen();
  EXPECT_FALSE(has(screen(), "Tip: tip b here")) << screen();
  submit("second");
  ASSERT_TRUE(shows("In summary, two.")) << screen();
  EXPECT_TRUE(shows("Tip: tip b here")) << screen();
  std::this_thread::sleep_for(100ms);
  keys("C-c");
  std::this_thread::sleep_for(100ms);
  keys("C-c");
  ASSERT_TRUE(eventually([&] { return fs::exists(exit_file()); })) << screen();
  EXPECT_EQ(exit_status(), "0");
  const std::string state = testkit::read_file(home_.path() / ".vesk/tips-state.toml");
  EXPECT_NE(state.find("startup_count = 1"), std::string::npos) << state;
}

}  // namespace
