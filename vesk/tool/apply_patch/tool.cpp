// The apply_patch tool as the registry and the model see it.
#include "vesk/permissions/file_uses.h"
#include "vesk/tool/apply_patch/apply_patch.h"
#include "vesk/tool/apply_patch/parse.h"
#include "vesk/tool/helpers.h"
#include "vesk/tool/registry.h"

namespace vesk::tool::apply_patch {
namespace {

class ApplyPatchTool final : public Tool {
 public:
  std::string_view name() const override { return "apply_patch"; }
  std::string_view description() const override {
    return "Parse and apply a unified diff patch. Supports multi-file patches, file creation "
           "(--- /dev/null), and deletion (+++ /dev/null). All hunks are validated before any "
           "file is written.";
  }
  std::vector<std::string_view> aliases() const override { return {"patch"}; }
  std::optional<std::string_view> search_hint() const override {
    return "apply a unified diff patch to one or more files";
  }
  nlohmann::json input_schema() const override {
    return {
        {"type", "object"},
        {"properties",
         {{"patch", {{"type", "string"}, {"description", "Unified diff / patch text to apply."}}}}},
        {"required", {"patch"}}};
  }
  ToolOutput call(nlohmann::json input, const std::filesystem::path& cwd,
                  std::stop_token) const override {
    auto patch = helpers::get_str(input, "patch");
    if (!patch) return ToolOutput::err(patch.error().display());
    return apply_unified_patch(*patch, cwd);
  }
};

const ToolRegistration kRegistration{{&factory}};

// Every file of the patch: what it changes, and what its report shows lines of (an update's or
// a deletion's old text, a rename's or a copy's source). A rename changes both of its names.
std::vector<permissions::FileUse> uses(const nlohmann::json& input) {
  auto patch = helpers::get_str(input, "patch");
  if (!patch) return {};
  auto sections = parse_unified_patch(*patch);
  if (!sections) return {};
  std::vector<permissions::FileUse> out;
  for (const FilePatch& s : *sections) {
    if (s.move != FilePatch::Move::None) {
      out.push_back({std::string(strip_ab_prefix(s.old_path.value_or(""))), true,
                     s.move == FilePatch::Move::Rename});
      out.push_back({section_name(s), false, true});
      continue;
    }
    const bool creation = s.old_path == "/dev/null" && s.new_path != "/dev/null";
    out.push_back({section_name(s), !creation, true});
  }
  return out;
}
const permissions::FileUseRegistration kUses{"apply_patch", &uses};

}  // namespace

std::unique_ptr<Tool> factory() { return std::make_unique<ApplyPatchTool>(); }

}  // namespace vesk::tool::apply_patch
