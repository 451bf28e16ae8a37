// The reload request through curl against the local inference server of this build.
#include <gtest/gtest.h>

#include "testkit/ports.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/repl/loop/run/switching/switching.h"
#include "vesk/util/rt/process.h"

namespace vesk::repl {
namespace {

namespace fs = std::filesystem;
namespace am = loop::run::pending_drain::apply_model;

// The local inference server of this build, started on a model path that does not exist: its
// routes answer while the load fails, which is all the reload route needs here.
class RealServer {
 public:
  explicit RealServer(bool reload_on) {
    const fs::path bin = fs::path(QETA_BINARY_DIR) / "win-tarvo-server";
    if (!fs::exists(bin)) return;
    port_ = testkit::free_port();
    rt::Command cmd;
    cmd.argv = {bin.string(), "--model", (dir_.path() / "absent").string(), "--port",
                std::to_string(port_)};
    cmd.cwd = dir_.path();
    cmd.env = {{"QETA_RELOAD", reload_on ? std::optional<std::string>("1") : std::nullopt}};
    cmd.out = rt::Stdio::Null;
    cmd.err = rt::Stdio::Null;
    auto child = rt::Child::spawn(cmd);
    if (!child) return;
    child_.emplace(std::move(*child));
    answering_ = testkit::eventually([&] { return answers(); }, std::chrono::seconds(60));
  }
  bool started() const { return child_.has_value() && answering_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  bool answers() const {
    rt::Command c;
    c.argv = {"curl", "-s", "-o", "/dev/null", "-m", "1", url() + "health"};
    auto r = rt::run(c);
    return r && r->status.success();
  }
  testkit::TempDir dir_;
  int port_ = 0;
  std::optional<rt::Child> child_;
  bool answering_ = false;
};

TEST(ReloadRealServer, RouteOffAndRefusedReload) {
  namespace rd = am::local_route::readiness;
  RealServer off(false);
  ASSERT_TRUE(off.started()) << "win-tarvo-server did not answer";
  EXPECT_EQ(
      rd::try_mlx_reload("/nope", off.url()).error(),
      "mlx-tarvo reload routes are off; enable Explicit model reload and restart its service");
  RealServer on(true);
  ASSERT_TRUE(on.started());
  auto r = rd::try_mlx_reload("/no/such/model", on.url());
  ASSERT_FALSE(r);
  // The server answers a load it cannot make with 500 and its reason in the body.
  EXPECT_TRUE(r.error().starts_with("mlx-tarvo reload failed (HTTP 500): {\"reloaded\":false"))
      << r.error();
  EXPECT_NE(r.error().find("/no/such/model"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace vesk::repl
