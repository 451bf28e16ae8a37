// The write tool: a whole file created or replaced, behind the read-state gates.
#include "vesk/permissions/file_uses.h"
#include "vesk/streaming_ui/streaming.h"
#include "vesk/tool/files/diff.h"
#include "vesk/tool/files/files.h"
#include "vesk/tool/files/read_state.h"
#include "vesk/tool/files/write_sequence.h"
#include "vesk/tool/helpers.h"
#include "vesk/tool/registry.h"
#include "vesk/util/error.h"
#include "vesk/util/path.h"

namespace vesk::tool::files {
namespace {
namespace fs = std::filesystem;

// The first gate that refuses, as the model's error text.
std::optional<std::string> pre_write_gates(const fs::path& expanded, std::string_view shown,
                                           bool overwrite) {
  std::error_code ec;
  // The status follows links, so a link to nothing counts as absent. Passing ec keeps a failed
  // lookup from throwing.
  bool exists = fs::exists(fs::status(expanded, ec));
  // An existing file passes if the caller asked to overwrite or if the read state already knows
  // it; a new file needs neither.
  if (exists && !overwrite && !state::is_tracked(expanded))
    return "file '" + std::string(shown) +
           "' already exists. Read it first, or set overwrite=true to replace it.";
  if (expanded.has_parent_path()) {
    // This resets ec, which may still hold the lookup's error for a new file. Directories that
    // already exist are no error, so ec is tested and not the return value.
    fs::create_directories(expanded.parent_path(), ec);
    if (ec)
      return "cannot create directories for '" + std::string(shown) +
             "': " + Error::io(ec).message();
  }
  // This gate comes last and applies with overwrite=true as well: the flag excuses an unread file,
  // not a stale one.
  return state::stale_error(expanded);
}

// Keeps no state of its own; what was read or written earlier lives in the shared read state,
// which the gates consult and write_sequence updates.
class WriteTool final : public Tool {
 public:
  std::string_view name() const override { return "write"; }
  std::string_view description() const override {
    return "Write content to a file, REPLACING the file's entire contents (or creating it if it "
           "does not exist). This is a FULL overwrite \u2014 it does NOT append or merge. To ADD "
           "to, or change part of, an EXISTING file WITHOUT losing what is already there, use "
           "the `edit` tool instead \u2014 never call write with only the new text, or the old "
           "content is lost. Atomic temp-then-rename; an existing file vesk has not read still "
           "needs overwrite=true.";
  }
  std::vector<std::string_view> aliases() const override { return {"create"}; }
  std::optional<std::string_view> search_hint() const override {
    return "create or overwrite a file with atomic write";
  }
  // Offers only "path", though call also accepts "file_path". The registry test compares the
  // "required" list exactly, so a change there must be made in both places.
  nlohmann::json input_schema() const override {
    return {{"type", "object"},
            {"properties",
             {{"path", {{"type", "string"}, {"description", "File path to create."}}},
              {"content", {{"type", "string"}, {"description", "Full file content."}}},
              {"overwrite",
               {{"type", "boolean"},
                {"description", "Allow overwriting an existing file."},
                {"default", false}}}}},
            {"required", {"path", "content"}}};
  }
  ToolOutput call(nlohmann::json input, const fs::path& cwd, std::stop_token) const override {
    // The result is a view into input, which this call owns, so it stays valid to the end. "path"
    // wins if both keys hold strings.
    auto path = helpers::get_str_aliased(input, {"path", "file_path"});
    if (!path) return ToolOutput::err(path.error().display());
    auto content = helpers::get_str(input, "content");
    if (!content) return ToolOutput::err(content.error().display());
    // Anything but a JSON boolean, such as the string "true", counts as false.
    bool overwrite = helpers::get_bool(input, "overwrite").value_or(false);
    fs::path expanded = util::expand_path(*path, cwd);
    // Must come before the gates, because they create missing parent directories: a path refused
    // here leaves none behind.
    auto target = detail::change_target(expanded, *path, cwd);
    if (!target) return ToolOutput::err(target.error());
    // The gates take the name the model used, while the write goes to the target. That fits
    // because write_sequence records both names after a write.
    if (auto refusal = pre_write_gates(expanded, *path, overwrite))
      return ToolOutput::err(*refusal);
    auto note = detail::write_sequence(expanded, *target, *path, *content);
    if (!note) return ToolOutput::err(note.error());
    // The note is empty or starts with a space, so it can follow the closing bracket directly.
    return ToolOutput::ok("Create(" + streaming_ui::abbreviate_path(*path) + ")" + *note + "\n" +
                          diff::new_file_preview(*path, *content));
  }
};

// Registration happens when this object is constructed at program start. When linked from a static
// library, the object file is kept only if something refers to it, for instance through
// write_factory.
const ToolRegistration kRegistration{{&write_factory}};

// Reads the same keys in the same order as call, so the path judged for permission is the one
// written; change both together. Without a path there is nothing to report, and call refuses that
// input anyway.
std::vector<permissions::FileUse> uses(const nlohmann::json& input) {
  auto path = helpers::get_str_aliased(input, {"path", "file_path"});
  if (!path) return {};
  return {{std::string(*path), false, true}};
}
const permissions::FileUseRegistration kUses{"write", &uses};

}  // namespace

std::unique_ptr<Tool> write_factory() { return std::make_unique<WriteTool>(); }

}  // namespace vesk::tool::files
