// Sub-agents seen from interactive sessions in a real terminal: a background Task listed by
// /agents while it runs and its result after, and a foreground Task's progress lines and result
// block in the full-screen interface.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "testkit/anthropic_sse.h"
#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"

namespace vesk::subagent {
namespace {
namespace fs = std::filesystem;
namespace sse = testkit::anthropic_sse;
using namespace std::chrono_literals;
using nlohmann::json;
using testkit::eventually;
using testkit::RecordedRequest;
using testkit::Reply;
using testkit::shell_quote;

// The first user message's text and the number of messages of a recorded request.
std::pair<std::string, std::size_t> first_and_count(const RecordedRequest& r) {
  json b = json::parse(r.body, nullptr, false);
  if (!b.is_object() || !b.contains("messages") || b["messages"].empty()) return {"", 0};
  const json& c = b["messages"][0]["content"];
  std::string text;
  if (c.is_string()) {
    text = c.get<std::string>();
  } else {
    for (const auto& block : c) {
      if (block.contains("text")) text += block["text"].get<std::string>();
    }
  }
  return {text, b["messages"].size()};
}

class AgentsTmux : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
    std::string tmpl =
        (testkit::outside_temp_root(QETA_BINARY_DIR) / "agents-tmux-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = fs::canonical(tmpl);
    fs::create_directories(project());
    fs::create_directories(home() / ".vesk/logs");
    // The scratch tree lies inside the build tree, which is itself in a repository: the project
    // gets a repository of its own, so the sub-agents' worktrees and branches are made there.
    testkit::write_file(project() / "notes.txt", "alpha\n");
    ASSERT_EQ(testkit::run_shell("cd " + shell_quote(project().string()) +
                                 " && git init -q -b main && git add notes.txt && git -c "
                                 "user.name=t -c user.email=t@t commit -q -m i && echo ok"),
              "ok\n");
    tmux_ = std::make_unique<testkit::TmuxServer>(home(), "vesk-agents");
    ASSERT_TRUE(tmux_->start("PS1='$ ' /bin/sh", 120, 40));
  }
  void TearDown() override {
    tmux_.reset();
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }
  fs::path home() const { return base_ / "home"; }
  fs::path project() const { return base_ / "proj"; }

