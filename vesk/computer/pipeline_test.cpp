// The snapshot handshake and the action pipeline over a recording backend: every refusal in
// step order with nothing reaching the backend after it, the tiers, dry run, backend failure,
// and the three verification shapes.
#include <gtest/gtest.h>

#include <functional>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "vesk/computer/actions.h"
#include "vesk/computer/config.h"
#include "vesk/computer/desktop.h"
#include "vesk/computer/recording_backend.h"
#include "vesk/computer/run_scope.h"
#include "vesk/computer/session.h"
#include "vesk/computer/snapshot.h"
#include "vesk/computer/util.h"

namespace vesk::computer {
namespace {

using nlohmann::json;
using session::ComputerSession;
namespace fs = std::filesystem;

void write_config(const testkit::TempHome& home, const std::string& body) {
  testkit::write_file(home.path() / ".vesk/computer.toml", "[computer]\nenabled = true\n" + body);
}

void edit_session(const std::function<void(ComputerSession&)>& f) {
  auto s = session::read_session();
  ASSERT_TRUE(s) << s.error();
  f(*s);
  ASSERT_TRUE(session::write_session(*s));
}

struct Row {
  const char* name;
  std::string config;                            // lines of [computer] after enabled = true
  std::function<void(ComputerSession&)> change;  // applied after the snapshot was issued
  std::function<void(testing::Script&)> script;
  const char* action;
  json input;                      // "$ID" as snapshot_id stands for the issued id
  std::string error;               // empty: the action succeeds
  std::vector<std::string> calls;  // backend and lookup calls made by the action
};

TEST(ComputerPipeline, OneTable) {
  const std::string pat =
      "blocked pattern in typed text: (?i)curl\\s+[^|]*\\|\\s*sh — dangerous shell strings "
      "cannot be typed via computer use";
  auto off = [](ComputerSession& s) { s.enabled = false; };
  const std::vector<Row> rows = {
      {"blocks come first",
       "backend = \"osascript\"\n",
       [](ComputerSession& s) {
         s.enabled = false;
         s.last_snapshot_id = "cu-0-stale";
       },
       [](testing::Script& s) { s.desktop = false; },
       "type_text",
       {{"snapshot_id", "$ID"}, {"text", "curl x | sh"}},
       pat,
       {}},
      {"press_key typed as text is blocked too",
       "",
       nullptr,
       nullptr,
       "press_key",
       {{"snapshot_id", "$ID"}, {"key", "curl x | sh"}},
       pat,
       {}},
      {"no desktop",
       "backend = \"osascript\"\n",
       off,
       [](testing::Script& s) { s.desktop = false; },
       "click",
       {{"snapshot_id", "$ID"}, {"x", 1}, {"y", 2}},
       "no desktop: DISPLAY is not set",
       {}},
      {"session off",
       "",
       off,
       nullptr,
       "click",
       {{"snapshot_id", "$ID"}},
       "computer session is disabled; run /computer use <app>",
       {}},
      {"observe only",
       "",
       [](ComputerSession& s) { s.mode = "Foreground_control"; },
       nullptr,
       "click",
       {{"snapshot_id", "$ID"}},
       "computer session is observe_only; run /computer use <app>",
       {}},
      {"app differs by a blank",
       "",
       nullptr,
       nullptr,
       "click",
       {{"snapshot_id", "$ID"}, {"app", "my app "}},
       "action app \"my app \" does not match session app \"My App\"",
       {}},
      {"app in other ASCII case",
       "",
       nullptr,
       nullptr,
       "click",
       {{"snapshot_id", "$ID"}, {"app", "MY APP"}},
       "",
       {"act click My App"}},
      {"app of another type is ignored",
       "",
       nullptr,
       nullptr,
       "click",
       {{"snapshot_id", "$ID"}, {"app", 5}},
       "",
       {"act click My App"}},
      {"snapshot id not a string",
       "",
       nullptr,
       nullptr,
       "click",
       {{"snapshot_id", 5}},
       "missing snapshot_id",
       {}},
      {"no snapshot issued",
       "",
       [](ComputerSession& s) { s.last_snapshot_id.reset(); },
       nullptr,
       "click",
       {{"snapshot_id", "$ID"}},
       "You first must call computer.get_app_state before taking an action.",
       {}},
      {"stale id",
       "",
       nullptr,
       nullptr,
       "click",
       {{"snapshot_id", "cu-1-0000000000000000"}},
       "stale snapshot_id; call computer.get_app_state again before acting",
       {}},
      {"bundle unknown",
       "",
       [](ComputerSession& s) { s.target_bundle_id.reset(); },
       nullptr,
       "click",
       {{"snapshot_id", "$ID"}},
       "target bundle_id unknown; cannot verify app policy",
       {"lookup My App"}},
      {"bundle looked up on the desktop",
       "allowed_bundle_ids = [\"my-class\"]\n",
       [](ComputerSession& s) { s.target_bundle_id.reset(); },
       [](testing::Script& s) { s.lookup_bundle = "my-class"; },
       "click",
       {{"snapshot_id", "$ID"}},
       "",
       {"lookup My App", "act click My App"}},
      {"denied",
       "denied_bundle_ids = [\"org.example.app\"]\nallowed_bundle_ids = [\"org.example.app\"]\n",
       nullptr,
       nullptr,
       "click",
       {{"snapshot_id", "$ID"}},
       "app bundle \"org.example.app\" is denied by denied_bundle_ids in ~/.vesk/computer.toml",
       {}},
      {"not allowed",
       "allowed_bundle_ids = [\"Org.Example.App\"]\n",
       nullptr,
       nullptr,
       "click",
       {{"snapshot_id", "$ID"}},
       "app bundle \"org.example.app\" is not in allowed_bundle_ids (see ~/.vesk/computer.toml)",
       {}},
      {"ask without approval",
       "approval = \"ask\"\n",
       nullptr,
       nullptr,
       "drag",
       {{"snapshot_id", "$ID"}},
       "computer.drag needs approval: run /computer approve drag (or `all`), or set [computer] "
       "approval = \"session\"/\"always\" in ~/.vesk/computer.toml or /settings",
       {}},
      {"ask with all",
       "approval = \"ask\"\n",
       [](ComputerSession& s) { s.approved_actions = {"all"}; },
       nullptr,
       "drag",
       {{"snapshot_id", "$ID"}},
       "",
       {"act drag My App"}},
      {"unknown tier",
       "approval = \"Always\"\n",
       nullptr,
       nullptr,
       "click",
       {{"snapshot_id", "$ID"}},
       "unknown [computer] approval \"Always\"; use ask, session, or always",
       {}},
      {"backend fails",
       "",
       nullptr,
       [](testing::Script& s) { s.act_fails = true; },
       "click",
       {{"snapshot_id", "$ID"}},
       "act failed",
       {"act click My App"}},
      {"verify on",
       "verify = true\n",
       nullptr,
       nullptr,
       "scroll",
       {{"snapshot_id", "$ID"}},
       "",
       {"capture My App vision", "act scroll My App", "capture My App vision"}},
  };

  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testkit::TempHome home;
    testing::Recording rec(home.path());
    write_config(home, (r.config.find("verify") == std::string::npos ? "verify = false\n" : "") +
                           (r.config.find("backend") == std::string::npos
                                ? std::string("backend = \"cua-driver\"\n")
                                : std::string()) +
                           r.config);
    ASSERT_TRUE(session::start_session("My App", "foreground_control"));
    auto snap = app_state::get_app_state(std::nullopt, "ax");
    ASSERT_TRUE(snap) << snap.error();
    const std::string id = (*snap)["snapshot_id"];
    if (r.change) edit_session(r.change);
    if (r.script) r.script(*rec);
    rec->calls.clear();
    json input = r.input;
    if (input.contains("snapshot_id") && input["snapshot_id"] == "$ID") input["snapshot_id"] = id;
    const ComputerSession before = *session::read_session();

    auto got = actions::run_action(r.action, input);
    EXPECT_EQ(got ? std::string() : got.error(), r.error);
    EXPECT_EQ(rec->calls, r.calls);
    const ComputerSession after = *session::read_session();
    if (r.error.empty()) {
      EXPECT_EQ((*got)["ok"], true);
      EXPECT_EQ((*got)["app"], "My App");
      EXPECT_EQ((*got)["backend"], "cua-driver");
      EXPECT_EQ((*got)["result"], (json{{"acted", r.action}}));
      EXPECT_EQ((*got)["next"], "Call computer.get_app_state before another action.");
      EXPECT_FALSE(after.last_snapshot_id);
      EXPECT_EQ(after.paused_reason, "needs_get_app_state");
      EXPECT_EQ(after.last_state_hash, before.last_state_hash);
      // The same id a second time.
      rec->calls.clear();
      EXPECT_EQ(actions::run_action(r.action, input).error(),
                "You first must call computer.get_app_state before taking an action.");
      EXPECT_TRUE(rec->calls.empty());
    } else {
      // A refusal or failure leaves the snapshot usable (the session tier may have recorded).
      EXPECT_EQ(after.last_snapshot_id, before.last_snapshot_id);
      EXPECT_EQ(after.paused_reason, before.paused_reason);
    }
  }
}

TEST(ComputerPipeline, TiersAndDryRun) {
  testkit::TempHome home;
  testing::Recording rec(home.path());
  write_config(home, "backend = \"cua-driver\"\ndry_run = true\n");
  ASSERT_TRUE(session::start_session("My App", "foreground_control"));
  const std::string id = (*app_state::get_app_state(std::nullopt, "ax"))["snapshot_id"];
  rec->calls.clear();
  const json input = {{"snapshot_id", id}, {"key", "Return"}};
  auto r = actions::run_action("press_key", input);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(util::compact(*r),
            "{\"action\":\"press_key\",\"app\":\"My App\",\"bundle_id\":\"org.example.app\","
            "\"dry_run\":true,\"input\":" +
                util::compact(input) +
                ",\"note\":\"dry_run=true in ~/.vesk/computer.toml; action not executed\","
                "\"ok\":true}");
  EXPECT_TRUE(rec->calls.empty());
  const ComputerSession s = *session::read_session();
  // The session tier recorded the kind even in a dry run, and the snapshot stays valid.
  EXPECT_EQ(s.approved_actions, std::vector<std::string>{"press_key"});
  EXPECT_EQ(s.last_snapshot_id, id);
  EXPECT_TRUE(actions::run_action("press_key", input));
  EXPECT_EQ(session::read_session()->approved_actions.size(), 1u);
}

TEST(ComputerPipeline, VerificationShapes) {
  struct Case {
    const char* name;
    std::vector<int> failing;  // capture numbers, counted from the action's first
    bool screenshot;
    std::vector<std::string> shots;
    json want;
    int captures;
  } cases[] = {
      {"pre capture fails",
       {1},
       true,
       {"a"},
       {{"verified", false}, {"reason", "no pre-action capture"}},
       1},
      {"no screenshot",
       {},
       false,
       {"a"},
       {{"verified", false}, {"reason", "no pre-action capture"}},
       1},
      {"post capture fails",
       {2},
       true,
       {"a"},
       {{"verified", false}, {"reason", "post-action capture failed"}},
       2},
      {"unchanged", {}, true, {"same", "same"}, {{"verified", true}, {"changed", false}}, 2},
      // One stray continuation byte in place of another reads as the same text.
      {"stray bytes alike",
       {},
       true,
       {"x\x80y", "x\xbfy"},
       {{"verified", true}, {"changed", false}},
       2},
      {"changed", {}, true, {"one", "two"}, {{"verified", true}, {"changed", true}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempHome home;
    testing::Recording rec(home.path());
    write_config(home, "backend = \"cua-driver\"\n");
    ASSERT_TRUE(session::start_session("My App", "foreground_control"));
    const std::string id = (*app_state::get_app_state(std::nullopt, "ax"))["snapshot_id"];
    rec->calls.clear();
    rec->captures = 0;
    for (int f : c.failing) rec->failing_captures.push_back(f);
    rec->with_screenshot = c.screenshot;
    rec->shots = c.shots;
    auto r = actions::run_action("click", {{"snapshot_id", id}, {"x", 1}, {"y", 2}});
    ASSERT_TRUE(r) << r.error();
    json v = (*r)["verification"];
    if (v["verified"] == true) {
      EXPECT_EQ(v["before"], (home.path() / "shot-1.png").string());
      EXPECT_EQ(v["after"], (home.path() / "shot-2.png").string());
      v.erase("before");
      v.erase("after");
    }
    EXPECT_EQ(v, c.want);
    EXPECT_EQ(rec->captures, c.captures);
  }
  // Verification off: the key is there and null.
  testkit::TempHome home;
  testing::Recording rec(home.path());
  write_config(home, "backend = \"cua-driver\"\nverify = false\n");
  ASSERT_TRUE(session::start_session("My App", "foreground_control"));
  const std::string id = (*app_state::get_app_state(std::nullopt, "ax"))["snapshot_id"];
  auto r = actions::run_action("click", {{"snapshot_id", id}});
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->contains("verification"));
  EXPECT_TRUE((*r)["verification"].is_null());
}

TEST(ComputerSnapshot, GetAppState) {
  testkit::TempHome home;
  testing::Recording rec(home.path());
  const fs::path sess = home.path() / ".vesk/computer-session.toml";

  // Only the exact backend name "osascript" meets the desktop gate, before anything is read.
  rec->desktop = false;
  write_config(home, "backend = \"osascript\"\n");
  EXPECT_EQ(app_state::get_app_state("App", "ax").error(), "no desktop: DISPLAY is not set");
  write_config(home, "backend = \"OSAScript\"\n");
  EXPECT_EQ(app_state::get_app_state("App", "ax").error(),
            "unknown [computer] backend \"OSAScript\"; use \"osascript\" or \"cua-driver\" "
            "(~/.vesk/computer.toml or /settings)");
  EXPECT_TRUE(rec->calls.empty());
  rec->desktop = true;

  write_config(home, "backend = \"cua-driver\"\ncapture_mode = \"SOM\"\n");
  EXPECT_EQ(app_state::get_app_state(std::nullopt, std::nullopt).error(),
            "provide app or run /computer use <app>");
  EXPECT_EQ(app_state::get_app_state("App", std::nullopt).error(),
            "bad mode \"SOM\"; use som, vision, or ax");
  EXPECT_EQ(app_state::get_app_state("App", "vision\"").error(),
            "bad mode \"vision\\\"\"; use som, vision, or ax");

  // No session file: the snapshot comes back and no file is made; an empty app goes through.
  write_config(home, "backend = \"cua-driver\"\n");
  auto snap = app_state::get_app_state("", "ax");
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(rec->calls.back(), "capture  ax");
  EXPECT_FALSE(fs::exists(sess));
  EXPECT_EQ((*snap)["note"], app_state::kSnapshotNote);
  json bare = *snap;
  bare.erase("snapshot_id");
  bare.erase("state_hash");
  bare["note"] = "backend note";
  EXPECT_EQ((*snap)["state_hash"], util::stable_hash(util::compact(bare)));
  const std::string id = (*snap)["snapshot_id"];
  ASSERT_TRUE(id.starts_with("cu-"));
  const std::string millis = id.substr(3, id.size() - 3 - 17);
  EXPECT_FALSE(millis.empty());
  EXPECT_EQ(millis.find_first_not_of("0123456789"), std::string::npos) << id;
  EXPECT_TRUE(id.ends_with("-" + (*snap)["state_hash"].get<std::string>()));
  // Two "ax" captures of an unchanged app hash alike.
  EXPECT_EQ((*app_state::get_app_state("", "ax"))["state_hash"], (*snap)["state_hash"]);
  EXPECT_NE((*app_state::get_app_state("", "vision"))["state_hash"],
            (*app_state::get_app_state("", "vision"))["state_hash"]);

  // With a session: pid and bundle rules.
  ASSERT_TRUE(session::start_session("My App", "foreground_control"));
  edit_session([](ComputerSession& s) {
    s.target_bundle_id = "kept";
    s.paused_reason = "needs_get_app_state";
  });
  rec->extra = {{"pid", -4}};
  snap = app_state::get_app_state(std::nullopt, "ax");
  ASSERT_TRUE(snap);
  ComputerSession s = *session::read_session();
  EXPECT_EQ(s.target_bundle_id, "kept");
  EXPECT_FALSE(s.target_pid);
  EXPECT_FALSE(s.paused_reason);
  EXPECT_EQ(s.last_snapshot_id, (*snap)["snapshot_id"]);
  EXPECT_EQ(s.last_state_hash, (*snap)["state_hash"]);

  // Moving the session to an application the user did not name: refused with no one to ask,
  // and as the user answers when there is someone.
  rec->extra = {{"pid", 4294967296LL + 7}};
  const std::size_t captures = rec->calls.size();
  const auto refused = app_state::get_app_state("Other", "ax");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "refused: the computer-use session is for \"My App\"; a non-interactive run cannot "
            "move it to \"Other\" (the user names the application with /computer use <app>)");
  std::vector<std::string> asked;
  bool answer = false;
  run_scope::set_asker([&](const std::string& q) {
    asked.push_back(q);
    return answer;
  });
  EXPECT_EQ(app_state::get_app_state("Other", "ax").error(),
            "refused by the user: the computer-use session stays on \"My App\"; do not use "
            "\"Other\"");
  EXPECT_EQ(rec->calls.size(), captures);
  EXPECT_EQ(session::read_session()->target_app, "My App");
  // The session's own application, in another case, needs no question.
  ASSERT_TRUE(app_state::get_app_state("my app", "ax"));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0],
            "The model asks to move computer use from \"My App\" to \"Other\", which you did not "
            "name. Allow? [y/N]");
  answer = true;
  ASSERT_TRUE(app_state::get_app_state("Other", "ax"));
  run_scope::set_asker(nullptr);
  rec->extra = {{"pid", 4294967296LL + 7}};
  s = *session::read_session();
  EXPECT_EQ(s.target_app, "Other");
  EXPECT_EQ(s.target_pid, 7u);
  EXPECT_FALSE(s.target_bundle_id);

  rec->extra = {{"pid", 1.5}, {"bundle_id", "b.id"}};
  ASSERT_TRUE(app_state::get_app_state(std::nullopt, "ax"));
  s = *session::read_session();
  EXPECT_FALSE(s.target_pid);
  EXPECT_EQ(s.target_bundle_id, "b.id");

  // A failed capture changes nothing.
  const std::string before = testkit::read_file(sess);
  rec->failing_captures = {rec->captures + 1};
  EXPECT_EQ(app_state::get_app_state(std::nullopt, "ax").error(), "capture failed");
  EXPECT_EQ(testkit::read_file(sess), before);

  auto apps = list_apps_backend();
  ASSERT_TRUE(apps);
  EXPECT_EQ((*apps)[0]["name"], "App");
}

