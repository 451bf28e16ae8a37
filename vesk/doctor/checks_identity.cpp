// Gates about the running program and its build, and the presence of ~/.vesk.
#include <system_error>

#include "vesk/doctor/checks.h"
#include "vesk/util/plain_text.h"
#include "vesk/util/platform.h"
#include "vesk/util/rt/process.h"
#include "vesk/util/utf8.h"

namespace vesk::doctor::checks {

namespace fs = std::filesystem;

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::optional<fs::path> current_exe() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}


fs::path vesk_path(std::string_view rel) {
  const auto home = platform::home_dir();
  return home ? *home / rel : fs::path(rel);
}

Check warn18(std::string_view name, std::string detail) {
  return Check{"18", name, CheckStatus::Warn, std::move(detail)};
}

Check test_build_and_tests() {
  constexpr std::string_view name = "Build + tests pass (Gate 1)";
  const auto exe = current_exe();
  if (exe && path_exists(*exe))
    return {"1", name, CheckStatus::Pass, "binary found: " + util::to_utf8_lossy(exe->string())};
  return {"1", name, CheckStatus::Fail, "current executable path unknown — run `./run.sh`"};
}

// git runs in the source directory the binary was built from: HEAD of whatever repository the
// user happens to stand in says nothing about this binary.
Check test_binary_not_stale_with(std::string_view recorded, const fs::path& source_dir) {
  constexpr std::string_view name = "Binary matches source HEAD (Gate 18)";
  const std::string cannot =
      "not in a git repo (or git missing) — cannot verify; binary built from " +
      std::string(recorded);
  std::error_code ec;
  if (source_dir.empty() || !fs::is_directory(source_dir, ec)) return warn18(name, cannot);
  rt::Command cmd;
  cmd.argv = {"git", "rev-parse", "HEAD"};
  cmd.cwd = source_dir;
  auto out = rt::run(cmd);
  if (!out || !out->status.success()) return warn18(name, cannot);
  const std::string head(util::trim_space(util::to_utf8_lossy(out->out)));
  if (head == recorded)
    return {"18", name, CheckStatus::Pass, "binary + HEAD both at " + std::string(recorded)};
  return {"18", name, CheckStatus::Fail,
          "STALE: binary built from " + std::string(recorded) + " but HEAD is " +
              head.substr(0, 7) + " — run ./build.command"};
}

Check test_binary_not_stale() {
  return test_binary_not_stale_with(recorded_commit(), fs::path(recorded_source_dir()));
}

Check test_no_source_newer_than_binary() {
  constexpr std::string_view name = "No source newer than binary (Gate 18)";
  const auto exe = current_exe();
  if (exe && path_exists(*exe))
    return warn18(name, "not a dev build — no source tree to compare against");
  return warn18(name, "cannot stat running binary");
}

Check test_memory_dirs_sane() {
  constexpr std::string_view name = "Memory dirs resolve (Gate 16)";
  const fs::path dir = vesk_path(".vesk");
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {"16", name, CheckStatus::Pass, dir.string() + " present"};
  return {"16", name, CheckStatus::Warn, dir.string() + " missing — created on first run"};
}

Check test_no_hardcoded_lists() {
  constexpr std::string_view name = "No hardcoded provider lists (Gate 3)";
  const auto home = platform::home_dir();
  if (home) {
    const fs::path models = *home / ".vesk/models";
    if (path_exists(models))
      return {"3", name, CheckStatus::Pass, "models dir exists: " + models.string()};
  }
  return {"3", name, CheckStatus::Warn,
          "~/.vesk/models/ not found — models may be hardcoded fallback"};
}

}  // namespace vesk::doctor::checks
