// The edit tool: one exact occurrence replaced, with a whole-line fallback that ignores each
// line's surrounding whitespace.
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
namespace {
namespace fs = std::filesystem;

// Replaces one piece of text in one file and reports the change as a diff. The tool's call reads
// the fields, resolves the path against the working directory and gets from change_target the file
// to write, which can differ from the named one when links are involved. apply then checks for
// staleness, reads, matches and builds the whole new text in memory before write_sequence touches
// the disk, so a failed match leaves the file alone. The permission hook at the end finds its path
// through the same helper as call.
ToolOutput apply(const fs::path& expanded, const fs::path& target, const std::string& shown,
                 std::string_view old_str, std::string_view new_str) {
  // This comes before the read, so a file changed since it was last seen is refused even if
  // old_str would still match.
  if (auto stale = state::stale_error(expanded)) return ToolOutput::err(*stale);
  auto content = read_text_file(expanded);
  if (!content) return ToolOutput::err("cannot read '" + shown + "': " + content.error());
  // Overlaps are not counted: "aa" in "aaa" gives 1, and find below then takes the first place,
  // offset 0. An empty old_str gives 1 only for an empty file, where new_str becomes the whole
  // content.
  std::size_t count = count_occurrences(*content, old_str);
  std::string updated;
  if (count == 1) {
    std::size_t at = content->find(old_str);
    updated = content->substr(0, at) + std::string(new_str) + content->substr(at + old_str.size());
  } else if (count == 0) {
    // The looser match is tried only when there is no exact one. Several exact matches are refused
    // below, so the fallback never chooses between them.
    auto fuzzy = fuzzy_replace(*content, old_str, new_str);
    if (!fuzzy) return ToolOutput::err("old_str not found in '" + shown + "'");
    updated = std::move(*fuzzy);
  } else {
    return ToolOutput::err("old_str appears " + std::to_string(count) + " times in '" + shown +
                           "' - add more context to make it unique");
  }
  auto note = detail::write_sequence(expanded, target, shown, updated);
  if (!note) return ToolOutput::err(note.error());
  // The diff compares the two texts held in memory, so it needs no second read after the write.
  return ToolOutput::ok("Update(" + shown + ")" + *note + "\n" +
                        diff::unified_diff(shown, *content, updated));
}

class EditTool final : public Tool {
 public:
  std::string_view name() const override { return "edit"; }
  std::string_view description() const override {
    return "Replace exactly one occurrence of old_str with new_str in a file. new_str may be any "
           "length \u2014 fewer OR more lines than old_str \u2014 so to turn one line into "
           "several, replace that line in a SINGLE edit (do not delete then re-add). old_str "
           "must match exactly (including whitespace) and appear exactly once.";
  }
  std::vector<std::string_view> aliases() const override { return {"replace", "sed"}; }
  std::optional<std::string_view> search_hint() const override {
    return "string-replace editing \u2014 find and replace exactly one occurrence";
  }
  nlohmann::json input_schema() const override {
    return {{"type", "object"},
            {"properties",
             {{"path", {{"type", "string"}, {"description", "File to edit."}}},
              {"old_str", {{"type", "string"}, {"description", "Exact text to find and replace."}}},
              {"new_str", {{"type", "string"}, {"description", "Replacement text."}}}}},
            {"required", {"path", "old_str", "new_str"}}};
  }
  ToolOutput call(nlohmann::json input, const fs::path& cwd, std::stop_token) const override {
    const std::optional<std::string> shown = edited_path(input, false);
    // edited_path can only say that it found no path, so the fields are looked up again for the
    // error text. This relies on that lookup failing too, since error() may be called only on a
    // failed result.
    if (!shown)
      return ToolOutput::err(
          helpers::get_str_aliased(input, {"path", "file_path"}).error().display());
    auto old_str = helpers::get_str_aliased(input, {"old_str", "old_string"});
    if (!old_str) return ToolOutput::err(old_str.error().display());
    auto new_str = helpers::get_str_aliased(input, {"new_str", "new_string"});
    if (!new_str) return ToolOutput::err(new_str.error().display());
    const fs::path expanded = util::expand_path(*shown, cwd);
    // A link inside the working directory that leads out of it is refused here, before the file is
    // read.
    auto target = detail::change_target(expanded, *shown, cwd);
    if (!target) return ToolOutput::err(target.error());
    return apply(expanded, *target, *shown, *old_str, *new_str);
  }
};

const ToolRegistration kRegistration{{&edit_factory}};

// The diff of an edit shows the lines around the change: the file is read as well as changed.
std::vector<permissions::FileUse> uses(const nlohmann::json& input) {
  // The same helper and flag as in call, so an edit without a path is declared for the active
  // file. With no path at all there is nothing to declare, and call refuses such input.
  auto path = edited_path(input, false);
  if (!path) return {};
  return {{*path, true, true}};
}
const permissions::FileUseRegistration kUses{"edit", &uses};

}  // namespace

std::unique_ptr<Tool> edit_factory() { return std::make_unique<EditTool>(); }

}  // namespace vesk::tool::files
