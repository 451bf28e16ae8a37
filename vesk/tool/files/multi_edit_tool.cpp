// The multi_edit tool: an ordered list of exact replacements applied in memory, then written
// once.
#include "vesk/permissions/file_uses.h"
#include "vesk/tool/files/diff.h"
#include "vesk/tool/files/files.h"
#include "vesk/tool/files/multi_edit.h"
#include "vesk/tool/files/read_state.h"
#include "vesk/tool/files/write_sequence.h"
#include "vesk/tool/helpers.h"
#include "vesk/tool/registry.h"
#include "vesk/util/path.h"
#include "vesk/util/utf8.h"

namespace vesk::tool::files {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The value `key` offers, or the one under `alt` only when the element lacks `key` entirely.
const json* pick(const json& obj, const char* key, const char* alt) {
  // An edits element that is a plain string or number ends up here; the null result lets from_json
  // report a missing field with the element's index.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // Presence decides, not type: {"old_str": null, "old_string": "x"} yields the null value, and
  // from_json then rejects the hunk.
  if (it != obj.end()) return &*it;
  it = obj.find(alt);
  return it == obj.end() ? nullptr : &*it;
}

// Replaces matches from left to right without overlap. `from` must not be empty, because pos would
// then stop advancing and the loop would not end; from_json guarantees this for hunks.
std::string replace_all_of(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, pos)) {
    out.append(text.substr(pos, at - pos));
    out.append(to);
    // The search resumes in the source text after the match, so inserted text is not searched
    // again: "a-a" with "a" to "aa" gives "aa-aa" and stops.
    pos = at + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::expected<EditPlan, std::string> EditPlan::from_json(const json& input) {
  // For input that is not an object the iterator is only a placeholder; the next test checks the
  // type first, so it is not dereferenced.
  auto edits = input.is_object() ? input.find("edits") : input.end();
  if (!input.is_object() || edits == input.end() || !edits->is_array())
    return std::unexpected("missing field 'edits' (expected array)");
  if (edits->empty()) return std::unexpected("edits must contain at least one hunk");
  EditPlan plan;
  for (std::size_t i = 0; i < edits->size(); ++i) {
    const json& e = (*edits)[i];
    std::string at = "edits[" + std::to_string(i) + "]: ";
    const json* o = pick(e, "old_str", "old_string");
    if (!o || !o->is_string()) return std::unexpected(at + "missing field 'old_str'");
    const json* n = pick(e, "new_str", "new_string");
    if (!n || !n->is_string()) return std::unexpected(at + "missing field 'new_str'");
    // An empty string matches at every position, so it names no place to edit, and replace_all_of
    // relies on its absence.
    if (o->get_ref<const std::string&>().empty())
      return std::unexpected(
          at +
          "old_str is empty \u2014 an edit must name existing text to replace. To turn one line "
          "into several, use ONE hunk: old_str = the line to remove, new_str = all the "
          "replacement lines. Do not split into replace + empty-append.");
    bool all = false;
    if (e.is_object()) {
      auto ra = e.find("replace_all");
      // Only a real boolean true switches this on; the string "true" or the number 1 leaves the
      // hunk in its stricter mode of exactly one match.
      all = ra != e.end() && ra->is_boolean() && ra->get<bool>();
    }
    plan.hunks.push_back(EditHunk{o->get<std::string>(), n->get<std::string>(), all});
  }
  return plan;
}

std::optional<std::string> edited_path(const json& input, bool nested_paths) {
  if (auto path = helpers::get_str_aliased(input, {"path", "file_path"})) return std::string(*path);
  // Reached only when the top level names no file. This covers requests that put the path inside
  // the hunks instead.
  if (nested_paths && input.is_object()) {
    auto edits = input.find("edits");
    if (edits != input.end() && edits->is_array()) {
      for (const json& e : *edits) {
        // Elements without a string path are passed over, so the first one that has it decides,
        // even if it is not the first in the list.
        const json* p = pick(e, "path", "file_path");
        if (p && p->is_string()) return p->get<std::string>();
      }
    }
  }
  if (auto active = state::active_file()) return util::to_utf8_lossy(active->native());
  return std::nullopt;
}

ToolOutput EditPlan::apply_to(const fs::path& expanded, const fs::path& target,
                              const std::string& shown) const {
  auto content = read_text_file(expanded);
  if (!content) return ToolOutput::err("cannot read '" + shown + "': " + content.error());
  // Hunks change this copy while `content` keeps the original, which the diff at the end needs as
  // its old side.
  std::string work = *content;
  for (std::size_t i = 0; i < hunks.size(); ++i) {
    const EditHunk& h = hunks[i];
    // Counts in the working copy, so each hunk sees the results of those before it: on the text
    // "a", the hunks a to b and then b to c succeed and give "c". Swapped, the first would fail
    // with "not found".
    std::size_t count = count_occurrences(work, h.old_str);
    std::string at = "edits[" + std::to_string(i) + "]: ";
    // The returns in this loop come before the only write, so a failure in the last hunk leaves
    // the file as it was even though earlier hunks matched.
    if (count == 0) return ToolOutput::err(at + "old_str not found in '" + shown + "'");
    if (count != 1 && !h.replace_all)
      return ToolOutput::err(at + "old_str appears " + std::to_string(count) + " times in '" +
                             shown + "' - add more context or set replace_all=true");
    // At this point there is either exactly one match or replace_all is set, so replacing every
    // match is right in both cases.
    work = replace_all_of(work, h.old_str, h.new_str);
  }
  // Reads went through `expanded`, but the write goes to `target`; both are handed on together
  // with the name used in messages.
  auto note = detail::write_sequence(expanded, target, shown, work);
  if (!note) return ToolOutput::err(note.error());
  return ToolOutput::ok("MultiEdit(" + shown + ", " + std::to_string(hunks.size()) + " hunks)" +
                        *note + "\n" + diff::unified_diff(shown, *content, work));
}

namespace {

class MultiEditTool final : public Tool {
 public:
  std::string_view name() const override { return "multi_edit"; }
  std::string_view description() const override {
    return "Apply multiple search-replace edits to a single file atomically. Requires a "
           "top-level \"path\" plus \"edits\": [{old_str,new_str}, \u2026]. Each old_str must "
           "match exactly (including whitespace) and be NON-EMPTY \u2014 new_str may be any "
           "length, so to turn one line into several, use one hunk (old_str=the line, "
           "new_str=the replacement lines); never a hunk with an empty old_str to \"append\". By "
           "default each old_str must appear exactly once; set replace_all=true for all "
           "occurrences. All hunks are validated before any write occurs.";
  }
  std::vector<std::string_view> aliases() const override { return {"multiedit", "multi_replace"}; }
  std::optional<std::string_view> search_hint() const override {
    return "apply multiple exact-match replacements to one file atomically";
  }
  // Advertises one spelling per field and requires a path; the call itself is more lenient and
  // also takes old_string, new_string, file_path and a missing path.
  json input_schema() const override {
    json hunk = {{"type", "object"},
                 {"properties",
                  {{"old_str", {{"type", "string"}, {"description", "Exact text to find."}}},
                   {"new_str", {{"type", "string"}, {"description", "Replacement text."}}},
                   {"replace_all",
                    {{"type", "boolean"},
                     {"description", "Replace every occurrence instead of exactly one."},
                     {"default", false}}}}},
                 {"required", {"old_str", "new_str"}}};
    return {{"type", "object"},
            {"properties",
             {{"path", {{"type", "string"}, {"description", "File to edit."}}},
              {"edits",
               {{"type", "array"},
                {"description", "Ordered list of search-replace hunks."},
                {"minItems", 1},
                {"items", hunk}}}}},
            {"required", {"path", "edits"}}};
  }
  ToolOutput call(json input, const fs::path& cwd, std::stop_token) const override {
    const std::optional<std::string> shown = edited_path(input, true);
    // No file was found, so the lookup of the top-level path must have failed too; it is repeated
    // here only to obtain its error text.
    if (!shown)
      return ToolOutput::err(
          helpers::get_str_aliased(input, {"path", "file_path"}).error().display());
    // The whole request is parsed before the target is looked up or the file read, so a malformed
    // hunk is reported first.
    auto plan = EditPlan::from_json(input);
    if (!plan) return ToolOutput::err(plan.error());
    const fs::path expanded = util::expand_path(*shown, cwd);
    auto target = detail::change_target(expanded, *shown, cwd);
    if (!target) return ToolOutput::err(target.error());
    return plan->apply_to(expanded, *target, *shown);
  }
};

const ToolRegistration kRegistration{{&multi_edit_factory}};

// Like an edit's, the report's diff shows lines of the file.
std::vector<permissions::FileUse> uses(const json& input) {
  // Must resolve the path with the same arguments as the tool's call; otherwise the use declared
  // here could name a different file from the one edited.
  auto path = edited_path(input, true);
  // A request that names no file declares no use; the call then answers it with an error.
  if (!path) return {};
  return {{*path, true, true}};
}
// The string has to match the tool's name() for the two to belong together.
const permissions::FileUseRegistration kUses{"multi_edit", &uses};

}  // namespace

std::unique_ptr<Tool> multi_edit_factory() { return std::make_unique<MultiEditTool>(); }

}  // namespace vesk::tool::files
