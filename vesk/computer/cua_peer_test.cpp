// The cua-driver backend against a stand-in driver (tests/ref/cua_driver_standin.mjs) built on
// the MCP SDK's server classes: it answers from fixtures, writes every start and call to a log,
// and can be told to fail, die, stall or print no JSON.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "testkit/scoped_env.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/computer/b64.h"
#include "vesk/computer/config.h"
#include "vesk/computer/cua.h"
#include "vesk/util/rt/process.h"

namespace vesk::computer::backend::cua {
namespace {

using namespace std::chrono_literals;

std::string standin() {
  return (testkit::source_dir() / "tests/ref/cua_driver_standin.mjs").string();
}

// Whether `pid` still runs (a zombie has ended).
bool alive(int pid) {
  const std::string stat = testkit::read_proc("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return false;
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.size() <= close + 2 || stat[close + 2] != 'Z';
}

class CuaPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(ctl());
    // The client is kept in process-wide state, so without this a test could talk to the driver of
    // the one before it.
    state::reset_for_tests();
  }
  void TearDown() override {
    state::reset_for_tests();
    // The bound is process-wide too. The stall test lowers it to 3 seconds, which must not reach
    // later tests.
    set_request_bound(30s);
  }

  std::filesystem::path ctl() const { return home_.path() / "ctl"; }
  std::filesystem::path shots() const { return home_.path() / ".vesk" / "computer-screenshots"; }
  void set(const std::string& name, const std::string& value) {
    testkit::write_file(ctl() / name, value);
  }
  void clear(const std::string& name) { std::filesystem::remove(ctl() / name); }

  // The file is read afresh on each call, so counts taken before and after an action can be
  // compared. A log that was removed reads as an empty list.
  std::vector<Json> log() const {
    std::vector<Json> out;
    std::ifstream in(home_.path() / "driver.log");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }
  // The entries differ in their members, so the key is tested first; reading a missing key of a
  // const object is undefined.
  std::vector<Json> entries(const char* key, const char* value) const {
    std::vector<Json> out;
    for (const Json& e : log())
      if (e.contains(key) && e[key] == value) out.push_back(e);
    return out;
  }
  std::vector<Json> starts() const { return entries("event", "start"); }
  // Calls other than the session start of every driver start.
  std::vector<Json> calls() const {
    // A driver start always sends start_session, so leaving it out keeps the counts independent of
    // how many drivers ran.
    std::vector<Json> out;
    for (const Json& e : log())
      if (e.contains("tool") && e["tool"] != "start_session") out.push_back(e);
    return out;
  }
  // The lock lasts only for this expression, and the text is copied out of it.
  std::string session() const { return (*state::cell().lock())->session; }
  // A call's arguments without the session member.
  static Json bare(Json args) {
    // The argument is taken by value, so the logged entry it came from keeps its session.
    args.erase("session");
    return args;
  }

