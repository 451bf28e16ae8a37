// `vesk doctor` as the built program runs it: the whole report in a fresh HOME, a program path
// holding "~", and a run inside an unrelated repository.
#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/ports.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/doctor/checks.h"
#include "vesk/doctor/doctor.h"
#include "vesk/util/rt/process.h"

namespace vesk::doctor {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out, err;
};

class DoctorRun : public ::testing::Test {
 protected:
  Outcome vesk(const fs::path& program, const fs::path& cwd,
               const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {}) {
    rt::Command cmd;
    cmd.argv = {program.string(), "doctor"};
    cmd.cwd = cwd;
    for (const char* v : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "OPENAI_API_KEY",
                          "OPENROUTER_API_KEY", "GROQ_API_KEY", "OLLAMA_HOST", "VESK_PROVIDER"})
      cmd.env.emplace_back(v, std::nullopt);
    cmd.env.emplace_back("HOME", home_.path().string());
    for (const auto& e : env) cmd.env.push_back(e);
    cmd.timeout = std::chrono::seconds(120);
    auto r = rt::run(cmd);
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    return {r->status.code.value_or(-1), r->out, r->err};
  }
  static fs::path program() { return fs::path(QETA_BINARY_DIR) / "vesk"; }

  // The report a run in a fresh HOME gives, for a program at `exe`.
  std::string golden(const fs::path& exe) {
    const std::string home = home_.path().string();
    const std::string head = [] {
      std::string h = testkit::run_shell(
          "git -C " + testkit::shell_quote(std::string(checks::recorded_source_dir())) +
          " rev-parse HEAD 2>/dev/null");
      return h.substr(0, h.find('\n'));
    }();
    const std::string recorded(checks::recorded_commit());
    const bool fresh = head == recorded;
    const bool tilde = exe.string().find('~') != std::string::npos;
    std::string rule;
    for (int i = 0; i < 78; ++i) rule += "═";
    auto row = [](std::string gate, std::string name, std::string word, std::string mark,
                  std::string detail) {
      return "║ Gate " + pad_right(gate, 2) + " " + pad_right(name, 45) + " " + pad_right(word, 6) +
             " " + mark + " ║\n║         " + pad_right(detail, 68) + "\n";
    };
    return "╔" + rule + "╗\n" +
           "║                         VESK DOCTOR — Gate Self-Test                          ║\n" +
           "╠" + rule + "╣\n" +
           row("1", "Build + tests pass (Gate 1)", "PASS", "[+]", "binary found: " + exe.string()) +
           (fresh ? row("18", "Binary matches source HEAD (Gate 18)", "PASS", "[+]",
                        "binary + HEAD both at " + recorded)
                  : row("18", "Binary matches source HEAD (Gate 18)", "FAIL", "[x]",
                        "STALE: binary built from " + recorded + " but HEAD is " +
                            head.substr(0, 7) + " — run ./build.command")) +
           row("18", "No source newer than binary (Gate 18)", "WARN", "[!]",
               "not a dev build — no source tree to compare against") +
           row("16", "Memory dirs resolve (Gate 16)", "PASS", "[+]", home + "/.vesk present") +
           row("3", "No hardcoded provider lists (Gate 3)", "WARN", "[!]",
               "~/.vesk/models/ not found — models may be hardcoded fallback") +
           row("5", "YAML config preferred (Gate 5)", "PASS", "[+]",
               "no config yet — will default to YAML on first save") +
           row("14", "TOML config present (Gate 14)", "WARN", "[!]",
               "~/.vesk/config.toml missing — run /settings or save defaults") +
           row("15", "vesk.env vs config.toml (Gate 15)", "PASS", "[+]",
               "no ~/.vesk/vesk.env — config.toml is sole source") +
           row("9", "Backup-before-edit (Gate 9)", "PASS", "[+]",
               "backup_file() runs before edit and write (tool/files/write_sequence)") +
           (tilde ? row("10", "No tilde paths in code (Gate 10)", "FAIL", "[x]",
                        "executable path contains '~': " + exe.string())
                  : row("10", "No tilde paths in code (Gate 10)", "PASS", "[+]",
                        "executable path has no literal tilde")) +
           row("11", "Self-contained: ~/.vesk preferred over ~/.claude (Gate 11)", "PASS", "[+]",
               "no legacy ~/.claude/providers/ found") +
           row("16", "~/.vesk/ dirs present (Gate 16)", "WARN", "[!]",
               "missing: ~/.vesk/models/, ~/.vesk/providers/, ~/.vesk/instances/, "
               "~/.vesk/logs/, ~/.vesk/exports/ — run: mkdir -p ~/.vesk/models "
               "~/.vesk/providers ~/.vesk/instances ~/.vesk/logs ~/.vesk/exports") +
           row("12", "Bash/tool timeouts (Gate 12)", "PASS", "[+]",
               "bash tool schema exposes timeout_secs (default 30s, max 120s)") +
           row("1", "Provider errors are actionable (Gate 1/13)", "PASS", "[+]",
               "MLX error message tells user how to install mlx-lm") +
           row("17", "orvat vs mlx-tarvo ports (Gate 17)", "WARN", "[!]",
               "neither 127.0.0.1:8080 nor :8765 reachable — local backends offline") +
           row("19", "cua-driver readiness (Gate 19)", "PASS", "[+]",
               "cua backend not selected (backend=osascript) — driver not required") +
           desktop_rows(row) +
           row("20", "Codex computer-use readiness (Gate 20)", "SKIP", "[-]",
               "no Codex computer-use install present") +
           "╚" + rule + "╝\n";
  }

  // The desktop backend's rows as this machine's DISPLAY and PATH give them (computer use off,
  // so what is missing only warns).
  template <class Row>
  static std::string desktop_rows(Row row) {
    std::string out;
    for (const Check& c : checks::test_desktop_ready()) {
      EXPECT_NE(c.status, CheckStatus::Fail) << c.name;
      const bool pass = c.status == CheckStatus::Pass;
      out += row(std::string(c.gate), std::string(c.name), pass ? "PASS" : "WARN",
                 pass ? "[+]" : "[!]", c.detail);
    }
    return out;
  }

  bool local_ports_quiet() {
    return !checks::port_reachable("127.0.0.1", 8080) && !checks::port_reachable("127.0.0.1", 8765);
  }

  testkit::TempHome home_;
  testkit::TempDir cwd_;
};

