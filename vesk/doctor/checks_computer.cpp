// Gates 19 and 20: whether the computer-use back ends could find what they drive.
#include <sys/stat.h>
#include <toml++/toml.h>

#include <cassert>
#include <cstdlib>

#include "vesk/computer/backend.h"
#include "vesk/computer/config.h"
#include "vesk/computer/desktop.h"
#include "vesk/doctor/checks.h"
#include "vesk/util/platform.h"
#include "vesk/util/utf8.h"

namespace vesk::doctor::checks {

namespace fs = std::filesystem;

// Parsed at run time by load_components, which looks the keys up by these names, so a key renamed
// here must be renamed there too. The tilde in install_dir stays in the text until probe expands
// it.
const std::string_view kComponentsToml =
    R"(# Data of the Codex computer-use readiness check (Gate 20): the host components whose
# presence the check probes. The expected install layout is data and may be edited here.
# The presence of these files is necessary but not sufficient for the service to be ready.
# Never delete these comments; update them together with the code.

install_dir = "~/.codex/computer-use"  # expanded at run time
expected_version = "1000366"  # shown in the warning only, not verified

# All five must exist below install_dir for the components to count as installed.
executables = [
  "SkyComputerUseService",
  "SkyComputerUseClient",
  "CUALockScreenGuardian",
  "Codex Computer Use Installer",
  "CodexComputerUseAuthorizationPlugin",
]
)";