  // The order matters: the environment entries below are built from this path.
  testkit::TempHome home_;
  testkit::ScopedEnv log_env_{"CUA_STANDIN_LOG", (home_.path() / "driver.log").string().c_str()};
  testkit::ScopedEnv ctl_env_{"CUA_STANDIN_CTL", ctl().string().c_str()};
  // This and the next entry keep values from the outer environment away from the driver, where
  // they would change what the telemetry and token tests see.
  testkit::ScopedEnv telemetry_env_{"CUA_DRIVER_RS_TELEMETRY_ENABLED", nullptr};
  testkit::ScopedEnv tokens_env_{"CUA_STANDIN_NO_TOKENS", nullptr};
  CuaDriverBackend b_{standin(), false};
};

// Runs the same listing with the switch off and on and reads from the start entry what the driver
// found in its environment: "0" when off, nothing when on.
TEST_F(CuaPeer, TelemetrySwitchReachesOnlyTheProtocolDriver) {
  for (const bool telemetry : {false, true}) {
    // The flag is used only when a driver is started. Without the reset the second round would
    // reuse the first driver and prove nothing.
    state::reset_for_tests();
    // Removing the log lets each round expect exactly one start.
    std::filesystem::remove(home_.path() / "driver.log");
    auto apps = list_apps(CuaDriverBackend{standin(), telemetry});
    ASSERT_TRUE(apps) << apps.error();
    EXPECT_EQ((*apps)["apps"], "LogPad\nCalculator");
    EXPECT_EQ((*apps)["structured"]["apps"][0]["name"], "LogPad");
    ASSERT_EQ(starts().size(), 1u);
    EXPECT_EQ(starts()[0]["argv"], Json::array({"mcp"}));
    EXPECT_EQ(starts()[0]["telemetry"], telemetry ? Json(nullptr) : Json("0")) << telemetry;
  }
  // The command line runs with the program's environment as it is.
  set("mcp.fail", "list_apps once");
  // The backend used here has telemetry off, yet the command-line run sees no variable, because
  // only the protocol start sets it.
  ASSERT_TRUE(list_apps(b_));
  const auto cli = entries("mode", "cli");
  ASSERT_EQ(cli.size(), 1u);
  EXPECT_TRUE(cli[0]["telemetry"].is_null());
}

// Two calls share one driver, so there is one start_session, and it carries the same session that
// is added to the first call. The second call keeps the session it was given.
TEST_F(CuaPeer, SessionMemberIsAddedUnlessGiven) {
  ASSERT_TRUE(call::call_tool(b_, "scroll", Json{{"pid", 1}}));
  ASSERT_TRUE(call::call_tool(b_, "scroll", Json{{"pid", 2}, {"session", "mine"}}));
  const auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0]["args"]["session"], session());
  EXPECT_EQ(c[1]["args"]["session"], "mine");
  const auto s = entries("tool", "start_session");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["args"], Json({{"session", session()}}));
}

TEST_F(CuaPeer, TokenScanAndTokensOnClickAndSetValue) {
  ASSERT_TRUE(capture::capture(b_, "LogPad", "som"));
  {
    // The block ends the lock before the actions below, which take the same lock for their own
    // calls.
    auto st = state::cell().lock();
    EXPECT_EQ((*st)->token_tools, (std::set<std::string>{"click", "set_value"}));
    EXPECT_EQ((*st)->element_tokens,
              (std::map<std::int64_t, std::string>{{1, "tok-1"}, {2, "tok-2"}}));
  }
  ASSERT_TRUE(act::act(b_, "click", Json{{"element", 1}}));
  ASSERT_TRUE(act::act(b_, "set_value", Json{{"element", 2}, {"text", "hi"}}));
  // This action is sent as a right click. Element 3 has no token, so only its index goes out.
  ASSERT_TRUE(act::act(b_, "perform_secondary_action", Json{{"element", 3}}));
  ASSERT_TRUE(act::act(b_, "click", Json{{"x", 5}, {"y", 6}}));
  // A vision capture leaves the tokens of the latest element capture in place.
  ASSERT_TRUE(capture::capture(b_, "LogPad", "vision"));
  ASSERT_TRUE(act::act(b_, "click", Json{{"element", 1}}));
  auto c = calls();
  // The first capture makes 2 calls, the four actions 4, the vision capture 2 and the last click
  // 1, which is 9. The actions sit at indexes 2 to 5 and the last click at 8.
  ASSERT_EQ(c.size(), 9u);
  EXPECT_EQ(bare(c[2]["args"]), Json::parse(R"({"button": "left", "element_index": 1,
      "element_token": "tok-1", "pid": 300, "window_id": 30})"));
  EXPECT_EQ(bare(c[3]["args"]), Json::parse(R"({"element_index": 2, "element_token": "tok-2",
      "pid": 300, "value": "hi", "window_id": 30})"));
  EXPECT_EQ(bare(c[4]["args"]),
            Json::parse(R"({"button": "right", "element_index": 3, "pid": 300, "window_id": 30})"));
  // A click by position carries neither a window id nor a token.
  EXPECT_EQ(bare(c[5]["args"]), Json::parse(R"({"button": "left", "pid": 300, "x": 5, "y": 6})"));
  EXPECT_EQ(c[8]["args"]["element_token"], "tok-1");

  // A driver whose schemas never mention tokens gets none.
  state::reset_for_tests();
  // The variable is set after the reset and before the next call, which starts the driver that has
  // to see it.
  testkit::ScopedEnv no_tokens("CUA_STANDIN_NO_TOKENS", "1");
  ASSERT_TRUE(capture::capture(b_, "LogPad", "ax"));
  EXPECT_TRUE((*state::cell().lock())->token_tools.empty());
  // Tokens are still collected from the elements; it is the empty tool set that keeps them out of
  // the click.
  EXPECT_FALSE((*state::cell().lock())->element_tokens.empty());
  ASSERT_TRUE(act::act(b_, "click", Json{{"element", 1}}));
  EXPECT_FALSE(calls().back()["args"].contains("element_token"));
}

