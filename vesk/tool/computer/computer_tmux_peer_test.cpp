// Computer use end to end: the built program in line mode in a private tmux server, driving two
// small logging Tk windows on a private Xvfb display through a scripted model. The model observes
// the window (pid, titles, a screenshot the image tool reads), clicks, presses Return and types,
// each with the snapshot id just issued; a reused id is refused; then the /computer subcommands.
// Runs when Xvfb, xdotool, the X11 utilities, ImageMagick and python3-tk are there.
#include <mutex>
#include <nlohmann/json.hpp>

#include "testkit/xdesktop.h"
#include "vesk/repl/commands/tmux_fixture.h"

namespace vesk::tool::computer {
namespace {
using namespace vesk::repl::commands::tmuxtest;
using nlohmann::json;

bool have(const std::string& program) {
  return !testkit::run_shell("command -v " + program + " 2>/dev/null").empty();
}

// What the scripted model saw of each tool result, in order.
struct Transcript {
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> results;
  std::vector<std::string> ids;
};

std::string result_text(const json& block) {
  const json& c = block.value("content", json());
  if (c.is_string()) return c.get<std::string>();
  std::string out;
  if (c.is_array())
    for (const json& part : c)
      if (part.value("type", "") == "text") out += part.value("text", "");
  return out;
}

class ComputerTmux : public ::testing::Test, protected TmuxDriver {
 protected:
  void SetUp() override {
    if (!testkit::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
    for (const char* p : {"Xvfb", "xdotool", "xwininfo", "xprop", "import"})
      if (!have(p)) GTEST_SKIP() << p << " is not installed";
    if (testkit::run_shell("/usr/bin/python3 -c 'import tkinter' 2>&1 && echo ok").find("ok") ==
        std::string::npos)
      GTEST_SKIP() << "python3-tk is not installed";
    open("computer", 200, 50);
    xvfb_ = std::make_unique<testkit::Xvfb>();
    ASSERT_TRUE(xvfb_->ok()) << "Xvfb did not start";
    display_ = xvfb_->display();
    // The project is a repository of its own, so no ignore file of the tree around the build
    // hides the screenshots from the file tool.
    testkit::run_shell("git init -q " + shell_quote(project().string()));
    fs::create_directories(base_ / "x");
    target_ = std::make_unique<testkit::LogWindow>(
        display_, "cuwin", std::vector<std::string>{"cuwin window | second title "}, base_ / "x",
        40, 40);
    other_ = std::make_unique<testkit::LogWindow>(
        display_, "cuother", std::vector<std::string>{"other"}, base_ / "x", 400, 40);
    ASSERT_TRUE(target_->wait_ready());
    ASSERT_TRUE(other_->wait_ready());
  }
  void TearDown() override {
    other_.reset();
    target_.reset();
    xvfb_.reset();
    close();
  }
  // The program in line mode on the private display.
  void start_on_display() {
    testkit::write_file(
        home() / "v", "cd " + shell_quote(project().string()) +
                          " && PATH=" + shell_quote((home() / "bin").string()) +
                          ":\"$PATH\" DISPLAY=" + display_ +
                          " ANTHROPIC_API_KEY=k ANTHROPIC_BASE_URL=" + shell_quote(peer_.url("")) +
                          " exec " + shell_quote((fs::path(QETA_BINARY_DIR) / "vesk").string()) +
                          " --json -p anthropic -m m\n");
    const std::size_t before = count("permissions on");
    submit("sh ~/v; echo STATUS=$?");
    ASSERT_TRUE(more("permissions on", before)) << all();
  }

  std::unique_ptr<testkit::Xvfb> xvfb_;
  std::unique_ptr<testkit::LogWindow> target_, other_;
  std::string display_;
};

TEST_F(ComputerTmux, ObserveActAndTheSessionCommands) {
  testkit::write_file(home() / ".vesk/computer.toml",
                      "[computer]\nenabled = true\nbackend = \"osascript\"\n"
                      "approval = \"session\"\nverify = true\n");
  auto t = std::make_shared<Transcript>();
  // The model's next call follows from how many tool results it has seen so far.
  peer_.set_responder([t](const testkit::RecordedRequest& req) -> std::optional<testkit::Reply> {
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("messages")) return std::nullopt;
    std::vector<json> blocks;
    for (const json& m : body["messages"])
      if (m.value("role", "") == "user" && m.contains("content") && m["content"].is_array())
        for (const json& b : m["content"])
          if (b.value("type", "") == "tool_result") blocks.push_back(b);
    std::lock_guard lock(t->mu);
    if (blocks.size() > t->results.size()) {
      const json& last = blocks.back();
      t->results.emplace_back(result_text(last), last.value("is_error", false));
      const json parsed = json::parse(t->results.back().first, nullptr, false);
      if (parsed.is_object() && parsed.contains("snapshot_id"))
        t->ids.push_back(parsed["snapshot_id"].get<std::string>());
    }
    const std::size_t step = blocks.size();
    auto call = [&](const char* name, json input) {
      return testkit::Reply::sse(
          testkit::anthropic_sse::tool_round("tu" + std::to_string(step), name, input, "m"));
    };
    const std::string id = t->ids.empty() ? "" : t->ids.back();
    switch (step) {
      case 0:
        return call("computer.get_app_state", {{"app", "cuwin"}, {"mode", "vision"}});
      case 1: {
        const json snap = json::parse(t->results[0].first, nullptr, false);
        return call("image_view", {{"path", snap.value("screenshot", "")}});
      }
      case 2:
        return call("computer.click", {{"snapshot_id", id}, {"x", 100}, {"y", 120}});
      case 3:
        return call("computer.get_app_state", json::object());
      case 4:
        return call("computer.press_key", {{"snapshot_id", id}, {"key", "Return"}});
      case 5:
        return call("computer.get_app_state", json::object());
      case 6:
        return call("computer.type_text", {{"snapshot_id", id}, {"text", "hi"}});
      case 7:
        return call("computer.type_text", {{"snapshot_id", id}, {"text", "again"}});
      default:
        return testkit::Reply::sse(
            testkit::anthropic_sse::text_round("In summary, CU-TURN-DONE.", "m"));
    }
  });
  start_on_display();
  ASSERT_TRUE(command("/computer use cuwin", "Computer Use enabled for cuwin.")) << all();
  submit("drive the window");
  ASSERT_TRUE(shows("CU-TURN-DONE")) << all();

