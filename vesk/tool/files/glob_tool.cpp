// The glob tool: files and directories by shell-style pattern, minus what the ignore rules
// exclude.
#include "vesk/context/ignore/matcher.h"
#include "vesk/search/glob.h"
#include "vesk/tool/files/files.h"
#include "vesk/tool/helpers.h"
#include "vesk/tool/registry.h"
#include "vesk/util/path.h"

namespace vesk::tool::files {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Lists the paths that match a shell-style pattern, one per line. The pattern is anchored at the
// working directory and parsed, then walked with a callback that filters, collects and decides by
// its return value whether the walk goes on. Paths keep the order in which the walk delivers them.
class GlobTool final : public Tool {
 public:
  std::string_view name() const override { return "glob"; }
  std::string_view description() const override {
    return "Find files matching a glob pattern. Supports ** for recursive matching. Returns "
           "newline-separated list of matching paths.";
  }
  std::optional<std::string_view> search_hint() const override {
    return "find files by glob pattern, supports ** recursion";
  }
  bool is_concurrency_safe() const override { return true; }
  json input_schema() const override {
    return {
        {"type", "object"},
        {"properties",
         {{"pattern", {{"type", "string"}, {"description", "Glob pattern, e.g. 'src/**/*.rs'."}}},
          {"limit",
           {{"type", "integer"},
            {"description", "Max results to return (default 200)."},
            {"default", 200}}}}},
        {"required", {"pattern"}}};
  }
  ToolOutput call(json input, const fs::path& cwd, std::stop_token stop) const override {
    auto pattern = helpers::get_str(input, "pattern");
    if (!pattern) return ToolOutput::err(pattern.error().display());
    std::string expanded = util::expand_path(*pattern, cwd).string();
    // 200 when no limit is given, and at most 2000: a request for 5000 is cut to 2000.
    std::uint64_t limit =
        std::min<std::uint64_t>(helpers::get_u64(input, "limit").value_or(200), 2000);
    auto g = search::GlobPattern::parse(expanded);
    if (!g) return ToolOutput::err("invalid glob pattern: " + g.error());
    std::vector<std::string> lines;
    g->walk([&](const fs::path& p) {
      // False ends the walk. What was collected before the stop is still returned as a normal
      // result.
      if (stop.stop_requested()) return false;
      // True skips this path and goes on, so ignored paths use up none of the limit.
      if (context::is_ignored(cwd, p)) return true;
      lines.push_back(p.string());
      if (lines.size() >= limit) {
        lines.push_back("... (limit " + std::to_string(limit) + " reached)");
        return false;
      }
      return true;
    });
    if (lines.empty()) return ToolOutput::ok("(no matches)");
    std::string out;
    for (const auto& l : lines) {
      if (!out.empty()) out += '\n';
      out += l;
    }
    return ToolOutput::ok(std::move(out));
  }
};

const ToolRegistration kRegistration{{&glob_factory}};

}  // namespace

std::unique_ptr<Tool> glob_factory() { return std::make_unique<GlobTool>(); }

}  // namespace vesk::tool::files