TEST_F(CuaPeer, WindowChoice) {
  struct Case {
    const char* windows;
    std::string app;
    std::optional<std::int64_t> window_id;
    std::string error;
  };
  const char* z =
      R"([{"window_id": 3, "pid": 1, "app_name": "Alpha", "z_index": 3, "off_screen": %A},
      {"window_id": 9, "pid": 1, "app_name": "Alpha", "off_screen": %B},
      {"window_id": 1, "pid": 1, "app_name": "Alpha", "z_index": 1, "off_screen": %C}])";
  // Fills in the off_screen values: the first is for window 3 with z 3, the second for window 9
  // without a z, the third for window 1 with z 1. Sorted by z, the order is 1, 3, 9.
  const auto zs = [&](const char* a, const char* b, const char* c) {
    std::string s = z;
    s.replace(s.find("%A"), 2, a);
    s.replace(s.find("%B"), 2, b);
    s.replace(s.find("%C"), 2, c);
    return s;
  };
  const std::string off_abc = zs("true", "true", "true");
  // With window 1 off screen the choice moves on to 3.
  const std::string off_c = zs("false", "false", "true");
  // With 1 and 3 off screen only 9 is left, although it sorts last.
  const std::string off_ac = zs("true", "false", "true");
  const std::string on_all = zs("false", "false", "false");
  // The first window has no application name. It wins when no name is asked for, having the lowest
  // z, but can never match a name.
  const char* names = R"([{"window_id": 1, "pid": 1, "z_index": 0},
      {"window_id": 2, "pid": 2, "app_name": "Calculator", "title": "calc", "z_index": 1},
      {"window_id": 3, "pid": 3, "app_name": "\u00c9DITEUR", "z_index": 2}])";
  const std::string nomatch =
      "no on-screen window matched app \"Nope\"; call computer.list_apps (macOS reports "
      "localized names)";
  // The rows with an empty name test the order, those with a name test matching inside a word and
  // on letters beyond ASCII. The last ones test ids: 1.5 is no integer, 9223372036854775808 is one
  // more than a signed 64-bit value can hold, and "1" is text. All three are refused, not
  // converted. The c_str() pointers rely on the strings above staying alive.
  const Case cases[] = {
      {on_all.c_str(), "", 1, ""},
      {off_c.c_str(), "", 3, ""},
      {off_ac.c_str(), "", 9, ""},
      {off_abc.c_str(), "", 1, ""},
      {names, "", 1, ""},
      {names, "CALC", 2, ""},
      {names, "lcul", 2, ""},
      {names, "\u00e9dit", 3, ""},
      {names, "Nope", std::nullopt, nomatch},
      {"[]", "", std::nullopt, "cua-driver list_windows returned no windows"},
      {R"([{"window_id": 1, "pid": 1.5}])", "", std::nullopt, "window missing pid"},
      {R"([{"window_id": 1, "pid": 9223372036854775808}])", "", std::nullopt, "window missing pid"},
      {R"([{"window_id": "1", "pid": 4}])", "", std::nullopt, "window missing window_id"},
  };
  for (const Case& c : cases) {
    set("windows", c.windows);
    auto w = windows::pick(b_, c.app);
    if (c.window_id) {
      ASSERT_TRUE(w) << c.windows << " " << c.app << ": " << w.error();
      EXPECT_EQ(w->window_id, *c.window_id) << c.windows << " " << c.app;
      // A successful pick also has to leave its window as the active one.
      EXPECT_EQ((*state::cell().lock())->active_window_id, *c.window_id);
    } else {
      ASSERT_FALSE(w) << c.windows;
      EXPECT_EQ(w.error(), c.error);
    }
  }
  // The last row failed after its listing, so the newest logged call is still list_windows.
  EXPECT_EQ(bare(calls().back()["args"]), Json({{"on_screen_only", true}}));
  set("windows", names);
  auto w = windows::pick(b_, "calc");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->app, "Calculator");
  EXPECT_EQ(w->title, "calc");
  EXPECT_EQ(w->pid, 2);
  // The window is taken as the active one before the capture itself fails.
  set("mcp.error", "get_window_state");
  // The name matches and both ids are valid, so it is the second call of the capture, not the
  // pick, that fails.
  auto failed = capture::capture(b_, "Calculator", "som");
  ASSERT_FALSE(failed);
  // The inner quotes are there because the text is printed as a JSON value.
  EXPECT_EQ(failed.error(), "cua-driver capture failed: \"get_window_state failed\"");
  EXPECT_EQ((*state::cell().lock())->active_pid, 2);
}