// A regular file, links followed, that someone may execute.
bool is_executable(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // One execute bit of owner, group or others is enough: mode 0644 fails and 0744 passes, even
  // when the current user is not the owner.
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// A name with a slash is tested as it stands and never searched for. Another name goes through
// PATH from left to right, and the first directory holding an executable file of that name wins.
std::optional<std::string> resolve_executable(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    if (is_executable(fs::path(name))) return std::string(name);
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    const auto colon = rest.find(':');
    // With PATH "/a:/b" the first round tries /a and leaves "/b". The second finds no colon, so
    // substr takes the whole rest. An empty entry gives a bare relative name, which means the
    // current directory.
    const std::string_view dir = rest.substr(0, colon);
    const fs::path candidate = fs::path(dir) / name;
    if (is_executable(candidate)) return util::to_utf8_lossy(candidate.string());
    // Tested only after the lookup, so that the last entry, which has no colon behind it, is still
    // tried.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// Looks for the driver only when its backend is selected, and does not start it: a pass means that
// an executable file was found. A missing driver is a warning here, whether or not computer use is
// on.
Check test_cua_driver_ready() {
  constexpr std::string_view name = "cua-driver readiness (Gate 19)";
  const auto cfg = computer::config::load_config();
  if (cfg.backend != "cua-driver")
    return {"19", name, CheckStatus::Pass,
            "cua backend not selected (backend=" + cfg.backend + ") — driver not required"};
  if (auto found = resolve_executable(cfg.cua_command))
    return {"19", name, CheckStatus::Pass, "cua-driver resolved: " + *found};
  return {"19", name, CheckStatus::Warn,
          "backend=cua but '" + cfg.cua_command +
              "' not found on PATH; install: " + computer::config::cua_install_hint()};
}

std::vector<Check> test_desktop_ready() {
  const auto cfg = computer::config::load_config();
  // With computer use on, what is missing stops the first tool call, so it fails the doctor;
  // with it off the rows only say what turning it on would need.
  const CheckStatus missing = cfg.enabled ? CheckStatus::Fail : CheckStatus::Warn;
  // A backend no part knows refuses every call the same way.
  if (auto unknown = computer::backend::unknown_backend(cfg))
    return {{"19", "computer-use backend", missing, std::move(*unknown)}};
  // Other backends add no rows; cua-driver has its own check in test_cua_driver_ready.
  if (cfg.backend != "osascript") return {};
  std::vector<Check> rows;
  const char* display = std::getenv("DISPLAY");
  // An empty DISPLAY counts as unset.
  if (display != nullptr && *display != '\0') {
    rows.push_back(
        {"19", "desktop: DISPLAY", CheckStatus::Pass, "DISPLAY=" + std::string(display)});
  } else {
    rows.push_back({"19", "desktop: DISPLAY", missing,
                    "DISPLAY is not set: no X display to drive (run vesk inside the X session)"});
  }
  // A check's name is a view: these texts live as long as the program.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& p : computer::desktop::kPrograms)
      out.push_back("desktop: " + std::string(p.name) + " (" + std::string(p.use) + ")");
    return out;
  }();
  // names[i] belongs to kPrograms[i], so the list above must be built in the same order and
  // without skipping a program. The rows keep views into it, which is why it is static and const.
  for (std::size_t i = 0; i < std::size(computer::desktop::kPrograms); ++i) {
    const computer::desktop::Program& p = computer::desktop::kPrograms[i];
    const std::string_view name = names[i];
    if (auto found = computer::desktop::find_on_path(p.name)) {
      rows.push_back({"19", name, CheckStatus::Pass, "found: " + *found});
    } else {
      rows.push_back({"19", name, missing, computer::desktop::missing_program(p.name)});
    }
  }
  return rows;
}

Components load_components() {
  Components c;
  // The text is built into the program, so a failure here comes from an edit to it. A debug build
  // stops at the assert; with NDEBUG the fields filled so far are returned. After a syntax error
  // install_dir is empty, so probe finds no directory and Gate 20 is skipped.
  try {
    const toml::table doc = toml::parse(kComponentsToml);
    c.install_dir = doc["install_dir"].value<std::string>().value();
    c.expected_version = doc["expected_version"].value<std::string>().value();
    for (const auto& e : *doc["executables"].as_array())
      c.executables.push_back(e.value<std::string>().value());
  } catch (...) {
    assert(false && "components.toml is valid TOML");
  }
  return c;
}

namespace {
// Directories already entered, by device and inode, so a cycle of links ends the walk.
void collect_into(const fs::path& dir, std::set<std::string>& names,
                  std::set<std::pair<dev_t, ino_t>>& seen) {
  struct stat st {};
  // The insert both marks the directory and tells whether it was seen before, so one reached by
  // several links is read only once.
  if (::stat(dir.c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  // A directory that cannot be opened or read further ends its own loop without an error; the
  // names gathered so far stay.
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // Follows links, so linked directories are entered as well; the device and inode pairs in
    // `seen` keep that finite.
    const bool is_dir = it->is_directory(e2);
    if (e2) continue;
    if (is_dir) {
      collect_into(it->path(), names, seen);
      continue;
    }
    const std::string base = it->path().filename().string();
    if (util::is_valid_utf8(base)) names.insert(base);
  }
}
}  // namespace

// Adds to `names` without clearing it, while the record of visited directories starts afresh on
// each call.
void collect(const fs::path& dir, std::set<std::string>& names) {
  std::set<std::pair<dev_t, ino_t>> seen;
  collect_into(dir, names, seen);
}

std::set<std::string> basenames(const fs::path& dir) {
  std::set<std::string> names;
  collect(dir, names);
  return names;
}

std::optional<std::vector<std::string>> probe(const Components& c) {
  std::string dir = c.install_dir;
  // Only the tilde is cut and the separator stays: with the home /home/u, "~/.codex/computer-use"
  // becomes "/home/u/.codex/computer-use". A form like "~name" is left alone, and so is the path
  // when the home is unknown.
  if (dir == "~" || dir.starts_with("~/") || dir.starts_with("~\\")) {
    if (auto home = platform::home_dir()) dir = home->string() + dir.substr(1);
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  const std::set<std::string> names = basenames(dir);
  std::vector<std::string> missing;
  // Compares file names only, at any depth below the install directory; a directory of that name
  // does not count, and execute bits are not looked at.
  for (const auto& exe : c.executables)
    if (!names.contains(exe)) missing.push_back(exe);
  return missing;
}

Check test_codex_ready() {
  constexpr std::string_view name = "Codex computer-use readiness (Gate 20)";
  const Components c = load_components();
  const auto missing = probe(c);
  // No value means there is no install directory, which differs from an empty list, where every
  // component was found.
  if (!missing) return {"20", name, CheckStatus::Skip, "no Codex computer-use install present"};
  if (!missing->empty()) {
    std::string list;
    for (const auto& m : *missing) list += (list.empty() ? "" : ", ") + m;
    return {"20", name, CheckStatus::Warn, "Codex computer-use incomplete — missing: " + list};
  }
  // Still a warning with all components found, because files on disk do not show that the service
  // works; this check has no passing result.
  return {"20", name, CheckStatus::Warn,
          "Codex components installed (expected v" + c.expected_version +
              "); service readiness — TCC, sender-trust, XPC session, guardian — is NOT "
              "verifiable from vesk (needs Full Disk Access + the authorized host path). "
              "Component presence is necessary, not sufficient."};
}

}  // namespace vesk::doctor::checks
