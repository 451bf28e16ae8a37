// The doctor's report layout and its gates, each in a temporary HOME.
#include "vesk/doctor/doctor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "testkit/ports.h"
#include "testkit/scoped_env.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/doctor/checks.h"

namespace vesk::doctor {
namespace {

namespace fs = std::filesystem;
using checks::vesk_path;

std::string report_of(const std::vector<Check>& list) {
  std::ostringstream out;
  print_report(out, list);
  return out.str();
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(DoctorReport, FrameRowsAndPadding) {
  const std::string d68(68, 'x');
  const std::vector<Check> list = {
      {"10", "No tilde paths in code (Gate 10)", CheckStatus::Pass,
       "executable path has no literal tilde"},
      {"1", "Build + tests pass (Gate 1)", CheckStatus::Fail, d68},
      {"11", "Self-contained: ~/.vesk preferred over ~/.claude (Gate 11)", CheckStatus::Warn,
       d68 + "yz"},
      {"20", "Codex computer-use readiness (Gate 20)", CheckStatus::Skip, "a — b"},
  };
  const std::string rule = repeat("═", 78);
  const std::string want =
      "╔" + rule + "╗\n" +
      "║                         VESK DOCTOR — Gate Self-Test                          ║\n" + "╠" +
      rule + "╣\n" +
      "║ Gate 10 No tilde paths in code (Gate 10)              PASS   [+] ║\n"
      "║         executable path has no literal tilde                                \n"
      "║ Gate 1  Build + tests pass (Gate 1)                   FAIL   [x] ║\n"
      "║         " +
      d68 + "\n" +
      "║ Gate 11 Self-contained: ~/.vesk preferred over ~/.claude (Gate 11) WARN   [!] ║\n"
      "║         " +
      d68 + "yz\n" +
      "║ Gate 20 Codex computer-use readiness (Gate 20)        SKIP   [-] ║\n"
      "║         a — b" +
      std::string(63, ' ') + "\n" + "╚" + rule + "╝\n";
  EXPECT_EQ(report_of(list), want);
}

TEST(DoctorReport, PadRightCountsScalarValuesAndNeverCuts) {
  struct Case {
    std::string_view text;
    std::size_t width;
    std::string want;
  } cases[] = {
      {"ab", 4, "ab  "}, {"—é", 3, "—é "}, {"abcd", 2, "abcd"}, {"", 2, "  "}, {"ab", 2, "ab"}};
  for (const auto& c : cases) EXPECT_EQ(pad_right(c.text, c.width), c.want) << c.text;
}

class DoctorGates : public ::testing::Test {
 protected:
  testkit::TempHome home;
  fs::path vesk() const { return home.path() / ".vesk"; }
  void touch(const fs::path& p, const std::string& text = "") { testkit::write_file(p, text); }
};

TEST_F(DoctorGates, VeskDirectories) {
  auto c = checks::test_vesk_dirs_present();
  EXPECT_EQ(c.status, CheckStatus::Warn);
  EXPECT_EQ(c.detail,
            "missing: ~/.vesk/models/, ~/.vesk/providers/, ~/.vesk/instances/, ~/.vesk/logs/, "
            "~/.vesk/exports/ — run: mkdir -p ~/.vesk/models ~/.vesk/providers "
            "~/.vesk/instances ~/.vesk/logs ~/.vesk/exports");
  for (auto d : {"models", "providers", "instances"}) fs::create_directories(vesk() / d);
  c = checks::test_vesk_dirs_present();
  EXPECT_EQ(
      c.detail,
      "missing: ~/.vesk/logs/, ~/.vesk/exports/ — run: mkdir -p ~/.vesk/logs ~/.vesk/exports");
  for (auto d : {"logs", "exports"}) fs::create_directories(vesk() / d);
  c = checks::test_vesk_dirs_present();
  EXPECT_EQ(c.status, CheckStatus::Pass);
  EXPECT_EQ(c.detail, "models, providers, instances, logs, exports all exist");
}

TEST_F(DoctorGates, HomeAndConfigFiles) {
  auto memory = checks::test_memory_dirs_sane();
  EXPECT_EQ(memory.status, CheckStatus::Warn);
  EXPECT_EQ(memory.detail, vesk().string() + " missing — created on first run");
  auto models = checks::test_no_hardcoded_lists();
  EXPECT_EQ(models.detail, "~/.vesk/models/ not found — models may be hardcoded fallback");
  EXPECT_EQ(checks::test_yaml_config().detail,
            "no config yet — will default to YAML on first save");
  auto toml = checks::test_toml_config_presence();
  EXPECT_EQ(toml.status, CheckStatus::Warn);
  EXPECT_EQ(toml.detail, "~/.vesk/config.toml missing — run /settings or save defaults");

  // config.yml is not looked at: with config.json beside it the legacy warning stays.
  touch(vesk() / "config.yml");
  touch(vesk() / "config.json", "{}");
  auto yaml = checks::test_yaml_config();
  EXPECT_EQ(yaml.status, CheckStatus::Warn);
  EXPECT_EQ(yaml.detail, "legacy ~/.vesk/config.json exists — migrate to .yaml");
  touch(vesk() / "config.yaml");
  EXPECT_EQ(checks::test_yaml_config().detail, "~/.vesk/config.yaml present");

  fs::create_directories(vesk() / "models");
  touch(vesk() / "config.toml");
  EXPECT_EQ(checks::test_memory_dirs_sane().detail, vesk().string() + " present");
  EXPECT_EQ(checks::test_no_hardcoded_lists().detail,
            "models dir exists: " + (vesk() / "models").string());
  EXPECT_EQ(checks::test_toml_config_presence().detail,
            (vesk() / "config.toml").string() + " present");
}

TEST_F(DoctorGates, LegacyProviderDirectory) {
  EXPECT_EQ(checks::test_self_contained().detail, "no legacy ~/.claude/providers/ found");
  fs::create_directories(home.path() / ".claude/providers");
  auto legacy = checks::test_self_contained();
  EXPECT_EQ(legacy.status, CheckStatus::Warn);
  EXPECT_EQ(legacy.detail,
            "legacy ~/.claude/providers/ exists — run `mkdir -p ~/.vesk/providers` and migrate");
  fs::create_directories(vesk() / "providers");
  EXPECT_EQ(checks::test_self_contained().detail, "~/.vesk/providers/ exists (preferred)");
}

TEST_F(DoctorGates, EnvironmentFileAgainstConfiguration) {
  // No file: the loaders' first-run files appear all the same.
  auto none = checks::test_vesk_env_vs_config();
  EXPECT_EQ(none.detail, "no ~/.vesk/vesk.env — config.toml is sole source");
  EXPECT_TRUE(fs::exists(vesk() / "defaults.toml"));

  touch(vesk() / "vesk.env", "ANTHROPIC_API_KEY=k\n");
  EXPECT_EQ(checks::test_vesk_env_vs_config().detail,
            "vesk.env has provider keys only — no VESK_* overrides to compare");

  touch(vesk() / "config.toml", "[mlx]\nautostart = true\nport = 8765\n");
  touch(vesk() / "vesk.env",
        "VESK_MLX_AUTOSTART=true\nVESK_MLX_PORT=08765\nVESK_OTHER=1\nexport VESK_MORE='x'\n");
  auto differ = checks::test_vesk_env_vs_config();
  EXPECT_EQ(differ.status, CheckStatus::Warn);
  EXPECT_EQ(
      differ.detail,
      "VESK_MLX_PORT: vesk.env=08765 config=8765; VESK_MLX_AUTOSTART: vesk.env=true config=1");

  touch(vesk() / "vesk.env", "VESK_MLX_AUTOSTART=1\nVESK_MLX_PORT=8765\nVESK_OTHER=1\n");
  auto match = checks::test_vesk_env_vs_config();
  EXPECT_EQ(match.status, CheckStatus::Pass);
  EXPECT_EQ(match.detail, "3 VESK_* keys match config.toml");
}

TEST(DoctorGate10, TildeInTheProgramPath) {
  auto bad = checks::test_no_tilde_paths_at(fs::path("/opt/PROGRA~1/vesk"));
  EXPECT_EQ(bad.status, CheckStatus::Fail);
  EXPECT_EQ(bad.detail, "executable path contains '~': /opt/PROGRA~1/vesk");
  EXPECT_EQ(checks::test_no_tilde_paths_at(std::nullopt).status, CheckStatus::Pass);
  EXPECT_EQ(checks::test_no_tilde_paths_at(fs::path("/usr/bin/vesk")).detail,
            "executable path has no literal tilde");
}

TEST(DoctorGate18, RecordedCommitAgainstTheSourceTree) {
  testkit::TempDir repo;
  const std::string q = testkit::shell_quote(repo.path().string());
  testkit::run_shell("cd " + q +
                     " && git init -q && git -c user.name=t -c user.email=t@t commit -q "
                     "--allow-empty -m one");
  const std::string head = testkit::run_shell("git -C " + q + " rev-parse HEAD");
  const std::string id = head.substr(0, head.find_first_of("\r\n"));
  ASSERT_EQ(id.size(), 40u);

  auto same = checks::test_binary_not_stale_with(id, repo.path());
  EXPECT_EQ(same.status, CheckStatus::Pass);
  EXPECT_EQ(same.detail, "binary + HEAD both at " + id);

  auto other = checks::test_binary_not_stale_with(std::string(40, 'a'), repo.path());
  EXPECT_EQ(other.status, CheckStatus::Fail);
  EXPECT_EQ(other.detail, "STALE: binary built from " + std::string(40, 'a') + " but HEAD is " +
                              id.substr(0, 7) + " — run ./build.command");

  auto unknown = checks::test_binary_not_stale_with("unknown", repo.path());
  EXPECT_EQ(unknown.detail, "STALE: binary built from unknown but HEAD is " + id.substr(0, 7) +
                                " — run ./build.command");

  const std::string cannot =
      "not in a git repo (or git missing) — cannot verify; binary built from " + id;
  testkit::TempDir plain;
  for (const fs::path& dir : {plain.path(), repo.path() / "gone", fs::path()}) {
    auto w = checks::test_binary_not_stale_with(id, dir);
    EXPECT_EQ(w.status, CheckStatus::Warn) << dir;
    EXPECT_EQ(w.detail, cannot) << dir;
  }
}

// A listener on a fixed local port, or nothing when the port is taken.
class Listener {
 public:
  explicit Listener(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

TEST(DoctorGate17, LocalPorts) {
  testkit::LocalServerPortsLock lock;
  if (checks::port_reachable("127.0.0.1", 8080) || checks::port_reachable("127.0.0.1", 8765))
    GTEST_SKIP() << "port 8080 or 8765 is in use on this machine";
  EXPECT_EQ(checks::test_orvat_vs_mlx_tarvo_port().detail,
            "neither 127.0.0.1:8080 nor :8765 reachable — local backends offline");
  {
    Listener orvat(8080);
    ASSERT_TRUE(orvat.ok());
    EXPECT_EQ(checks::test_orvat_vs_mlx_tarvo_port().detail,
              "orvat reachable on 127.0.0.1:8080; mlx-tarvo :8765 down");
    Listener tarvo(8765);
    ASSERT_TRUE(tarvo.ok());
    auto both = checks::test_orvat_vs_mlx_tarvo_port();
    EXPECT_EQ(both.status, CheckStatus::Warn);
    EXPECT_EQ(both.detail,
              "both :8080 (orvat) and :8765 (mlx-tarvo) reachable — verify correct backend");
  }
  Listener tarvo(8765);
  ASSERT_TRUE(tarvo.ok());
  auto up = checks::test_orvat_vs_mlx_tarvo_port();
  EXPECT_EQ(up.status, CheckStatus::Pass);
  EXPECT_EQ(up.detail, "mlx-tarvo reachable on 127.0.0.1:8765");
  EXPECT_FALSE(checks::port_reachable("not-an-address", 8765));
}

TEST_F(DoctorGates, CuaDriverLookup) {
  EXPECT_EQ(checks::test_cua_driver_ready().detail,
            "cua backend not selected (backend=osascript) — driver not required");

  const fs::path bin = home.path() / "bin";
  fs::create_directories(bin);
  testkit::ScopedEnv path("PATH", bin.string().c_str());
  touch(vesk() / "computer.toml", "[computer]\nbackend = \"cua-driver\"\n");
  touch(bin / "cua-driver.exe");
  fs::permissions(bin / "cua-driver.exe", fs::perms::owner_all);
  auto missing = checks::test_cua_driver_ready();
  EXPECT_EQ(missing.status, CheckStatus::Warn);
  EXPECT_TRUE(missing.detail.starts_with(
      "backend=cua but 'cua-driver' not found on PATH; install: /bin/bash -c \"$(curl -fsSL "))
      << missing.detail;

  touch(bin / "cua-driver");  // no execute bit yet
  EXPECT_EQ(checks::test_cua_driver_ready().status, CheckStatus::Warn);
  fs::permissions(bin / "cua-driver", fs::perms::owner_all);
  EXPECT_EQ(checks::test_cua_driver_ready().detail,
            "cua-driver resolved: " + (bin / "cua-driver").string());

  // A command with a "/" is a path, shown as written; a directory does not run.
  const std::string as_path = (bin / "cua-driver").string();
  touch(vesk() / "computer.toml",
        "[computer]\nbackend = \"cua-driver\"\ncua_command = \"" + as_path + "\"\n");
  EXPECT_EQ(checks::test_cua_driver_ready().detail, "cua-driver resolved: " + as_path);
  touch(vesk() / "computer.toml",
        "[computer]\nbackend = \"cua-driver\"\ncua_command = \"" + bin.string() + "\"\n");
  EXPECT_EQ(checks::test_cua_driver_ready().status, CheckStatus::Warn);
}

TEST_F(DoctorGates, CodexComponents) {
  auto skip = checks::test_codex_ready();
  EXPECT_EQ(skip.status, CheckStatus::Skip);
  EXPECT_EQ(skip.detail, "no Codex computer-use install present");

  const fs::path dir = home.path() / ".codex/computer-use";
  fs::create_directories(dir);
  EXPECT_EQ(checks::test_codex_ready().detail,
            "Codex computer-use incomplete — missing: SkyComputerUseService, SkyComputerUseClient, "
            "CUALockScreenGuardian, Codex Computer Use Installer, "
            "CodexComputerUseAuthorizationPlugin");

  // Components count at any depth; a directory bearing a name does not, a file inside it does.
  fs::create_directories(dir / "SkyComputerUseService.app/Contents/MacOS");
  touch(dir / "SkyComputerUseService.app/Contents/MacOS/SkyComputerUseService");
  fs::create_directories(dir / "SkyComputerUseClient");
  touch(dir / "deep/a/b/CUALockScreenGuardian");
  touch(dir / "Codex Computer Use Installer");
  fs::create_symlink(dir, dir / "deep/a/loop");  // a cycle of links ends the walk
  EXPECT_EQ(checks::test_codex_ready().detail,
            "Codex computer-use incomplete — missing: SkyComputerUseClient, "
            "CodexComputerUseAuthorizationPlugin");
  touch(dir / "SkyComputerUseClient/SkyComputerUseClient");
  touch(dir / "x.bundle/CodexComputerUseAuthorizationPlugin");
  auto all = checks::test_codex_ready();
  EXPECT_EQ(all.status, CheckStatus::Warn);
  EXPECT_TRUE(all.detail.starts_with("Codex components installed (expected v1000366); "))
      << all.detail;
}

TEST(DoctorGates1, FixedChecks) {
  EXPECT_EQ(checks::test_backup_system().status, CheckStatus::Pass);
  auto build = checks::test_build_and_tests();
  EXPECT_EQ(build.status, CheckStatus::Pass);
  EXPECT_EQ(build.detail, "binary found: " + fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(checks::test_no_source_newer_than_binary().detail,
            "not a dev build — no source tree to compare against");
  auto errors = checks::test_provider_errors();
  EXPECT_EQ(errors.status, CheckStatus::Pass);
  EXPECT_EQ(errors.detail, "MLX error message tells user how to install mlx-lm");
  const auto c = checks::load_components();
  EXPECT_EQ(c.install_dir, "~/.codex/computer-use");
  EXPECT_EQ(c.executables.size(), 5u);
}

}  // namespace
}  // namespace vesk::doctor