// Checks the full reply of each mode, the files written, and then the two steps taken when a
// picture is missing.
TEST_F(CuaPeer, ThreeCaptureModes) {
  // Index 2 occurs twice and index 3 has no token. Neither matters to the reply, which must hand
  // back all four entries unchanged.
  const Json elements = Json::parse(R"([
      {"index": 1, "role": "button", "label": "OK", "element_token": "tok-1"},
      {"index": 2, "role": "field", "label": "Name", "element_token": "tok-2a"},
      {"index": 2, "role": "field", "label": "Name", "element_token": "tok-2"},
      {"index": 3, "role": "text", "label": "no token"}])");
  const auto png_bytes = b64::decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
      "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
  ASSERT_TRUE(png_bytes);
  const std::string png(png_bytes->begin(), png_bytes->end());
  // The name is asked for in lower case, while the reply carries the driver's own spelling.
  auto ax = capture::capture(b_, "logpad", "ax");
  ASSERT_TRUE(ax) << ax.error();
  EXPECT_EQ(*ax, (Json{{"app", "LogPad"},
                       {"backend", "cua-driver"},
                       {"elements", elements},
                       {"mode", "ax"},
                       {"note", "Prefer click by element index over pixels (som contract)."},
                       {"pid", 300},
                       {"screenshot", nullptr},
                       {"tree", "- window 30 of pid 300\n- [1] button OK"},
                       {"window_id", 30},
                       {"window_title", "notes"}}));
  // This mode must not even create the folder, so the check has to come before the first capture
  // that saves a picture.
  EXPECT_FALSE(std::filesystem::exists(shots()));

  auto som = capture::capture(b_, "LogPad", "som");
  ASSERT_TRUE(som) << som.error();
  const std::filesystem::path som_file = (*som)["screenshot"].get<std::string>();
  EXPECT_EQ(som_file.parent_path(), shots());
  EXPECT_TRUE(som_file.filename().string().starts_with("cua-LogPad-")) << som_file;
  EXPECT_EQ(som_file.extension(), ".png");
  // The saved file has to match the decoded image byte for byte.
  EXPECT_EQ(testkit::read_file(som_file), png);
  EXPECT_EQ((*som)["elements"], elements);

  (*state::cell().lock())->element_tokens = {{9, "kept"}};
  // The token map was just replaced by a marker entry, so any ingest during this capture would
  // show.
  auto vision = capture::capture(b_, "LogPad", "vision");
  ASSERT_TRUE(vision) << vision.error();
  const std::filesystem::path jpg = (*vision)["screenshot"].get<std::string>();
  EXPECT_EQ(jpg.extension(), ".jpg");
  // The length is given because the fifth byte is zero; without it the string would end after four
  // bytes.
  EXPECT_EQ(testkit::read_file(jpg), std::string("\xff\xd8\xff\xe0\x00\x10JFIF\xff\xd9", 12));
  EXPECT_EQ((*vision)["elements"], Json::array());
  EXPECT_TRUE((*vision)["tree"].is_null());
  EXPECT_EQ(bare(calls().back()["args"]),
            Json::parse(R"({"format": "jpeg", "quality": 85, "window_id": 30})"));
  EXPECT_EQ((*state::cell().lock())->element_tokens,
            (std::map<std::int64_t, std::string>{{9, "kept"}}));

  // No image from the screenshot tool: the window state serves, its picture is a PNG.
  set("mcp.noimage", "screenshot once");
  auto fallback = capture::capture(b_, "LogPad", "vision");
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(calls().back()["tool"], "get_window_state");
  EXPECT_EQ(std::filesystem::path((*fallback)["screenshot"].get<std::string>()).extension(),
            ".png");
  // The window state does hold elements, but the reply follows the mode that was asked for.
  EXPECT_EQ((*fallback)["elements"], Json::array());

  // No image at all: the driver's own file path stands in.
  set("mcp.noimage", "get_window_state once");
  // No such file exists, which shows that the driver's path is passed on unchecked.
  auto driver_path = capture::capture(b_, "LogPad", "som");
  ASSERT_TRUE(driver_path);
  EXPECT_EQ((*driver_path)["screenshot"], "/driver/shots/w.png");
}