  std::lock_guard lock(t->mu);
  ASSERT_EQ(t->results.size(), 8u) << all();
  const json snap = json::parse(t->results[0].first, nullptr, false);
  ASSERT_TRUE(snap.is_object()) << t->results[0].first;
  EXPECT_EQ(snap["pid"], target_->pid()) << snap.dump();
  EXPECT_EQ(snap["windows"], (json{"cuwin window", "second title"})) << snap.dump();
  EXPECT_EQ(snap["note"],
            "Action tools require this snapshot_id and then force a fresh get_app_state.");
  EXPECT_TRUE(fs::exists(snap.value("screenshot", ""))) << snap.dump();
  EXPECT_FALSE(t->results[1].second) << t->results[1].first;  // the image tool read the PNG
  for (std::size_t i : {2u, 4u, 6u}) {
    EXPECT_FALSE(t->results[i].second) << t->results[i].first;
    const json done = json::parse(t->results[i].first, nullptr, false);
    EXPECT_EQ(done.value("backend", ""), "osascript") << t->results[i].first;
    EXPECT_EQ(done["verification"].value("verified", false), true) << t->results[i].first;
  }
  EXPECT_EQ(t->results[7], (std::pair<std::string, bool>{
                               "You first must call computer.get_app_state before taking an "
                               "action.",
                               true}));
  bool clicked = false;
  for (const json& e : target_->events())
    if (e.value("event", "") == "click" && e.value("x", 0) == 100 && e.value("y", 0) == 120)
      clicked = true;
  EXPECT_TRUE(clicked) << json(target_->events()).dump();
  EXPECT_EQ(target_->keys(), (std::vector<std::string>{"Return", "h", "i"}));
  EXPECT_TRUE(target_->typed().ends_with("hi")) << target_->typed();
  EXPECT_TRUE(other_->events().empty()) << json(other_->events()).dump();

  ASSERT_TRUE(command("/computer state", "paused_reason = \"needs_get_app_state\"")) << all();
  EXPECT_TRUE(shows("target_bundle_id = \"Cuwin\"")) << all();
  EXPECT_TRUE(shows("\"click\",")) << all();
  ASSERT_TRUE(command("/computer approve click", "Approved computer action kind: click")) << all();
  ASSERT_TRUE(command("/computer approve click", "Approved computer action kind: click")) << all();
  ASSERT_TRUE(command("/computer stop", "Computer Use disabled.")) << all();
  quit();
}

// Switched off: no computer tool is offered, a call of one is refused, /computer use says so.
TEST_F(ComputerTmux, SwitchedOff) {
  testkit::write_file(home() / ".vesk/computer.toml", "[computer]\nenabled = false\n");
  peer_.push_reply(testkit::Reply::sse(
      testkit::anthropic_sse::tool_round("tu0", "computer.list_apps", json::object(), "m")));
  reply("In summary, OFF-DONE.");
  start_on_display();
  ASSERT_TRUE(command("/computer use cuwin",
                      "Computer Use is disabled. Set [computer] enabled = "
                      "true in ~/.vesk/computer.toml"))
      << all();
  EXPECT_FALSE(fs::exists(home() / ".vesk/computer-session.toml"));
  submit("list the apps");
  ASSERT_TRUE(shows("OFF-DONE")) << all();
  const auto requests = peer_.requests();
  ASSERT_GE(requests.size(), 2u);
  for (const auto& r : requests) {
    const json body = json::parse(r.body, nullptr, false);
    for (const json& tool : body.value("tools", json::array()))
      EXPECT_FALSE(tool.value("name", "").starts_with("computer.")) << tool.dump();
  }
  EXPECT_NE(requests[1].body.find("Computer Use is disabled. Set [computer] enabled = true in "
                                  "~/.vesk/computer.toml"),
            std::string::npos)
      << requests[1].body;
  quit();
}

}  // namespace
}  // namespace vesk::tool::computer
