// Computer use end to end: the built program in line mode in a private tmux server, driving two
// small logging Tk windows on a private Xvfb display through a scripted model. The model observes
// the window (pid, titles, a screenshot the file tool reads), clicks, presses Return and types,
// each with the snapshot id just issued; a reused id is refused; then the /computer subcommands.
// Runs when Xvfb, xdotool, the X11 utilities, ImageMagick and python3-tk are there.
#include <signal.h>
#include <sys/wait.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "testkit/child.h"
#include "vesk/repl/commands/tmux_fixture.h"

namespace vesk::tool::computer {
namespace {
using namespace vesk::repl::commands::tmuxtest;
using nlohmann::json;

constexpr const char* kLogger = R"(import sys, tkinter as tk
cls, log = sys.argv[1], sys.argv[2]
root = tk.Tk(className=cls)
root.title(cls + " window | second title ")
root.geometry("300x200+0+0")
def w(line):
    with open(log, "a") as f:
        f.write(line + "\n")
root.bind("<Button>", lambda e: w("click %d %d" % (e.x_root, e.y_root)))
root.bind("<Key>", lambda e: w("key " + e.keysym))
root.after(300, lambda: (root.focus_force(), w("ready")))
root.mainloop()
)";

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
    if (testkit::run_shell("/usr/bin/python3 -c 'import tkinter' 2>&1 && echo ok")
            .find("ok") == std::string::npos)
      GTEST_SKIP() << "python3-tk is not installed";
    open("computer", 200, 50);
    for (int n = 91; n < 140; ++n) {
      if (!fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) &&
          !fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) {
        display_ = ":" + std::to_string(n);
        break;
      }
    }
    ASSERT_FALSE(display_.empty());
    fs::create_directories(base_ / "x");
    xvfb_ = testkit::spawn_logged({"/usr/bin/Xvfb", display_, "-screen", "0", "800x600x24",
                                   "-nolisten", "tcp"},
                                  {"PATH=/usr/bin:/bin"}, base_ / "x");
    ASSERT_GT(xvfb_, 0);
    ASSERT_TRUE(testkit::eventually(
        [&] { return fs::exists("/tmp/.X11-unix/X" + display_.substr(1)); }, 15s));
    testkit::write_file(base_ / "logger.py", kLogger);
    for (const char* cls : {"cuwin", "cuother"}) {
      fs::create_directories(base_ / cls);
      pid_t pid = testkit::spawn_logged(
          {"/usr/bin/python3", (base_ / "logger.py").string(), cls, log_of(cls).string()},
          {"PATH=/usr/bin:/bin", "DISPLAY=" + display_, "HOME=" + home().string()}, base_ / cls);
      ASSERT_GT(pid, 0);
      children_.push_back(pid);
      ASSERT_TRUE(testkit::eventually(
          [&] { return window_log(cls).find("ready") != std::string::npos; }, 20s))
          << cls;
    }
    // The window under test on top and focused.
    testkit::run_shell("DISPLAY=" + display_ + " xdotool search --classname cuwin windowraise");
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (xvfb_ > 0) {
      ::kill(xvfb_, SIGTERM);
      ::waitpid(xvfb_, nullptr, 0);
    }
    close();
  }
  fs::path log_of(const std::string& cls) const { return base_ / cls / "events.log"; }
  std::string window_log(const std::string& cls) const {
    std::error_code ec;
    if (!fs::exists(log_of(cls), ec)) return "";
    return testkit::read_file(log_of(cls));
  }
  // The program in line mode on the private display.
  void start_on_display() {
    testkit::write_file(
        home() / "v",
        "cd " + shell_quote(project().string()) + " && PATH=" +
            shell_quote((home() / "bin").string()) + ":\"$PATH\" DISPLAY=" + display_ +
            " ANTHROPIC_API_KEY=k ANTHROPIC_BASE_URL=" + shell_quote(peer_.url("")) + " exec " +
            shell_quote((fs::path(QETA_BINARY_DIR) / "vesk").string()) + " --json -p anthropic -m m\n");
    const std::size_t before = count("permissions on");
    submit("sh ~/v; echo STATUS=$?");
    ASSERT_TRUE(more("permissions on", before)) << all();
  }

  std::string display_;
  pid_t xvfb_ = -1;
  std::vector<pid_t> children_;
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
      return testkit::Reply::sse(testkit::anthropic_sse::tool_round(
          "tu" + std::to_string(step), name, input, "m"));
    };
    const std::string id = t->ids.empty() ? "" : t->ids.back();
    switch (step) {
      case 0: return call("computer.get_app_state", {{"app", "cuwin"}, {"mode", "vision"}});
      case 1: {
        const json snap = json::parse(t->results[0].first, nullptr, false);
        return call("read", {{"path", snap.value("screenshot", "")}});
      }
      case 2: return call("computer.click", {{"snapshot_id", id}, {"x", 40}, {"y", 50}});
      case 3: return call("computer.get_app_state", json::object());
      case 4: return call("computer.press_key", {{"snapshot_id", id}, {"key", "Return"}});
      case 5: return call("computer.get_app_state", json::object());
      case 6: return call("computer.type_text", {{"snapshot_id", id}, {"text", "hi"}});
      case 7: return call("computer.type_text", {{"snapshot_id", id}, {"text", "again"}});
      default:
        return testkit::Reply::sse(testkit::anthropic_sse::text_round("CU-TURN-DONE", "m"));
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
  EXPECT_TRUE(snap["pid"].is_number_unsigned()) << snap.dump();
  EXPECT_EQ(snap["windows"], (json{"cuwin window", "second title"})) << snap.dump();
  EXPECT_EQ(snap["note"], "Action tools require this snapshot_id and then force a fresh get_app_state.");
  EXPECT_TRUE(fs::exists(snap.value("screenshot", ""))) << snap.dump();
  EXPECT_FALSE(t->results[1].second) << t->results[1].first;  // the file tool read the PNG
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
  const std::string events = window_log("cuwin");
  EXPECT_NE(events.find("click 40 50"), std::string::npos) << events;
  EXPECT_NE(events.find("key Return"), std::string::npos) << events;
  EXPECT_NE(events.find("key h\nkey i"), std::string::npos) << events;
  EXPECT_EQ(window_log("cuother").find("click"), std::string::npos);

  ASSERT_TRUE(command("/computer state", "paused_reason = \"needs_get_app_state\"")) << all();
  EXPECT_TRUE(shows("target_bundle_id = \"Cuwin\"")) << all();
  EXPECT_TRUE(shows("\"click\",")) << all();
  ASSERT_TRUE(command("/computer approve click", "Approved computer action kind: click")) << all();
  ASSERT_TRUE(command("/computer approve click", "Approved computer action kind: click")) << all();
  ASSERT_TRUE(command("/computer stop", "Computer Use disabled.")) << all();
  quit();
}

}  // namespace
}  // namespace vesk::tool::computer