// Each row gives an action with its input and the tool call that must reach the driver, or the
// refusal text. The calls are read from the log, so the table covers the whole way from act to the
// driver.
TEST_F(CuaPeer, ActionMappingTable) {
  struct Case {
    const char* action;
    const char* input;
    const char* tool;  // null: the mapping refuses with `args` as its text
    const char* args;
  };
  // An element wins over x and y, and a number of the wrong type counts as missing. Scroll amounts
  // are held to 1 to 50, so 0 gives 1 and 500 gives 50, while -2 and 2.5 are not accepted as
  // amounts and give the default 3. Keys are split at "+", trimmed and lowered; "cmd+" keeps an
  // empty last key.
  const Case cases[] = {
      {"click", R"({"element": 7, "x": 1, "y": 2})", "click",
       R"({"button": "left", "element_index": 7, "pid": 300, "window_id": 30})"},
      {"click", R"({"x": 10, "y": 20})", "click",
       R"({"button": "left", "pid": 300, "x": 10, "y": 20})"},
      {"click", R"({"x": 10})", nullptr, "click requires element or x/y"},
      {"click", R"({"element": 1.5, "x": 10, "y": "20"})", nullptr,
       "click requires element or x/y"},
      {"perform_secondary_action", R"({"x": 1, "y": 2})", "click",
       R"({"button": "right", "pid": 300, "x": 1, "y": 2})"},
      {"scroll", R"({})", "scroll", R"({"amount": 3, "direction": "down", "pid": 300})"},
      {"scroll", R"({"amount": 0, "direction": "sideways"})", "scroll",
       R"({"amount": 1, "direction": "sideways", "pid": 300})"},
      {"scroll", R"({"amount": 500, "direction": "up"})", "scroll",
       R"({"amount": 50, "direction": "up", "pid": 300})"},
      {"scroll", R"({"amount": -2})", "scroll",
       R"({"amount": 3, "direction": "down", "pid": 300})"},
      {"scroll", R"({"amount": 2.5, "direction": 4})", "scroll",
       R"({"amount": 3, "direction": "down", "pid": 300})"},
      {"drag", R"({"from_x": 1, "from_y": 2, "to_x": 3, "to_y": 4})", "drag",
       R"({"from_x": 1, "from_y": 2, "pid": 300, "to_x": 3, "to_y": 4})"},
      {"drag", R"({"from_x": 1, "from_y": 2, "to_x": 3})", nullptr, "missing to_y"},
      {"drag", R"({"from_y": 2, "to_x": 3})", nullptr, "missing from_x"},
      {"type_text", R"({"text": "hello"})", "type_text", R"({"pid": 300, "text": "hello"})"},
      {"type_text", R"({"text": 5})", nullptr, "missing text"},
      {"set_value", R"({"text": "v"})", nullptr,
       "set_value on cua-driver requires `element` (SOM index)"},
      {"set_value", R"({"element": 4})", nullptr, "missing text"},
      {"set_value", R"({"element": 4, "text": "v"})", "set_value",
       R"({"element_index": 4, "pid": 300, "value": "v", "window_id": 30})"},
      {"press_key", R"({"key": "RETURN"})", "press_key", R"({"key": "return", "pid": 300})"},
      {"press_key", R"({"key": "\u00c4"})", "press_key", R"({"key": "\u00e4", "pid": 300})"},
      {"press_key", R"({"key": " Ctrl + Shift\u00a0+T\u3000"})", "hotkey",
       R"({"keys": ["ctrl", "shift", "t"], "pid": 300})"},
      {"press_key", R"({"key": "cmd+"})", "hotkey", R"({"keys": ["cmd", ""], "pid": 300})"},
      {"press_key", R"({"key": ["a"]})", nullptr, "missing key"},
      {"select_text", R"({"text": "x"})", nullptr,
       "select_text needs backend = \"osascript\" (cua-driver has no select tool)"},
      {"wiggle", R"({})", nullptr, "unknown computer action: wiggle"},
  };
  // The capture makes pid 300 and window 30 active, which the rows expect. Its tokens are cleared
  // afterwards, as the click and set_value rows would otherwise carry an element_token.
  ASSERT_TRUE(capture::capture(b_, "LogPad", "ax"));
  (*state::cell().lock())->element_tokens.clear();
  for (const Case& c : cases) {
    // The count before the action shows later that a refusal sent nothing and a success sent
    // exactly one call.
    const std::size_t before = calls().size();
    auto r = act::act(b_, c.action, Json::parse(c.input));
    if (!c.tool) {
      ASSERT_FALSE(r) << c.action << " " << c.input;
      EXPECT_EQ(r.error(), c.args);
      EXPECT_EQ(calls().size(), before) << "nothing is sent: " << c.action << " " << c.input;
      continue;
    }
    ASSERT_TRUE(r) << c.action << " " << c.input << ": " << r.error();
    EXPECT_EQ(*r,
              (Json{{"backend", "cua-driver"}, {"driver_says", std::string(c.tool) + " done"}}));
    const auto after = calls();
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(after.back()["tool"], c.tool) << c.action << " " << c.input;
    EXPECT_EQ(bare(after.back()["args"]), Json::parse(c.args)) << c.action << " " << c.input;
    EXPECT_EQ(after.back()["args"]["session"], session());
  }
  // The window id always comes with the pid from a capture; without one the element forms refuse.
  EXPECT_EQ(act_map::map("click", 1, std::nullopt, Json{{"element", 2}}).error(),
            "no window_id for element click");
  EXPECT_EQ(act_map::map("set_value", 1, std::nullopt, Json{{"element", 2}, {"text", "v"}}).error(),
            "no window_id");

  set("mcp.error", "type_text");
  // Here the request itself succeeds and the tool reports the error, so there is no command-line
  // attempt; act turns the report into a failure.
  EXPECT_EQ(act::act(b_, "type_text", Json{{"text", "x"}}).error(),
            "cua-driver action failed: \"type_text failed\"");
  // The listing hands a driver-side error on as an ordinary result.
  set("mcp.error", "list_apps");
  auto apps = list_apps(b_);
  ASSERT_TRUE(apps);
  EXPECT_EQ((*apps)["apps"], "list_apps failed");
}