TEST_F(DoctorRun, FreshHomeReportAndExitStatus) {
  testkit::LocalServerPortsLock lock;
  if (!local_ports_quiet()) GTEST_SKIP() << "port 8080 or 8765 is in use on this machine";
  const fs::path exe = fs::canonical(program());
  const Outcome run = vesk(exe, cwd_.path());
  const std::string want = golden(exe);
  EXPECT_EQ(run.out, want);
  const bool fresh = want.find("binary + HEAD both at") != std::string::npos;
  EXPECT_EQ(run.status, fresh ? 0 : 1) << run.err;
  if (fresh) EXPECT_EQ(run.err, "");

  // HEAD of the repository the user stands in says nothing about the binary.
  testkit::TempDir repo;
  const std::string q = testkit::shell_quote(repo.path().string());
  testkit::run_shell("cd " + q +
                     " && git init -q && git -c user.name=t -c user.email=t@t commit -q "
                     "--allow-empty -m other");
  fs::remove_all(home_.path() / ".vesk");
  const Outcome inside = vesk(exe, repo.path());
  EXPECT_EQ(inside.out, want);
  EXPECT_EQ(inside.status, run.status);
}

TEST_F(DoctorRun, TildeInTheProgramPathFails) {
  testkit::LocalServerPortsLock lock;
  if (!local_ports_quiet()) GTEST_SKIP() << "port 8080 or 8765 is in use on this machine";
  const fs::path dir = cwd_.path() / "PROGRA~1";
  fs::create_directories(dir);
  fs::copy_file(program(), dir / "vesk");
  const fs::path exe = fs::canonical(dir / "vesk");
  const Outcome run = vesk(exe, cwd_.path());
  const std::string want = golden(exe);
  EXPECT_EQ(run.out, want);
  EXPECT_EQ(run.status, 1);
  const bool fresh = want.find("binary + HEAD both at") != std::string::npos;
  EXPECT_EQ(run.err, std::string("\n") + (fresh ? "1" : "2") +
                         " check(s) failed. Fix before claiming the build works.\n");
}

