// The session file: its keys and types, the pretty form read back by Python's tomllib, start and
// stop, and a write cut short that leaves the earlier file whole.
#include "vesk/computer/session.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "testkit/temp_home.h"
#include "vesk/computer/desktop_layer.h"
#include "vesk/computer/toml_readback.h"

namespace vesk::computer::session {
namespace {

namespace fs = std::filesystem;

fs::path file_of(const testkit::TempHome& h) { return h.path() / ".vesk/computer-session.toml"; }

TEST(ComputerSession, ReadRules) {
  testkit::TempHome home;
  const std::string base =
      "enabled = true\nmode = \"observe_only\"\ntarget_app = \"App\"\nupdated_at_ms = 7\n";
  struct Case {
    std::string text;
    bool ok;
    std::string fragment;  // of the message when refused
  } cases[] = {
      {base, true, ""},
      {base + "target_pid = 4294967295\nextra = 1\n", true, ""},
      {base + "target_pid = 4294967296\n", false, "invalid computer session TOML: "},
      {base + "target_pid = -1\n", false, "invalid computer session TOML: "},
      {"enabled = true\nmode = \"m\"\ntarget_app = \"A\"\n", false,
       "invalid computer session TOML: "},
      {base + "enabled = false\n", false, "duplicate key"},
      {base + "approved_actions = [1]\n", false, "invalid computer session TOML: "},
      {"enabled = true\nmode = \"m\"\ntarget_app = \"A\"\nupdated_at_ms = -3\n", false,
       "invalid computer session TOML: "},
  };
  for (const auto& c : cases) {
    testkit::write_file(file_of(home), c.text);
    auto s = read_session();
    ASSERT_EQ(s.has_value(), c.ok) << c.text << (s ? "" : s.error());
    if (!c.ok) {
      EXPECT_NE(s.error().find(c.fragment), std::string::npos) << s.error();
      EXPECT_EQ(s.error().rfind("invalid computer session TOML: ", 0), 0u) << s.error();
    }
  }
  testkit::write_file(file_of(home), base);
  auto s = read_session();
  EXPECT_FALSE(s->target_pid);
  EXPECT_TRUE(s->approved_actions.empty());
  fs::remove(file_of(home));
  EXPECT_EQ(read_session().error().rfind(
                "computer session not enabled at " + file_of(home).string() + ": ", 0),
            0u);
}

TEST(ComputerSession, WriteFormAndTomllib) {
  testkit::TempHome home;
  ComputerSession s = ComputerSession::make("Google Chrome", "foreground_control");
  s.updated_at_ms = 12;
  ASSERT_TRUE(write_session(s));  // creates ~/.vesk
  EXPECT_EQ(testkit::read_file(file_of(home)),
            "enabled = true\nmode = \"foreground_control\"\ntarget_app = \"Google Chrome\"\n"
            "approved_actions = []\nupdated_at_ms = 12\n");
  EXPECT_EQ(*read_session(), s);
  s.target_pid = 4294967295u;
  s.target_bundle_id = "org.example.\"q\"";
  s.last_snapshot_id = "cu-1-abc";
  s.approved_actions = {"click", "all"};
  ASSERT_TRUE(write_session(s));
  EXPECT_EQ(*read_session(), s);
  EXPECT_EQ(testing::tomllib_repr(file_of(home)),
            "{'enabled': True, 'mode': 'foreground_control', 'target_app': 'Google Chrome', "
            "'target_pid': 4294967295, 'target_bundle_id': 'org.example.\"q\"', "
            "'last_snapshot_id': 'cu-1-abc', 'approved_actions': ['click', 'all'], "
            "'updated_at_ms': 12}");
  EXPECT_EQ(debug_string(s),
            "ComputerSession { enabled: true, mode: \"foreground_control\", target_app: \"Google "
            "Chrome\", target_pid: Some(4294967295), target_bundle_id: "
            "Some(\"org.example.\\\"q\\\"\"), last_snapshot_id: Some(\"cu-1-abc\"), "
            "last_state_hash: None, paused_reason: None, approved_actions: [\"click\", \"all\"], "
            "updated_at_ms: 12 }");
}

TEST(ComputerSession, WriteCutShortKeepsOldFile) {
  testkit::TempHome home;
  ComputerSession s = ComputerSession::make("App", "foreground_control");
  ASSERT_TRUE(write_session(s));
  const std::string before = testkit::read_file(file_of(home));
  s.approved_actions.assign(200, std::string(40, 'k'));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto w = write_session(s);
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().rfind("write " + file_of(home).string() + ": ", 0), 0u) << w.error();
  EXPECT_EQ(testkit::read_file(file_of(home)), before);
  int files = 0;
  for (auto& e : fs::directory_iterator(file_of(home).parent_path())) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 1);  // no temporary file left behind
}

TEST(ComputerSession, StartAndStop) {
  testkit::TempHome home;
  EXPECT_EQ(stop_session().error().rfind("computer session not enabled at ", 0), 0u);
  EXPECT_FALSE(fs::exists(file_of(home)));

  static const desktop_layer::Layer known{
      []() -> std::expected<void, std::string> { return {}; },
      [](const std::string& app) -> std::expected<desktop_layer::Inspected, std::string> {
        if (app != "Known") return std::unexpected("process not found: " + app);
        return desktop_layer::Inspected{42, "known-class"};
      },
      [](const std::string&) -> std::expected<std::string, std::string> { return "x"; }};
  desktop_layer::set_layer_for_tests(&known);
  auto a = start_session("Known", "foreground_control");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->target_pid, 42u);
  EXPECT_EQ(a->target_bundle_id, "known-class");
  ComputerSession held = *a;
  held.approved_actions = {"click"};
  held.last_snapshot_id = "cu-1-x";
  held.paused_reason = "needs_get_app_state";
  ASSERT_TRUE(write_session(held));

  auto b = start_session("Other App", "observe_only");
  desktop_layer::set_layer_for_tests(nullptr);
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->target_pid);
  EXPECT_FALSE(b->target_bundle_id);
  EXPECT_TRUE(b->approved_actions.empty());
  EXPECT_FALSE(b->last_snapshot_id);
  EXPECT_EQ(*read_session(), *b);

  auto stopped = stop_session();
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->enabled);
  EXPECT_EQ(stopped->paused_reason, "stopped_by_user");
  EXPECT_EQ(stopped->target_app, "Other App");
  EXPECT_EQ(*read_session(), *stopped);
}

}  // namespace
}  // namespace vesk::computer::session