// A request that fails once is answered by the command line while the protocol driver lives on.
TEST_F(CuaPeer, FailedRequestIsServedByTheCommandLine) {
  set("mcp.fail", "list_apps once");
  auto apps = list_apps(b_);
  ASSERT_TRUE(apps) << apps.error();
  EXPECT_EQ((*apps)["apps"], "LogPad\nCalculator");
  // This member proves the route: the command-line output is kept whole as the structured part,
  // while a protocol answer has "apps" there.
  EXPECT_EQ((*apps)["structured"]["tree_markdown"], "LogPad\nCalculator");
  auto c = calls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0]["mode"], "mcp");
  EXPECT_EQ(c[1]["mode"], "cli");
  // The session is added before the first request, so the command line receives it too.
  EXPECT_EQ(c[1]["args"], Json({{"session", session()}}));
  // The session stays: the next call goes over the protocol to the same driver.
  ASSERT_TRUE(list_apps(b_));
  EXPECT_EQ(calls().back()["mode"], "mcp");
  // The same pid and a single start show that a refusal alone does not cost the driver its place.
  EXPECT_EQ(calls().back()["pid"], c[0]["pid"]);
  EXPECT_EQ(starts().size(), 1u);

  // The command line's window state names a file for the driver and brings a picture back.
  set("mcp.fail", "get_window_state once");
  // Only the second call of this capture goes to the command line; the window listing is answered
  // over the protocol.
  auto som = capture::capture(b_, "LogPad", "som");
  ASSERT_TRUE(som) << som.error();
  const Json cli = calls().back();
  EXPECT_EQ(cli["mode"], "cli");
  const std::filesystem::path out_file = cli["args"]["screenshot_out_file"].get<std::string>();
  EXPECT_EQ(out_file.parent_path(), shots());
  // This is the path offered to the driver, which has no application name in it. The picture in
  // the reply is a second file, written from the returned image and named for the application.
  EXPECT_TRUE(out_file.filename().string().starts_with("cua-")) << out_file;
  EXPECT_EQ((*som)["tree"], "- window 30 of pid 300\n- [1] button OK");
  EXPECT_TRUE(std::filesystem::path((*som)["screenshot"].get<std::string>())
                  .filename()
                  .string()
                  .starts_with("cua-LogPad-"));
  // The elements are found because the ingest reads the structured part, which is the command
  // line's whole output.
  EXPECT_EQ((*som)["elements"].size(), 4u);
}

