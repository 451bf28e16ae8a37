/*
 * Answers a question in plain words with a list of path:line hits. A call checks its arguments,
 * works out which files the permission rules close to reading, and passes the query, the cap and a
 * predicate for those files to fast_context::probe. The hits are then joined one per line. The
 * tool object holds no state, and a static registration offers the factory to the registry.
 */
#include "vesk/tool/code_search/code_search.h"

#include <fmt/format.h>

#include "vesk/fast_context/fast_context.h"
#include "vesk/permissions/rules_in_effect.h"
#include "vesk/search/search.h"
#include "vesk/tool/helpers.h"
#include "vesk/tool/registry.h"

namespace vesk::tool::code_search {
namespace {
using nlohmann::json;
namespace fs = std::filesystem;

// Used for both the schema's default and the fallback in call, so those two agree; the description
// text spells the number out separately.
constexpr std::uint64_t kDefaultMax = 20;

class CodeSearchTool final : public Tool {
 public:
  std::string_view name() const override { return "code_search"; }
  std::string_view description() const override {
    return "Search the codebase using a natural-language query. Returns ranked file:line hits "
           "relevant to the query. Use when asked to 'find where X is handled' or 'show me Y "
           "in the codebase'.";
  }
  std::optional<std::string_view> search_hint() const override {
    return "natural-language codebase search";
  }
  json input_schema() const override {
    return {
        {"type", "object"},
        {"properties",
         {{"query",
           {{"type", "string"}, {"description", "Natural-language description of what to find."}}},
          {"max_results",
           {{"type", "integer"},
            {"description", "Max hits to return (default 20)."},
            {"default", kDefaultMax}}}}},
        {"required", {"query"}}};
  }
  bool is_concurrency_safe() const override { return true; }
  ToolOutput call(json args, const fs::path& cwd, std::stop_token) const override {
    auto query = helpers::get_str(args, "query");
    if (!query) return ToolOutput::err(query.error().display());
    // A missing or unusable value falls back to the default without an error.
    const std::uint64_t max = helpers::get_u64(args, "max_results").value_or(kDefaultMax);
    // The files the permission rules forbid reading are left out, and the answer says so.
    std::optional<permissions::ReadsLeftOut> left_out;
    if (permissions::reads_may_be_denied())
      left_out.emplace(search::collect_files(cwd, std::nullopt));
    // Denied files are dropped inside the probe, not afterwards, so they use up none of `max`.
    const auto hits = fast_context::probe(
        *query, cwd, max, [&](const fs::path& p) { return left_out && left_out->denied(p); });
    std::string out;
    for (const auto& h : hits) {
      if (!out.empty()) out += '\n';
      out += fmt::format("{}:{}  {}", h.path, h.line, h.text);
    }
    if (out.empty()) out = "(no results)";
    // Also added after "(no results)", so a miss under read rules can be told from an ordinary
    // one.
    if (left_out && left_out->any()) out += "\n" + left_out->note();
    return ToolOutput::ok(std::move(out));
  }
};

const ToolRegistration kRegistration{{&factory}};

}  // namespace

std::unique_ptr<Tool> factory() { return std::make_unique<CodeSearchTool>(); }

}  // namespace vesk::tool::code_search
