// The cua-driver backend with a desktop present: Xvfb and a logging Tk application, whose class
// the action pipeline's bundle-identifier lookup finds through the desktop layer, while the
// stand-in driver (tests/ref/cua_driver_standin.mjs) serves that application's window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "testkit/scoped_env.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "testkit/xdesktop.h"
#include "vesk/computer/backend.h"
#include "vesk/computer/cua.h"
#include "vesk/computer/desktop.h"

namespace vesk::computer::backend::cua {
namespace {

// The pipeline's bundle-identifier lookup for the session's application, made through the
// desktop layer whatever backend drives the application.
std::expected<std::string, std::string> desktop_bundle_id(const std::string& app) {
  return osascript::bundle_id(app);
}

// Members are built in order: the temporary home comes first because the log and control paths
// derive from it. The display and window are optional because they need an Xvfb that is already
// running. The backend object starts no driver until its first call, when the environment is
// complete.
class CuaDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p :
         {"/usr/bin/xdotool", "/usr/bin/xwininfo", "/usr/bin/xprop", "/usr/bin/python3"}) {
      // The skip returns from SetUp, and the test body is then not run.
      if (::access(p, X_OK) != 0) GTEST_SKIP() << p << " is not installed";
    }
    if (testkit::run_shell("/usr/bin/python3 -c 'import tkinter'") != "")
      GTEST_SKIP() << "python3-tk is not installed";
    ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
    // The variable has to be set before a driver or a lookup runs, as both work in this process's
    // environment.
    display_.emplace("DISPLAY", xvfb_.display().c_str());
    window_.emplace(xvfb_.display(), "cualog", std::vector<std::string>{"Cua log"},
                    home_.path() / "logs");
    ASSERT_TRUE(window_->wait_ready());
    std::filesystem::create_directories(home_.path() / "ctl");
    // The driver's window list names the real window.
    testkit::write_file(home_.path() / "ctl" / "windows",
                        Json::array({{{"app_name", "Cualog"},
                                      {"off_screen", false},
                                      {"pid", window_->pid()},
                                      {"title", "Cua log"},
                                      {"window_id", window_->windows().at(0)},
                                      {"z_index", 0}}})
                            .dump());
    // A driver left from an earlier test would still write to that test's log.
    state::reset_for_tests();
  }
  // This runs before the members are destroyed, so the driver is released while its home folder
  // and display still exist.
  void TearDown() override { state::reset_for_tests(); }

  std::vector<Json> calls() const {
    std::vector<Json> out;
    std::ifstream in(home_.path() / "driver.log");
    for (std::string line; std::getline(in, line);) {
      Json e = Json::parse(line);
      // The session start is left out, so the indexes used below count only the calls a test
      // causes.
      if (e.contains("tool") && e["tool"] != "start_session") out.push_back(std::move(e));
    }
    return out;
  }

  testkit::TempHome home_;
  testkit::ScopedEnv log_env_{"CUA_STANDIN_LOG", (home_.path() / "driver.log").string().c_str()};
  testkit::ScopedEnv ctl_env_{"CUA_STANDIN_CTL", (home_.path() / "ctl").string().c_str()};
  testkit::Xvfb xvfb_;
  std::optional<testkit::ScopedEnv> display_;
  std::optional<testkit::LogWindow> window_;
  std::unique_ptr<ComputerBackend> backend_ = make_cua_driver_backend(
      (testkit::source_dir() / "tests/ref/cua_driver_standin.mjs").string(), false);
};

// One capture fixes the window, and the three actions after it are checked against that window's
// real pid and id. The lookup ignores case: "CUALOG" finds the class "Cualog".
TEST_F(CuaDesktop, LookupFindsTheClassAndTheDriverServesItsWindow) {
  EXPECT_EQ(desktop_bundle_id("CUALOG"), "Cualog");
  auto som = backend_->capture("cualog", "som");
  ASSERT_TRUE(som) << som.error();
  EXPECT_EQ((*som)["app"], "Cualog");
  EXPECT_EQ((*som)["pid"], window_->pid());
  EXPECT_EQ((*som)["window_id"], window_->windows().at(0));
  EXPECT_TRUE(std::filesystem::exists((*som)["screenshot"].get<std::string>()));

  ASSERT_TRUE(backend_->act("click", "cualog", Json{{"element", 1}}));
  ASSERT_TRUE(backend_->act("press_key", "cualog", Json{{"key", "Return"}}));
  ASSERT_TRUE(backend_->act("type_text", "cualog", Json{{"text", "hi"}}));
  const auto c = calls();
  // The capture makes two calls, list_windows and get_window_state, and each action makes one: 2 +
  // 3 = 5. The actions therefore sit at indexes 2 to 4.
  ASSERT_EQ(c.size(), 5u);
  const Json pid = window_->pid();
  const Json window = window_->windows().at(0);
  EXPECT_EQ(c[2]["tool"], "click");
  // The token was never passed in; it comes from the map that the capture filled for element 1.
  EXPECT_EQ(c[2]["args"]["element_token"], "tok-1");
  EXPECT_EQ(c[2]["args"]["pid"], pid);
  EXPECT_EQ(c[2]["args"]["window_id"], window);
  // Key names are sent in lower case.
  EXPECT_EQ(c[3]["args"]["key"], "return");
  EXPECT_EQ(c[4]["args"]["text"], "hi");
  EXPECT_EQ(c[4]["args"]["pid"], pid);
}

}  // namespace
}  // namespace vesk::computer::backend::cua