// Covers the last resort, a new driver and one more request, first where it succeeds and then
// where it fails as well.
TEST_F(CuaPeer, RestartAndRetry) {
  // The driver dies in the call and the command line prints no JSON: a new driver answers.
  set("mcp.die", "list_apps once");
  set("cli.nojson", "list_apps");
  auto apps = list_apps(b_);
  ASSERT_TRUE(apps) << apps.error();
  EXPECT_EQ((*apps)["apps"], "LogPad\nCalculator");
  auto s = starts();
  // One start is for the driver that died and one for the driver that answered the retry.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_NE(s[0]["pid"], s[1]["pid"]);
  // All four command-line attempts must be used up first, so this part waits at least 3.5 seconds
  // in pauses.
  EXPECT_EQ(entries("mode", "cli").size(), 4u);
  EXPECT_FALSE(alive(s[0]["pid"].get<int>()));

  // Every request fails: both texts come back.
  std::filesystem::remove(home_.path() / "driver.log");
  set("mcp.fail", "list_apps");
  auto failed = list_apps(b_);
  ASSERT_FALSE(failed);
  // The SDK's error message already carries its own "MCP error {code}: " in front.
  const std::string refused = "MCP error -32603: MCP error -32603: list_apps refused";
  // The error holds the first request's text and the retry's; the command line's own text is not
  // part of it.
  EXPECT_EQ(failed.error(), "cua-driver list_apps: " + refused + "; retry: " + refused);
  s = starts();
  ASSERT_EQ(s.size(), 1u);  // the restart; the first of this call was already running
  EXPECT_EQ(entries("mode", "cli").size(), 4u);
  EXPECT_EQ(entries("mode", "mcp").size(), 3u);  // the request, the retry, and the session start
}

// Uses a short bound to show that a silent driver is given up, ended and replaced, on both routes.
TEST_F(CuaPeer, StalledDriverEndsAtTheBound) {
  // Room for a restarted driver's session start on a loaded machine: the retry must not stall.
  set_request_bound(3s);
  set("mcp.stall", "list_apps once");
  auto apps = list_apps(b_);
  ASSERT_TRUE(apps) << apps.error();
  // The first answer comes from the command line, because the protocol request ran into the bound.
  EXPECT_EQ((*apps)["structured"]["tree_markdown"], "LogPad\nCalculator");
  const int stalled = starts().at(0)["pid"].get<int>();
  // The end of a process takes a moment to show, so it is awaited and not tested just once.
  EXPECT_TRUE(testkit::eventually([&] { return !alive(stalled); }, 5s));
  ASSERT_TRUE(list_apps(b_));
  // The stalled client was dropped although the fallback had answered, so this call had to start a
  // second driver.
  ASSERT_EQ(starts().size(), 2u);
  EXPECT_EQ(calls().back()["mode"], "mcp");
  EXPECT_NE(calls().back()["pid"], stalled);

  // The protocol and every command-line attempt stall.
  std::filesystem::remove(home_.path() / "driver.log");
  set("mcp.stall", "list_apps");
  set("cli.stall", "list_apps");
  // This call takes at least 21.5 seconds: 3 for the first request, four attempts of 3 each, 3.5
  // of pauses, and 3 for the retry.
  auto failed = list_apps(b_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "cua-driver list_apps: MCP server did not answer tools/call within 3s; retry: MCP "
            "server did not answer tools/call within 3s");
  EXPECT_EQ(entries("mode", "cli").size(), 4u);
  // The log names each process that took part: the driver running before, seen through its call
  // entry, the restarted one, and the command-line runs. None may survive.
  for (const Json& e : log()) {
    const int pid = e["pid"].get<int>();
    EXPECT_TRUE(testkit::eventually([&] { return !alive(pid); }, 5s)) << e.dump();
  }
  clear("mcp.stall");
  // The client was dropped after the stalled retry as well, so a new driver is started here and
  // sees the cleared fault.
  ASSERT_TRUE(list_apps(b_));
  EXPECT_EQ(starts().size(), 2u);  // the restart inside the failed call, and a fresh one now
}

