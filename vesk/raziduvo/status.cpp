/*
 * Gathers the state of the lanes from the disk and the configuration into one value, then prints
 * that value as text. The configuration is loaded first because it supplies the lane paths that
 * the directory walks need. Printing the collected value touches no disk; pending work and
 * leftover copies are looked up afterwards and written straight to the stream. A directory that
 * cannot be opened reads as empty, so only a failed configuration load stops the report.
 */
#include "vesk/raziduvo/status.h"

#include <algorithm>
#include <utility>

#include "vesk/raziduvo/config.h"
#include "vesk/raziduvo/history_index.h"
#include "vesk/raziduvo/paths.h"
#include "vesk/raziduvo/unfinished.h"
#include "vesk/util/utf8.h"

namespace vesk::raziduvo::status {
namespace fs = std::filesystem;

namespace list {
namespace read_symlink {
// Follows one step only and does not ask whether the target exists, so a dangling link is still
// reported. The joined path is not normalised: content "../x" in "/a/b/active" gives "/a/b/../x".
std::optional<types::SymlinkTarget> read_symlink(const fs::path& link) {
  std::error_code ec;
  fs::path content = fs::read_symlink(link, ec);
  if (ec) return std::nullopt;
  if (content.is_absolute()) return types::SymlinkTarget{link, content};
  // A bare name such as "active" has no directory to join the relative content to.
  if (!link.has_parent_path()) return std::nullopt;
  return types::SymlinkTarget{link, link.parent_path() / content};
}
}  // namespace read_symlink

namespace {

// Keeps only links whose names yield an index; other entries and unreadable links are passed over
// without an error.
std::vector<types::SymlinkTarget> read_history_ring(const fs::path& history) {
  std::vector<std::pair<std::uint64_t, types::SymlinkTarget>> ring;
  std::error_code ec;
  fs::directory_iterator it(history, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error halfway ends the walk but keeps the links read so far.
    if (ec) break;
    // Separate from `ec`, so trouble with one entry skips that entry and does not end the walk.
    std::error_code sec;
    if (!it->is_symlink(sec) || sec) continue;
    auto index = history_index::parse_history_index::parse_history_index(
        util::to_utf8_lossy(it->path().filename().string()));
    if (!index) continue;
    auto target = read_symlink::read_symlink(it->path());
    if (!target) continue;
    ring.emplace_back(*index, std::move(*target));
  }
  // The order comes from the parsed number, highest first, and not from the name or a file time:
  // 9, 10 and 2 become 10, 9, 2, where sorting as text would put 9 first. Equal numbers keep the
  // order in which they were read.
  std::stable_sort(ring.begin(), ring.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<types::SymlinkTarget> out;
  for (auto& [_, t] : ring) out.push_back(std::move(t));
  return out;
}

}  // namespace

namespace list_final_slots {
std::vector<types::SlotStatus> list_final_slots(const fs::path& final_lane) {
  std::vector<types::SlotStatus> slots;
  std::error_code ec;
  fs::directory_iterator it(final_lane, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    // This test follows links, so a link to a directory counts as a slot too, while plain files
    // are left out.
    if (!fs::is_directory(it->path(), sec)) continue;
    types::SlotStatus s;
    s.name = util::to_utf8_lossy(it->path().filename().string());
    // Stays empty when there is no such link; the slot is listed all the same and printed as
    // missing.
    s.active = read_symlink::read_symlink(it->path() / "active");
    s.history = read_history_ring(it->path() / "history");
    slots.push_back(std::move(s));
  }
  // Directory iteration has no fixed order; sorting keeps the report the same from one run to the
  // next.
  std::sort(slots.begin(), slots.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return slots;
}
}  // namespace list_final_slots

namespace list_candidates {
// Returns whole paths, sorted, where the slots above carry only their names. Plain files in the
// lane are ignored.
std::vector<fs::path> list_candidates(const fs::path& test_lane) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(test_lane, ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    if (fs::is_directory(it->path(), sec)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace list_candidates
}  // namespace list

namespace collect {
// The lanes that are walked and the lanes that are printed come from the same loaded
// configuration, so they cannot disagree within a report.
Result<types::RaziduvoStatus> collect_status() {
  auto cfg = config::load::load();
  if (!cfg) return fail(std::move(cfg.error()));
  types::RaziduvoStatus s;
  s.final_slots = list::list_final_slots::list_final_slots(cfg->lanes.final_);
  s.candidates = list::list_candidates::list_candidates(cfg->lanes.test);
  s.config_path = paths::raziduvo_root() / "raziduvo.toml";
  s.root = cfg->root;
  s.base = cfg->lanes.base;
  s.test = cfg->lanes.test;
  s.final_ = cfg->lanes.final_;
  s.active_model = cfg->file.active_model;
  s.enabled = cfg->enabled;
  return s;
}
}  // namespace collect

namespace print {
namespace print_slot {
// The star marks the slot whose name equals the configured active model, as in "[a *]"; with no
// model configured no slot gets one. It says nothing about the active link, which may still be
// missing.
void print_slot(const types::SlotStatus& slot, const std::optional<std::string>& active_model,
                std::ostream& out) {
  out << "    [" << slot.name << (active_model && *active_model == slot.name ? " *" : "")
      << "]\n";
  if (slot.active) {
    out << "      active:  " << slot.active->link.string() << " -> "
        << slot.active->target.string() << "\n";
  } else {
    out << "      active:  (missing)\n";
  }
  if (slot.history.empty()) {
    out << "      history: (empty ring)\n";
    return;
  }
  out << "      history ring (newest first):\n";
  for (std::size_t i = 0; i < slot.history.size(); ++i) {
    // The number shown is the position in the sorted ring, not the index from the link's name:
    // links numbered 10 and 9 print as [0] and [1].
    out << "        [" << i << "] " << slot.history[i].link.string() << " -> "
        << slot.history[i].target.string() << "\n";
  }
}
}  // namespace print_slot

namespace print_status {
void print_status(const types::RaziduvoStatus& s, std::ostream& out) {
  out << "Raziduvo status\n";
  out << "  root:         " << s.root.string() << "\n";
  out << "  config:       " << s.config_path.string() << "\n";
  out << "  enabled:      " << (s.enabled ? "yes" : "no") << "\n";
  out << "  active_model: " << s.active_model.value_or("(unset)") << "\n";
  out << "  lanes:\n";
  out << "    1_base:  " << s.base.string() << "\n";
  out << "    2_test:  " << s.test.string() << "\n";
  out << "    3_final: " << s.final_.string() << "\n";
  if (s.final_slots.empty()) {
    out << "  final slots: (none)\n";
  } else {
    out << "  final slots:\n";
    for (const auto& slot : s.final_slots) print_slot::print_slot(slot, s.active_model, out);
  }
  if (s.candidates.empty()) {
    out << "  candidates:  (none under 2_test/)\n";
  } else {
    out << "  candidates (2_test/):\n";
    for (const auto& c : s.candidates) out << "    " << c.string() << "\n";
  }
}
}  // namespace print_status
}  // namespace print

namespace run {
Result<void> run_status(std::ostream& out) {
  auto s = collect::collect_status();
  if (!s) return fail(std::move(s.error()));
  print::print_status::print_status(*s, out);
  // What killed commands left: said only when there is something.
  if (auto op = unfinished::load()) {
    out << "  pending:      " << op->op << " of " << op->candidate << " (pid " << op->pid
        << (unfinished::abandoned(*op) ? ", ended before it finished; `raziduvo resume` serves "
                                       : ", running; it serves ")
        << op->prior.value_or("nothing recorded") << " again)\n";
  }
  // Looks in the final lane that was just reported, not in a path loaded anew.
  const auto left = unfinished::find(s->final_);
  if (!left.empty()) {
    std::uint64_t bytes = 0;
    for (const auto& l : left) bytes += l.bytes;
    // The shift turns bytes into whole MiB, rounding down: 1572864 bytes print as 1, and anything
    // below 1048576 as 0.
    out << "  leftovers:    " << left.size() << " unfinished cop"
        << (left.size() == 1 ? "y" : "ies") << ", " << (bytes >> 20)
        << " MB (removed by the next promotion)\n";
    for (const auto& l : left) out << "    " << l.path.string() << "\n";
  }
  out.flush();
  return {};
}
}  // namespace run
}  // namespace vesk::raziduvo::status
