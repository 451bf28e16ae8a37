// The "osascript" backend against a real X server: Xvfb with two logging Tk applications,
// "alphalog" (two windows, one with a blank title) and "betalog".
#include <gtest/gtest.h>

#include <fstream>

#include "testkit/scoped_env.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "testkit/xdesktop.h"
#include "vesk/computer/backend.h"
#include "vesk/computer/desktop.h"

namespace vesk::computer {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Gives each test its own home, X server and pair of applications, so event counts start from zero
// and no focus or stacking carries over from another test.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing program skips the test rather than failing it. The checks look at fixed paths and
    // not at PATH.
    for (const char* p : {"/usr/bin/xdotool", "/usr/bin/xwininfo", "/usr/bin/xprop",
                          "/usr/bin/import", "/usr/bin/python3"}) {
      if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed";
    }
    if (testkit::run_shell("/usr/bin/python3 -c 'import tkinter'") != "")
      GTEST_SKIP() << "python3-tk is not installed";
    ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
    // The backend is not told which display to use, so the programs it starts find this server
    // through the environment.
    display_.emplace("DISPLAY", xvfb_.display().c_str());
    // The first title has a '|' and a trailing blank and the second is only blanks, which
    // exercises splitting, trimming and the dropping of empty parts.
    alpha_.emplace(xvfb_.display(), "alphalog",
                   std::vector<std::string>{"Alpha main | second ", "   "}, home_.path() / "logs",
                   40, 40);
    beta_.emplace(xvfb_.display(), "betalog", std::vector<std::string>{"Beta"},
                  home_.path() / "logs", 500, 40);
    ASSERT_TRUE(alpha_->wait_ready());
    ASSERT_TRUE(beta_->wait_ready());
  }

  // Runs one action and waits until the application logged `events` events in all.
  Json act(const std::string& action, const std::string& app, const Json& input) {
    // A failed action is recorded without ending the test, and the caller gets a null JSON value.
    auto r = backend_->act(action, app, input);
    EXPECT_TRUE(r) << action << ": " << r.error();
    return r ? *r : Json();
  }
  // `events` is the total since the application started, not the number added by the last action.
  // The wait ends once the total is reached, and the second comparison then fails if more events
  // than expected are already logged. Actions return without waiting for the application, so tests
  // call this before they read the log.
  static bool settle(const testkit::LogWindow& w, std::size_t events) {
    return testkit::eventually([&] { return w.events().size() >= events; }, 10s) &&
           w.events().size() == events;
  }

  // The order matters: members are destroyed from last to first, so the applications go before the
  // server they are connected to, and the home directory with their logs goes last.
  testkit::TempHome home_;
  testkit::Xvfb xvfb_;
  std::optional<testkit::ScopedEnv> display_;
  std::optional<testkit::LogWindow> alpha_, beta_;
  std::unique_ptr<backend::ComputerBackend> backend_ = backend::make_osascript_backend();
};

TEST_F(Desktop, CaptureReadsTheApplicationAndWritesAScreenshot) {
  // The upper-case name must still find the window. The result then carries the window's own
  // class, "Alphalog", while the file name keeps the caller's spelling.
  auto som = backend_->capture("ALPHALOG", "som");
  ASSERT_TRUE(som) << som.error();
  const std::string shot = (*som)["screenshot"].get<std::string>();
  const auto dir = home_.path() / ".vesk" / "computer-screenshots";
  EXPECT_EQ(std::filesystem::path(shot).parent_path(), dir);
  const std::string file = std::filesystem::path(shot).filename().string();
  EXPECT_TRUE(file.starts_with("ALPHALOG-") && file.ends_with(".png")) << file;
  std::ifstream in(shot, std::ios::binary);
  // The string has its full length beforehand because read() writes into existing storage. If the
  // file cannot be read, the zero bytes stay and the comparison with the PNG signature fails.
  std::string magic(8, '\0');
  in.read(magic.data(), 8);
  EXPECT_EQ(magic, "\x89PNG\r\n\x1a\n");
  // The whole object is compared, so an added or lost field fails too. "Alpha main | second "
  // gives two entries in "windows" and the blank title gives none.
  EXPECT_EQ(*som,
            (Json{{"backend", "osascript"},
                  {"mode", "som"},
                  {"pid", alpha_->pid()},
                  {"bundle_id", "Alphalog"},
                  {"frontmost", false},
                  {"windows", {"Alpha main", "second"}},
                  {"elements", Json::array()},
                  {"screenshot", shot},
                  {"note", "osascript backend: click needs x/y pixels (no element indices)."}}));

  // By class, any ASCII case; mode "ax" takes no screenshot.
  auto ax = backend_->capture("Betalog", "ax");
  ASSERT_TRUE(ax) << ax.error();
  EXPECT_EQ((*ax)["screenshot"], nullptr);
  EXPECT_EQ((*ax)["pid"], beta_->pid());
  EXPECT_EQ((*ax)["windows"], Json({"Beta"}));
  // The one file is from the "som" capture above, so "ax" added none.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

  // The name is compared whole, never as a pattern.
  for (const std::string name : {"alpha", "alphalog2", "alpha.*", "*log", "Alpha main", ""}) {
    EXPECT_EQ(backend_->capture(name, "ax"), std::unexpected("process not found: " + name));
  }
  EXPECT_EQ(osascript::bundle_id("alphaLOG"), "Alphalog");
  EXPECT_EQ(osascript::bundle_id("nosuch"),
            std::unexpected(std::string("process not found: nosuch")));
}