// A driver that cannot be started ends the call at once, with the spawn error followed by the
// install hint.
TEST_F(CuaPeer, MissingDriverGivesTheSpawnTextWithTheHint) {
  const std::string hint = ". Install cua-driver: " + config::cua_install_hint();
  const std::string missing = (home_.path() / "no-such-driver").string();
  const CuaDriverBackend b{missing, false};
  auto r = call::call_tool(b, "get_window_state", Json{{"pid", 1}, {"window_id", 2}});
  ASSERT_FALSE(r);
  // The system's own reason follows the colon; it is left open here and only the two ends of the
  // text are compared.
  EXPECT_TRUE(r.error().starts_with("failed to spawn " + missing + ": ")) << r.error();
  EXPECT_TRUE(r.error().ends_with(hint)) << r.error();
  // The command line was never tried: it would have made the screenshot folder for this tool.
  EXPECT_FALSE(std::filesystem::exists(shots()));
  // Capture and listing both hand the text on unchanged, so the hint appears once.
  EXPECT_EQ(capture::capture(b, "LogPad", "som").error(), r.error());
  EXPECT_EQ(list_apps(b).error(), r.error());
  // A command of nothing but blanks counts as empty, and this text also gets the hint.
  for (const char* empty : {"", "  \t"}) {
    EXPECT_EQ(list_apps(CuaDriverBackend{empty, false}).error(),
              "stdio server requires non-empty command" + hint);
  }
}

// Run by NoDriverOutlivesTheProgram in a process of its own.
TEST(CuaPeerChild, StartsADriverAndExits) {
  const char* out = std::getenv("CUA_PEER_CHILD_OUT");
  // In an ordinary run of the whole suite the variable is not set and this test does nothing.
  if (!out) GTEST_SKIP() << "run by NoDriverOutlivesTheProgram";
  state::reset_for_tests();
  // The driver is deliberately left running, with no reset at the end, because the parent test
  // wants to see what the program's exit does to it.
  ASSERT_TRUE(list_apps(CuaDriverBackend{standin(), false}));
  // The log path is inherited from the parent's fixture. The first line is the driver's start
  // entry, which holds its pid.
  std::ifstream in(std::getenv("CUA_STANDIN_LOG"));
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  testkit::write_file(out, std::to_string(Json::parse(line)["pid"].get<int>()));
}

// Runs this test program a second time for the one child test, then checks from outside that the
// driver started there is gone.
TEST_F(CuaPeer, NoDriverOutlivesTheProgram) {
  const auto pid_file = home_.path() / "driver.pid";
  rt::Command cmd;
  // The link leads to the running test binary, so the child is the same program wherever it was
  // built.
  cmd.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
              "--gtest_filter=CuaPeerChild.StartsADriverAndExits"};
  cmd.env.emplace_back("CUA_PEER_CHILD_OUT", pid_file.string());
  // A driver that would outlive its closed input: only the program's own ending stops it.
  cmd.env.emplace_back("CUA_STANDIN_LINGER", "1");
  // This limit is for the entire child program, so that a hang there fails this test and does not
  // block the suite.
  cmd.timeout = 120s;
  auto run = rt::run(cmd);
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_TRUE(run->status.success()) << run->out << run->err;
  // The pid comes through a file because the child's output also holds the test framework's own
  // lines.
  const int pid = std::stoi(testkit::read_file(pid_file));
  // The driver is a process of the child, not of this one, so it can only be watched through its
  // /proc entry.
  EXPECT_TRUE(testkit::eventually([&] { return !alive(pid); }, 5s));
}

}  // namespace
}  // namespace vesk::computer::backend::cua
