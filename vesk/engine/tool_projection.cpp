// The family table, projection, family line, widening and the round-0 tool choice.
#include "vesk/engine/tool_projection.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "vesk/util/platform.h"
#include "vesk/util/text_case.h"

namespace vesk::engine::tool_projection {
namespace {

// Each entry has the same TOML form as a user's family file, so both go through parse_family.
// Order counts: a tool listed in two families belongs to the earlier one.
constexpr std::array<std::string_view, 5> kBuiltin = {
    R"(# Reading and changing files: always attached.
name = "files"
tools = ["read", "write", "edit", "list", "multi_edit", "apply_patch", "notebook_edit"]
baseline = true
)",
    R"(name = "search"
tools = ["grep", "glob", "code_search", "codemap"]
)",
    R"(name = "shell"
tools = ["bash"]
baseline = true
)",
    R"(name = "tasks"
tools = ["todo_write", "todo_read", "task_create", "task_get", "task_list", "task_update"]
)",
    R"(name = "web"
tools = ["web_fetch", "web_search"]
)",
};

// Strict about what it reads: a missing name or tools key, a tool that is not a string or a
// baseline that is not a boolean refuses the whole family. Other keys are ignored, and baseline
// defaults to false.
std::optional<Family> parse_family(std::string_view text) {
  try {
    toml::table doc = toml::parse(text);
    Family f;
    const auto* name = doc.get("name");
    const auto* tools = doc.get("tools");
    if (!name || !tools || !name->is_string()) return std::nullopt;
    f.name = name->as_string()->get();
    const toml::array* a = tools->as_array();
    if (!a) return std::nullopt;
    for (const auto& t : *a) {
      if (!t.is_string()) return std::nullopt;
      f.tools.push_back(t.as_string()->get());
    }
    if (const auto* b = doc.get("baseline")) {
      if (!b->is_boolean()) return std::nullopt;
      f.baseline = b->as_boolean()->get();
    }
    return f;
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

// User families replace the built-in ones rather than adding to them. One bad file makes parse_all
// give nothing, and no files give an empty list; both fall through to the built-in texts.
std::vector<Family> build_table() {
  if (auto user = table::parse_all(table::user_texts()); user && !user->empty()) {
    return std::move(*user);
  }
  std::vector<std::string> texts(kBuiltin.begin(), kBuiltin.end());
  return table::parse_all(texts).value_or(std::vector<Family>{});
}

// Guards the pointer alone. A published vector is not changed afterwards, so readers use it
// without the lock.
std::mutex table_mutex;
std::vector<Family>* current_table = nullptr;

std::string lower(std::string_view text) { return util::lower_full(text); }

bool lists(const Family& f, std::string_view tool) {
  return std::find(f.tools.begin(), f.tools.end(), tool) != f.tools.end();
}

// The pointer leads into the table and stays valid because tables are not freed.
const Family* first_family_of(std::string_view tool) {
  for (const auto& f : table::table()) {
    if (lists(f, tool)) return &f;
  }
  return nullptr;
}

}  // namespace

namespace table {

const std::vector<Family>& table() {
  // Held while the table is built, so two first callers cannot both build it. Nothing under
  // build_table may call table(), since the mutex is not recursive.
  std::lock_guard lock(table_mutex);
  // Never freed: readers hold references for the life of the process.
  if (!current_table) current_table = new std::vector<Family>(build_table());
  return *current_table;
}

void install_for_testing(std::vector<Family> families) {
  std::lock_guard lock(table_mutex);
  // The previous table is left allocated, because references to it may still be in use.
  current_table = new std::vector<Family>(std::move(families));
}

std::optional<std::string> family_of(std::string_view tool) {
  const Family* f = first_family_of(tool);
  if (!f) return std::nullopt;
  return f->name;
}

std::vector<std::string> user_texts() {
  auto home = platform::home_dir();
  if (!home) return {};
  std::error_code ec;
  std::vector<std::filesystem::path> paths;
  std::filesystem::directory_iterator it(*home / ".vesk" / "tool_families", ec);
  if (ec) return {};
  // Files that cannot be opened are skipped further down, but an empty .toml file still yields a
  // text, which has no name and so makes parse_all refuse the whole set.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".toml") paths.push_back(it->path());
  }
  // Directory order is unspecified, while table order decides which family owns a shared tool;
  // sorting by path makes that the same on each run.
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> texts;
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    if (!in) continue;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) continue;
    texts.push_back(buf.str());
  }
  return texts;
}

// All or nothing. No texts give an empty list, not nullopt, so a caller can tell "none" from
// "bad".
std::optional<std::vector<Family>> parse_all(const std::vector<std::string>& texts) {
  std::vector<Family> out;
  for (const auto& t : texts) {
    auto f = parse_family(t);
    if (!f) return std::nullopt;
    out.push_back(std::move(*f));
  }
  return out;
}

}  // namespace table

namespace select {
std::vector<std::string> baseline_select() {
  std::vector<std::string> out;
  for (const auto& f : table::table()) {
    if (f.baseline) out.insert(out.end(), f.tools.begin(), f.tools.end());
  }
  return out;
}
}  // namespace select