TEST_F(Desktop, ListingAndFocus) {
  // The listing follows xwininfo's order, which changes when a window is raised. Sorting by name
  // fixes Alphalog at index 0 and Betalog at index 1.
  auto sorted = [](Json apps) {
    std::sort(apps.begin(), apps.end(),
              [](const Json& a, const Json& b) { return a["name"] < b["name"]; });
    return apps;
  };
  auto before = backend_->list_apps();
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(sorted(*before), Json::parse(R"([{"frontmost": false, "name": "Alphalog", "pid": )" +
                                         std::to_string(alpha_->pid()) +
                                         R"(}, {"frontmost": false, "name": "Betalog", "pid": )" +
                                         std::to_string(beta_->pid()) + "}]"));
  // An action raises and focuses the application it addresses.
  act("press_key", "betalog", {{"key", "escape"}});
  // Once the key has arrived, the focus change that preceded it in the same xdotool run has taken
  // effect, so the next listing can be relied on to show it.
  ASSERT_TRUE(settle(*beta_, 1));
  auto after = backend_->list_apps();
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(sorted(*after)[0]["frontmost"], false);
  EXPECT_EQ(sorted(*after)[1]["frontmost"], true);
  auto state = inspect::inspect_app("betalog");
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE(state->frontmost);
  EXPECT_FALSE(inspect::inspect_app("alphalog")->frontmost);
}

TEST_F(Desktop, ClickGoesToTheScreenPosition) {
  // Neither "anything" nor "" names a running application, so these clicks succeed only because a
  // click looks up no window.
  EXPECT_EQ(act("click", "anything", {{"x", 60}, {"y", 75}}), (Json{{"backend", "osascript"}}));
  EXPECT_EQ(act("click", "", {{"x", 560}, {"y", 100}}), (Json{{"backend", "osascript"}}));
  ASSERT_TRUE(settle(*alpha_, 1));
  ASSERT_TRUE(settle(*beta_, 1));
  // The logged position equals the one sent, so both are screen coordinates and not relative to
  // the window.
  EXPECT_EQ(alpha_->events()[0], (Json{{"event", "click"}, {"x", 60}, {"y", 75}, {"button", 1}}));
  EXPECT_EQ(beta_->events()[0], (Json{{"event", "click"}, {"x", 560}, {"y", 100}, {"button", 1}}));
}

TEST_F(Desktop, KeysScrollingAndTyping) {
  struct Case {
    std::string action;
    Json input;
    std::vector<std::string> keys;  // what the window logs
  };
  // The scroll rows pin the fallbacks: a direction other than "up" goes down, 50 is cut to 20, 0
  // sends nothing, and a negative or fractional amount means 3. Typed punctuation is logged by its
  // keysym name, such as "plus" or "minus".
  const std::vector<Case> cases = {
      {"press_key", {{"key", "up"}}, {"Up"}},
      {"press_key", {{"key", "Down"}}, {"Down"}},
      {"press_key", {{"key", "LEFT"}}, {"Left"}},
      {"press_key", {{"key", "right"}}, {"Right"}},
      {"press_key", {{"key", "tab"}}, {"Tab"}},
      {"press_key", {{"key", "ENTER"}}, {"Return"}},
      {"press_key", {{"key", "return"}}, {"Return"}},
      {"press_key", {{"key", "esc"}}, {"Escape"}},
      {"press_key", {{"key", "Escape"}}, {"Escape"}},
      {"press_key", {{"key", "delete"}}, {"BackSpace"}},
      {"press_key", {{"key", "backspace"}}, {"BackSpace"}},
      // Not in the table: typed as text, unchanged.
      {"press_key", {{"key", "Home"}}, {"H", "o", "m", "e"}},
      {"press_key", {{"key", "cmd+c"}}, {"c", "m", "d", "plus", "c"}},
      {"scroll", {{"direction", "up"}, {"amount", 2}}, {"Up", "Up"}},
      {"scroll", {{"direction", "left"}, {"amount", 1}}, {"Down"}},
      {"scroll", {{"amount", 50}}, std::vector<std::string>(20, "Down")},
      {"scroll", {{"direction", "up"}, {"amount", 0}}, {}},
      {"scroll", {{"amount", -1}}, {"Down", "Down", "Down"}},
      {"scroll", {{"amount", 2.5}}, {"Down", "Down", "Down"}},
      {"type_text", {{"text", "a-b"}}, {"a", "minus", "b"}},
      {"set_value", {{"text", "x"}}, {"ctrl+a", "x"}},
      {"set_value", {{"text", ""}}, {"ctrl+a"}},
      {"select_text", Json::object(), {"ctrl+a"}},
      {"select_text", {{"mode", "all"}}, {"ctrl+a"}},
  };
  // Running total of expected events, markers included: after the first case it is 2, for Up and
  // Escape.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    act(c.action, "AlphaLog", c.input);
    seen += c.keys.size();
    // A marker key after each case shows that the case's keys have all arrived.
    act("press_key", "alphalog", {{"key", "escape"}});
    ++seen;
    ASSERT_TRUE(settle(*alpha_, seen)) << c.action << " " << c.input.dump();
    auto keys = alpha_->keys();
    // The last entry is the marker, and the case's own keys stand just before it. With two
    // expected keys the range runs from end - 3 to end - 1; with none it is empty.
    std::vector<std::string> got(keys.end() - static_cast<long>(c.keys.size() + 1), keys.end() - 1);
    EXPECT_EQ(got, c.keys) << c.action << " " << c.input.dump();
  }
  // With both windows open throughout, this shows that no key went to the other application.
  EXPECT_TRUE(beta_->events().empty());
}