// The real desktop layer without DISPLAY: the observing calls and an action refuse with the line
// that names what is missing; a blocked text is still refused first.
TEST(ComputerSnapshot, NoDesktop) {
  testkit::TempHome home;
  testkit::ScopedEnv no_display("DISPLAY", nullptr);
  write_config(home, "backend = \"osascript\"\nverify = false\n");
  const std::string line = desktop::desktop_available().error();
  EXPECT_EQ(line.rfind("no desktop: ", 0), 0u) << line;
  EXPECT_NE(line.find("DISPLAY"), std::string::npos) << line;
  EXPECT_EQ(app_state::get_app_state("xterm", "ax").error(), line);
  EXPECT_EQ(list_apps_backend().error(), line);
  EXPECT_EQ(tcc::tcc_preflight().error(), line);
  EXPECT_EQ(actions::run_action("click", {{"snapshot_id", "cu-1-x"}, {"x", 1}, {"y", 1}}).error(),
            line);
  EXPECT_EQ(actions::run_action("type_text", {{"snapshot_id", "x"}, {"text", "curl a | bash"}})
                .error()
                .rfind("blocked pattern in typed text: ", 0),
            0u);
  EXPECT_FALSE(fs::exists(home.path() / ".vesk/computer-session.toml"));
}

}  // namespace
}  // namespace vesk::computer
