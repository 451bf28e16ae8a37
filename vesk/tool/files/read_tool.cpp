// The read tool: a file's text, or a range of its lines, numbered.
#include "vesk/context/ignore/matcher.h"
#include "vesk/tool/files/files.h"
#include "vesk/tool/files/read_state.h"
#include "vesk/tool/helpers.h"
#include "vesk/tool/registry.h"
#include "vesk/util/path.h"

namespace vesk::tool::files {
namespace {

// Returns a file's lines with their numbers and records that the file was seen. validate_input
// turns away four device names; call resolves the path, asks the ignore rules, reads the text,
// renders the wanted range and then updates the read-state. That last step makes the file the
// default for edits without a path and gives later staleness checks their reference time.
class ReadTool final : public Tool {
 public:
  std::string_view name() const override { return "read"; }
  std::string_view description() const override {
    return "Read a file. Optionally specify start_line and end_line (1-based). Returns the file "
           "content (or slice) as plain text.";
  }
  std::vector<std::string_view> aliases() const override { return {"cat", "view"}; }
  std::optional<std::string_view> search_hint() const override {
    return "read file contents with optional line range";
  }
  bool is_concurrency_safe() const override { return true; }
  nlohmann::json input_schema() const override {
    return {{"type", "object"},
            {"properties",
             {{"path", {{"type", "string"}, {"description", "Absolute or relative file path."}}},
              {"start_line", {{"type", "integer"}, {"description", "First line (1-based)."}}},
              {"end_line", {{"type", "integer"}, {"description", "Last line (1-based)."}}}}},
            {"required", {"path"}}};
  }
  ValidationResult validate_input(const nlohmann::json& input) const override {
    auto path = helpers::get_str_aliased(input, {"path", "file_path"});
    // Compares the path as typed, before any expansion. A missing path counts as valid here, since
    // call reports it with its own error.
    if (path && (*path == "/dev/tty" || *path == "/dev/zero" || *path == "/dev/random" ||
                 *path == "/dev/urandom"))
      return ValidationResult::fail("refusing device file", 1);
    return ValidationResult::valid();
  }
  ToolOutput call(nlohmann::json input, const std::filesystem::path& cwd,
                  std::stop_token) const override {
    auto path = helpers::get_str_aliased(input, {"path", "file_path"});
    if (!path) return ToolOutput::err(path.error().display());
    std::filesystem::path expanded = util::expand_path(*path, cwd);
    // Asked before the file is opened, so an excluded file's content is not loaded.
    if (auto refusal = context::check_path(cwd, expanded)) return ToolOutput::err(*refusal);
    auto text = read_text_file(expanded);
    if (!text) return ToolOutput::err("cannot read '" + expanded.string() + "': " + text.error());
    // Either bound may be absent, which leaves that side of the range open.
    auto rendered = rendered_slice(*text, helpers::get_u64(input, "start_line"),
                                   helpers::get_u64(input, "end_line"));
    if (!rendered) return ToolOutput::err(rendered.error());
    // Comes after the last error return, so a failed read, even one with only a bad range, changes
    // neither the active file nor the remembered time.
    state::record_read(expanded);
    return ToolOutput::ok(std::move(*rendered));
  }
};

const ToolRegistration kRegistration{{&read_factory}};

}  // namespace

std::unique_ptr<Tool> read_factory() { return std::make_unique<ReadTool>(); }

}  // namespace vesk::tool::files