TEST_F(Desktop, TextIsTypedAsGiven) {
  // The text has characters that a shell or an option parser would treat specially: quotes, "|",
  // "$HOME" and a "--" of its own. The two-byte letter and the final newline must come through as
  // well.
  const std::string text = "Hello, w\xc3\xb6rld | \"quoted\" -- $HOME\n";
  act("type_text", "betalog", {{"text", text}});
  EXPECT_TRUE(testkit::eventually([&] { return beta_->typed() == text; }, 10s)) << beta_->typed();
}

TEST_F(Desktop, RefusalsTouchNothing) {
  struct Case {
    std::string action;
    std::string app;
    Json input;
    std::string message;
  };
  // The messages also fix the order of the checks: x is read before y, so a click with both wrong
  // reports x. The value 18446744073709551615 is an integer but does not fit a signed 64-bit
  // number, so it counts as missing. The last rows have valid input and fail only at the window
  // lookup.
  const Case cases[] = {
      {"drag", "alphalog", Json::object(),
       "drag needs the native AX/CGEvent backend or backend = \"cua-driver\""},
      {"perform_secondary_action", "alphalog", Json::object(),
       "perform_secondary_action needs the native AX/CGEvent backend or backend = \"cua-driver\""},
      {"CLICK", "alphalog", {{"x", 1}, {"y", 1}}, "unknown computer action: CLICK"},
      {"computer.click",
       "alphalog",
       {{"x", 1}, {"y", 1}},
       "unknown computer action: computer.click"},
      {"click", "alphalog", {{"x", 1.5}, {"y", 1}}, "missing x"},
      {"click", "alphalog", {{"y", 1}}, "missing x"},
      {"click", "alphalog", {{"x", "1"}, {"y", "z"}}, "missing x"},
      {"click", "alphalog", {{"x", 1}, {"y", 18446744073709551615u}}, "missing y"},
      {"type_text", "alphalog", {{"text", 5}}, "missing text"},
      {"set_value", "alphalog", Json::object(), "missing text"},
      {"press_key", "alphalog", {{"keys", "a"}}, "missing key"},
      {"select_text",
       "alphalog",
       {{"mode", "word"}},
       "only mode=all is implemented without the native AXTextMarker backend"},
      {"press_key", "gammalog", {{"key", "a"}}, "process not found: gammalog"},
      {"scroll", "alpha", Json::object(), "process not found: alpha"},
      {"type_text", "Alpha main", {{"text", "a"}}, "process not found: Alpha main"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backend_->act(c.action, c.app, c.input), std::unexpected(c.message)) << c.action;
  }
  // A marker shows that anything sent would have arrived by now.
  act("press_key", "alphalog", {{"key", "escape"}});
  // The count must be exactly 1, the marker itself, so a single event from a refused action would
  // fail here.
  ASSERT_TRUE(settle(*alpha_, 1));
  EXPECT_TRUE(beta_->events().empty());
}

TEST_F(Desktop, NoDisplayNoListing) {
  // The X server is still running, so the refusal comes from the unset variable alone.
  testkit::ScopedEnv display("DISPLAY", nullptr);
  EXPECT_EQ(backend_->list_apps(), std::unexpected(std::string("no desktop: DISPLAY is not set")));
  EXPECT_EQ(desktop::desktop_available(),
            std::unexpected(std::string("no desktop: DISPLAY is not set")));
}

}  // namespace
}  // namespace vesk::computer