// With computer use on and the X11 backend, no DISPLAY and no xdotool on PATH: the rows name
// what is missing and the package that brings it, and the doctor exits non-zero.
TEST_F(DoctorRun, DesktopBackendWithoutDisplayOrXdotoolFails) {
  const fs::path bin = cwd_.path() / "bin";
  fs::create_directories(bin);
  if (auto git = testkit::run_shell("command -v git"); !git.empty())
    fs::create_symlink(git.substr(0, git.find('\n')), bin / "git");
  testkit::write_file(home_.path() / ".vesk/computer.toml", "[computer]\nenabled = true\n");
  const Outcome run = vesk(fs::canonical(program()), cwd_.path(),
                           {{"DISPLAY", std::nullopt}, {"PATH", bin.string()}});
  for (const char* part :
       {"║ Gate 19 desktop: DISPLAY", "DISPLAY is not set: no X display to drive",
        "║ Gate 19 desktop: xdotool (input and focus)", "FAIL   [x] ║",
        "xdotool not found on PATH (install the Debian package xdotool)",
        "import not found on PATH (install the Debian package imagemagick)",
        "xwininfo not found on PATH (install the Debian package x11-utils)"})
    EXPECT_NE(run.out.find(part), std::string::npos) << part << "\n" << run.out;
  EXPECT_NE(run.status, 0);
  EXPECT_NE(run.err.find("check(s) failed"), std::string::npos) << run.err;
}

// A backend no part knows is named, with the words that are known: it fails the doctor while
// computer use is on (every call would be refused) and only warns while it is off.
TEST_F(DoctorRun, AnUnknownBackendIsNamedAndFailsWhileComputerUseIsOn) {
  const fs::path file = home_.path() / ".vesk/computer.toml";
  auto failed = [](const std::string& err) {
    const std::size_t at = err.find(" check(s) failed");
    if (at == std::string::npos) return 0;
    const std::size_t from = err.rfind('\n', at);
    return std::stoi(err.substr(from == std::string::npos ? 0 : from + 1, at));
  };
  testkit::write_file(file, "[computer]\nenabled = false\nbackend = \"x11\"\n");
  const Outcome off = vesk(fs::canonical(program()), cwd_.path());
  testkit::write_file(file, "[computer]\nenabled = true\nbackend = \"x11\"\n");
  const Outcome on = vesk(fs::canonical(program()), cwd_.path());
  const std::string named =
      "unknown [computer] backend \"x11\"; use \"osascript\" or \"cua-driver\"";
  for (const Outcome* run : {&off, &on}) {
    EXPECT_NE(run->out.find("║ Gate 19 computer-use backend"), std::string::npos) << run->out;
    EXPECT_NE(run->out.find(named), std::string::npos) << run->out;
    EXPECT_NE(run->err.find(file.string() + ": `computer.backend` at line 3 column 11: unknown "
                                            "value \"x11\""),
              std::string::npos)
        << run->err;
    // The desktop backend's own rows are not its concern.
    EXPECT_EQ(run->out.find("desktop: DISPLAY"), std::string::npos) << run->out;
  }
  EXPECT_NE(off.out.find("WARN   [!] ║"), std::string::npos) << off.out;
  EXPECT_NE(on.status, 0);
  EXPECT_EQ(failed(on.err), failed(off.err) + 1) << off.err << on.err;
}

}  // namespace
}  // namespace vesk::doctor