  void launch(const std::string& args) {
    testkit::write_file(home() / "v",
                        "cd " + shell_quote(project().string()) +
                            " && ANTHROPIC_API_KEY=k VESK_PROVIDER=anthropic "
                            "VESK_MODEL=m ANTHROPIC_BASE_URL=" +
                            shell_quote(peer_.url("")) + " exec " +
                            shell_quote((fs::path(QETA_BINARY_DIR) / "vesk").string()) +
                            " -p anthropic -m m " + args + " 2>" +
                            shell_quote((home() / "err.txt").string()) + "\n");
    tmux_->run("send-keys -t t -l " + shell_quote("sh ~/v"));
    tmux_->run("send-keys -t t Enter");
  }
  std::string all() { return tmux_->run("capture-pane -p -J -S - -t t"); }
  std::string screen() { return tmux_->run("capture-pane -p -t t"); }
  bool shows(const std::string& text, std::chrono::seconds limit = 30s) {
    return eventually([&] { return all().find(text) != std::string::npos; }, limit);
  }
  // Line mode: the text, then Enter once the editor shows it.
  void type_line(const std::string& line) {
    const auto editor_is = [&](const std::string& text) {
      return eventually(
          [&] {
            std::istringstream in(screen());
            for (std::string row; std::getline(in, row);) {
              while (row.ends_with(' ')) row.pop_back();
              if (row == "  ❯" + (text.empty() ? "" : " " + text)) return true;
            }
            return false;
          },
          30s);
    };
    editor_is("");
    tmux_->run("send-keys -t t -l " + shell_quote(line));
    editor_is(line);
    tmux_->run("send-keys -t t Enter");
  }
  // The full-screen session, with `prompt` submitted once it shows in the editor.
  bool start_fullscreen_with(const std::string& prompt) {
    launch("");
    if (!shows("/help for commands")) return false;
    tmux_->run("send-keys -t t -l " + shell_quote(prompt));
    if (!shows(prompt)) return false;
    std::this_thread::sleep_for(120ms);
    tmux_->run("send-keys -t t Enter");
    return true;
  }
  std::size_t count(const std::string& text) {
    const std::string s = all();
    std::size_t n = 0;
    for (auto at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
    return n;
  }

  fs::path base_;
  testkit::ScriptedPeer peer_;
  std::unique_ptr<testkit::TmuxServer> tmux_;
};

TEST_F(AgentsTmux, LineModeListsABackgroundTaskAndItsResult) {
  const std::string parent = "Start the scout.";
  peer_.set_responder([&](const RecordedRequest& r) -> std::optional<Reply> {
    auto [first, n] = first_and_count(r);
    if (first == parent) {
      if (n == 1) {
        return Reply::sse(sse::tool_round(
            "t1", "Task",
            {{"description", "Scout"}, {"prompt", "Look around."}, {"run_in_background", true}},
            "m"));
      }
      return Reply::sse(sse::text_round("Final answer: launched.", "m"));
    }
    if (first.starts_with("Task: Scout")) {
      Reply held = Reply::sse(sse::text_round("Final answer: scouted BG-MARK.", "m"));
      held.held = true;  // runs until the test lets it finish
      return held;
    }
    return std::nullopt;
  });
  launch("--json");
  ASSERT_TRUE(shows("permissions on")) << all();
  type_line(parent);
  ASSERT_TRUE(shows("launched.")) << all();
  type_line("/agents list");
  ASSERT_TRUE(shows("status=running")) << all();
  EXPECT_NE(all().find("branch=vesk-subagent-subagent-"), std::string::npos) << all();
  EXPECT_NE(all().find("repo=" + project().string()), std::string::npos) << all();
  type_line("/agents results");
  ASSERT_TRUE(shows("phase=starting  [Scout]")) << all();
  peer_.release_held();
  EXPECT_TRUE(eventually(
      [&] {
        const std::size_t before = count("phase=");
        type_line("/agents results");
        if (!eventually([&] { return count("phase=") > before; }, 10s)) return false;
        return all().find("phase=complete  [Scout]") != std::string::npos;
      },
      60s))
      << all().substr(all().size() > 3000 ? all().size() - 3000 : 0);
  EXPECT_NE(all().find("    Final answer: scouted BG-MARK."), std::string::npos) << all();
  // The result is recorded before the worktree is removed, so the session may still be listed,
  // complete, for a moment after it.
  const auto listings = [&] {
    return count("active agent(s)") + count("no active subagent sessions");
  };
  EXPECT_TRUE(eventually(
      [&] {
        const std::size_t before = listings();
        type_line("/agents list");
        if (!eventually([&] { return listings() > before; }, 10s)) return false;
        return all().find("no active subagent sessions") != std::string::npos;
      },
      60s))
      << all().substr(all().size() > 3000 ? all().size() - 3000 : 0);
}

TEST_F(AgentsTmux, FullScreenShowsAForegroundTasksProgressAndResult) {
  const std::string parent = "Send the reader.";
  peer_.set_responder([&](const RecordedRequest& r) -> std::optional<Reply> {
    auto [first, n] = first_and_count(r);
    if (first == parent) {
      if (n == 1) {
        return Reply::sse(sse::tool_round(
            "t1", "Task", {{"description", "Reader"}, {"prompt", "Read notes.txt."}}, "m"));
      }
      return Reply::sse(sse::text_round("Final answer: parent done.", "m"));
    }
    if (first.starts_with("Task: Reader")) {
      if (n == 1) {
        // The answer comes slowly, so the status line shows the run going.
        Reply slow = Reply::sse(sse::tool_round("r1", "read", {{"path", "notes.txt"}}, "m"), {10});
        slow.delay = 3s;
        return slow;
      }
      Reply held = Reply::sse(sse::text_round("Final answer: read FS-MARK.", "m"));
      held.held = true;  // the tool line stays up until the test lets the answer go
      return held;
    }
    return std::nullopt;
  });
  ASSERT_TRUE(start_fullscreen_with(parent)) << screen();
  // The sub-agent waits at the peer: its status line is up.
  ASSERT_TRUE(peer_.wait_for_requests(2, 60s));
  EXPECT_TRUE(eventually([&] { return screen().find("Running\u2026") != std::string::npos; }, 30s))
      << screen();
  EXPECT_TRUE(eventually([&] { return screen().find("Tool: read") != std::string::npos; }, 30s))
      << screen();
  peer_.release_held();
  EXPECT_TRUE(eventually(
      [&] {
        return all().find("<subagent_result id=\"0\" status=\"success\">") != std::string::npos;
      },
      60s))
      << screen();
  EXPECT_TRUE(shows("parent done.", 60s)) << screen();
}

// A sub-agent's tool that nobody can allow: the note joins the transcript (and the redirected
// standard error), instead of being printed over the frame.
TEST_F(AgentsTmux, FullScreenTakesARefusedSubagentToolIntoTheTranscript) {
  const std::string parent = "Send the writer.";
  peer_.set_responder([&](const RecordedRequest& r) -> std::optional<Reply> {
    auto [first, n] = first_and_count(r);
    if (first == parent) {
      if (n == 1) {
        return Reply::sse(sse::tool_round(
            "t1", "Task", {{"description", "Writer"}, {"prompt", "Write made.txt."}}, "m"));
      }
      return Reply::sse(sse::text_round("Final answer: parent done.", "m"));
    }
    if (first.starts_with("Task: Writer")) {
      if (n == 1) {
        return Reply::sse(
            sse::tool_round("w1", "write", {{"path", "made.txt"}, {"content", "x\n"}}, "m"));
      }
      return Reply::sse(sse::text_round("Final answer: could not write.", "m"));
    }
    return std::nullopt;
  });
  ASSERT_TRUE(start_fullscreen_with(parent)) << screen();
  ASSERT_TRUE(shows("parent done.", 60s)) << screen();
  const std::string note = "agent: tool 'write' needs permission, but nobody can be asked";
  EXPECT_TRUE(shows(note)) << all();
  EXPECT_EQ(count(note), 1u) << all();
  // The frame's bottom rows are the interface's own: the note is not drawn over them.
  std::istringstream rows(screen());
  std::vector<std::string> lines;
  for (std::string row; std::getline(rows, row);) lines.push_back(row);
  for (std::size_t i = lines.size() > 6 ? lines.size() - 6 : 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].find("needs permission"), std::string::npos) << screen();
  EXPECT_FALSE(fs::exists(project() / "made.txt"));
  EXPECT_NE(testkit::read_file(home() / "err.txt").find(note), std::string::npos);
}

}  // namespace
}  // namespace vesk::subagent
