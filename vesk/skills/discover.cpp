/*
 * Builds the list of skill directories and reads the skills inside one of them. discover_roots
 * offers candidates to push_if_dir, which filters them against a shared set of directories already
 * taken, and then sorts the survivors by depth. scan_skill_dir works on a single root and filters
 * its listing by name and by the presence of SKILL.md before it reads descriptions and manifests.
 * File system errors arrive as error codes, so an unreadable directory shortens the result instead
 * of throwing.
 */
#include "vesk/skills/discover.h"

#include <fmt/format.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <iterator>
#include <mutex>
#include <set>
#include <utility>

#include "vesk/skills/parser.h"
#include "vesk/util/platform.h"
#include "vesk/util/rt/process.h"
#include "vesk/util/utf8.h"

namespace vesk::skills::discover {
namespace fs = std::filesystem;

namespace {

// A `which` that cannot be run at all counts the same as one that finds nothing.
bool program_on_path(const std::string& program) {
  rt::Command cmd;
  cmd.argv = {"which", program};
  cmd.out = rt::Stdio::Null;
  cmd.err = rt::Stdio::Null;
  auto r = rt::run(cmd);
  return r && r->status.success();
}

// Counts path components, the root directory included: "/a/b" gives 3.
std::ptrdiff_t depth(const fs::path& p) { return std::distance(p.begin(), p.end()); }

// Roots are discovered again at every watcher restart and rescan; the user hears about a
// missing delegate program once per run, in colour only on a terminal.
void note_skipped_delegate(const fs::path& candidate, const std::string& delegate) {
  static std::mutex mutex;
  static std::set<std::pair<fs::path, std::string>> told;
  std::lock_guard lock(mutex);
  // The insertion is test and record in one step under the lock, so two threads cannot both report
  // the same pair.
  if (!told.emplace(candidate, delegate).second) return;
  const std::string line =
      fmt::format("skip delegate {}: `{}` not in PATH", candidate.string(), delegate);
  if (::isatty(STDERR_FILENO)) {
    std::cerr << "\x1b[33m" << line << "\x1b[0m\n" << std::flush;
  } else {
    std::cerr << line << '\n' << std::flush;
  }
}

}  // namespace

void push_if_dir(std::vector<SkillRoot>& roots, std::set<fs::path>& seen, const fs::path& candidate,
                 const std::optional<std::string>& delegate) {
  std::error_code ec;
  fs::path canonical = fs::canonical(candidate, ec);
  // A path that cannot be resolved, such as a missing one, is looked up as given; the directory
  // test below then drops it if it does not exist.
  if (ec) canonical = candidate;
  if (seen.contains(canonical)) return;
  if (!fs::is_directory(candidate, ec)) return;
  if (delegate && !program_on_path(*delegate)) {
    note_skipped_delegate(candidate, *delegate);
    return;
  }
  // Recorded only after the checks have passed, so a dropped candidate does not block a later one
  // that resolves to the same directory.
  seen.insert(std::move(canonical));
  roots.push_back({candidate, delegate});
}

std::vector<SkillRoot> discover_roots(const std::optional<fs::path>& start) {
  std::vector<SkillRoot> roots;
  std::set<fs::path> seen;
  if (start) {
    std::error_code ec;
    // The walk needs an absolute path: a relative one runs out of parents at its own first
    // component and would miss its real ancestors.
    fs::path dir = start->is_absolute() ? *start : fs::absolute(*start, ec);
    if (ec) dir = *start;
    for (;;) {
      push_if_dir(roots, seen, dir / ".vesk/skills", std::nullopt);
      push_if_dir(roots, seen, dir / ".agents/skills", std::nullopt);
      fs::path up = dir.parent_path();
      // The parent of "/" is "/" again, so the comparison ends the walk there; the test for an
      // empty parent ends it for a relative path.
      if (up.empty() || up == dir) break;
      dir = std::move(up);
    }
  }
  if (const auto home = platform::home_dir()) {
    push_if_dir(roots, seen, *home / ".vesk/vesk-skills", std::nullopt);
    // When `start` lies below the home directory, the walk has already offered this path and
    // `seen` turns it away here.
    push_if_dir(roots, seen, *home / ".vesk/skills", std::nullopt);
    push_if_dir(roots, seen, *home / ".claude/skills", "claude");
    push_if_dir(roots, seen, *home / ".codex/skills", "codex");
  }
  // With home "/h" and start "/h/p", "/h/p/.vesk/skills" has 5 components and goes before
  // "/h/.vesk/skills" with 4. The sort must be stable to keep roots of equal depth in the order
  // they were offered.
  std::stable_sort(roots.begin(), roots.end(), [](const SkillRoot& a, const SkillRoot& b) {
    return depth(a.path) > depth(b.path);
  });
  return roots;
}

std::optional<std::string> candidate_name(const fs::path& entry) {
  std::string name = util::to_utf8_lossy(entry.filename().native());
  if (name.starts_with('.') || name.find(".backup.") != std::string::npos) return std::nullopt;
  return name;
}

bool has_skill_file(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "SKILL.md", ec);
}

std::optional<PluginManifest> load_plugin_manifest(const fs::path& dir) {
  // A path that ends in a slash has no filename, hence no default name for the manifest.
  if (!dir.has_filename()) return std::nullopt;
  PluginManifest m{util::to_utf8_lossy(dir.filename().native()), std::nullopt, std::nullopt};
  const fs::path file = dir / "plugin.toml";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return m;
  const auto text = util::read_utf8_file(file);
  if (!text) return std::nullopt;
  toml::table doc;
  try {
    doc = toml::parse(*text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  // An absent key leaves its default in place, while a key holding anything but a string rejects
  // the whole manifest.
  std::optional<std::string> fields[3];
  const char* keys[3] = {"name", "version", "description"};
  for (int i = 0; i < 3; ++i) {
    const toml::node* n = doc.get(keys[i]);
    if (!n) continue;
    if (!n->is_string()) return std::nullopt;
    fields[i] = n->as_string()->get();
  }
  if (fields[0]) m.name = *fields[0];
  m.version = fields[1];
  m.description = fields[2];
  return m;
}

std::vector<SkillEntry> scan_skill_dir(const fs::path& root) {
  std::vector<SkillEntry> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  // A failed increment sets `ec` and ends the loop; the skills found up to then are still
  // returned.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    const auto name = candidate_name(dir);
    if (!name || !has_skill_file(dir)) continue;
    std::string description =
        parse_description(dir / "SKILL.md").value_or(fmt::format("Skill: {}", *name));
    out.push_back({*name, std::move(description), dir / "SKILL.md", load_plugin_manifest(dir),
                   SkillSource::native()});
  }
  return out;
}

}  // namespace vesk::skills::discover