namespace mode {
ProjectionMode read() {
  const char* v = std::getenv("VESK_TOOL_PROJECTION");
  if (!v) return ProjectionMode::Auto;
  const std::string_view s(v);
  // Other spellings, such as "OFF" or "1", fall through to Auto.
  if (s == "off" || s == "Off") return ProjectionMode::Off;
  if (s == "on" || s == "On") return ProjectionMode::On;
  return ProjectionMode::Auto;
}
}  // namespace mode

namespace seed {
// Turns used tool names into family names: {"grep", "read"} gives {"search"}, since the family of
// read is baseline and needs no widening.
Names seed_widened(const Names& used) {
  Names out;
  for (const auto& name : used) {
    const Family* f = first_family_of(name);
    if (f && !f->baseline) out.insert(f->name);
  }
  return out;
}
}  // namespace seed

namespace widen {
std::optional<std::string> detect(std::string_view text,
                                  const std::vector<session::ToolCallRecord>& calls,
                                  const std::vector<std::string>& offered) {
  const std::string l = lower(text);
  for (const auto& f : table::table()) {
    // Both sides are lower-cased, so "FAMILY:search" in a reply finds the family whatever its
    // case. When several are named, table order decides, not their order in the text.
    if (l.find(lower("family:" + f.name)) != std::string::npos) return f.name;
  }
  for (const auto& c : calls) {
    // A call to an offered tool asks for nothing new. A call to grep while it is held back counts
    // as asking for "search".
    if (!offered.empty() && std::find(offered.begin(), offered.end(), c.name) != offered.end()) {
      continue;
    }
    if (const Family* f = first_family_of(c.name)) return f->name;
  }
  return std::nullopt;
}
}  // namespace widen

namespace fam_line {
std::string build(const Names& offered, const Names& kept) {
  std::vector<std::string> entries;
  for (const auto& f : table::table()) {
    std::vector<std::string> hidden;
    for (const auto& t : f.tools) {
      // With read, grep and glob offered and read kept, the entry becomes "search(grep,glob)";
      // tools of the family that were not offered stay unnamed.
      if (offered.contains(t) && !kept.contains(t)) hidden.push_back(t);
    }
    if (!hidden.empty()) entries.push_back(fmt::format("{}({})", f.name, fmt::join(hidden, ",")));
  }
  if (entries.empty()) return {};
  return fmt::format(
      "\n\nOther capability families exist but their tools are not attached this turn: {}. If "
      "the task needs one, reply with exactly FAMILY:<name> and it will be attached.",
      fmt::join(entries, ", "));
}
}  // namespace fam_line

namespace project {
Projection c_project(std::vector<provider::ToolDef> tools, const Names& widened) {
  const auto base = select::baseline_select();
  const Names baseline(base.begin(), base.end());
  Names offered, kept;
  Projection p;
  for (auto& t : tools) {
    offered.insert(t.name);
    const Family* f = first_family_of(t.name);
    // The baseline set holds tool names while widened holds family names. A tool of no family
    // stays, as there would be no family name to ask for it by.
    if (!f || baseline.contains(t.name) || widened.contains(f->name)) {
      kept.insert(t.name);
      p.tools.push_back(std::move(t));
    }
  }
  std::string line = fam_line::build(offered, kept);
  if (!line.empty()) p.family_line = std::move(line);
  return p;
}
}  // namespace project

Projection apply(std::string_view provider_id, std::vector<provider::ToolDef> tools,
                 const Names& used, const Names& widened) {
  // Off applies the budget gate alone, On projects for whichever provider, and Auto leaves remote
  // providers' tools as they came.
  switch (mode::read()) {
    case ProjectionMode::Off:
      return {tool_budget::gated(tool_budget::store::load_config(), provider_id, std::move(tools),
                                 used),
              std::nullopt};
    case ProjectionMode::On:
      return project::c_project(std::move(tools), widened);
    case ProjectionMode::Auto:
      break;
  }
  if (!tool_budget::is_local_provider(provider_id)) return {std::move(tools), std::nullopt};
  Projection p = project::c_project(std::move(tools), widened);
  // The gate runs after projection, so the family line does not mention what the gate itself
  // drops.
  p.tools =
      tool_budget::gated(tool_budget::store::load_config(), provider_id, std::move(p.tools), used);
  return p;
}

namespace choice {
provider::ToolChoice compute(bool requires_tool, const std::vector<std::string>& offered) {
  using provider::ToolChoice;
  if (!requires_tool) return ToolChoice{ToolChoice::Auto{}};
  std::vector<std::string> candidates;
  for (const auto& n : offered) {
    if (first_family_of(n)) candidates.push_back(n);
  }
  // With no offered tool in the table, all offered ones are candidates. A single candidate is
  // forced by name, and an empty offer yields Auto because a required call could not be met.
  if (candidates.empty()) candidates = offered;
  if (candidates.empty()) return ToolChoice{ToolChoice::Auto{}};
  if (candidates.size() == 1) return ToolChoice{ToolChoice::Tool{candidates.front()}};
  return ToolChoice{ToolChoice::Required{}};
}
}  // namespace choice

}  // namespace vesk::engine::tool_projection
