// The grep tool: content search below the working directory in three output forms, with
// paging, the project's ignore rules applied to the records, and the files that the permission
// rules forbid reading left out.
#include <cstdlib>
#include <set>

#include "vesk/context/ignore/matcher.h"
#include "vesk/permissions/rules_in_effect.h"
#include "vesk/search/search.h"
#include "vesk/tool/files/files.h"
#include "vesk/tool/helpers.h"
#include "vesk/tool/registry.h"

namespace vesk::tool::files {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

// Searches file contents and renders the records as lines, as file names or as a number. call
// fills a query from the input, rejects a bad regex, runs the search, removes the records of
// denied and then of ignored files, and hands the remaining lines to page, which cuts the
// requested window. The search itself knows no offset, so its cap has to cover the skipped records
// as well. get_text yields no value for a field that cannot be read as a string, which lets call
// fall back to its defaults.
std::optional<std::string> get_text(const json& in, const char* key) {
  auto s = helpers::get_str(in, key);
  if (!s) return std::nullopt;
  return std::string(*s);
}

// Skips `offset`, keeps `head_limit`; `note` gets the truncation line when more remain.
std::string page(const std::vector<std::string>& lines, std::uint64_t head_limit,
                 std::uint64_t offset, const char* noun) {
  std::uint64_t total = lines.size();
  std::string out;
  bool complete = true;
  std::uint64_t from = 0, to = total;
  // A head_limit of 0 means no paging at all: every line is returned and offset is ignored too.
  if (head_limit > 0) {
    from = std::min(offset, total);
    to = from + std::min(head_limit, total - from);
    // The test of offset against total must come first, as the unsigned subtraction after it would
    // wrap round. With 10 lines, offset 4 and limit 5, six lines remain, so the result is not
    // complete.
    complete = offset >= total || head_limit >= total - offset;
  }
  for (std::uint64_t i = from; i < to; ++i) {
    if (i > from) out += '\n';
    out += lines[i];
  }
  if (!complete)
    out += "\n... (showing " + std::to_string(head_limit) + " of " + std::to_string(total) + " " +
           noun + ", offset " + std::to_string(offset) + ")";
  // An offset past the end also lands here, because it selects no lines and counts as complete.
  if (out.empty()) return "(no matches)";
  return out;
}

class GrepTool final : public Tool {
 public:
  std::string_view name() const override { return "grep"; }
  std::string_view description() const override {
    return "Search for a regex pattern within files. Three output modes: content, "
           "files_with_matches, count.";
  }
  std::vector<std::string_view> aliases() const override { return {"search"}; }
  bool is_concurrency_safe() const override { return true; }
  json input_schema() const override {
    auto prop = [](const char* type, const char* desc) {
      return json{{"type", type}, {"description", desc}};
    };
    json p = {
        {"pattern", prop("string", "Regex pattern to search for.")},
        {"glob", prop("string", "Glob to restrict files, e.g. '**/*.rs'.")},
        {"case_insensitive", prop("boolean", "Case-insensitive match.")},
        {"context_lines", prop("integer", "Context lines before/after each match.")},
        {"output_mode",
         {{"type", "string"},
          {"enum", {"content", "files_with_matches", "count"}},
          {"default", "content"}}},
        {"head_limit", prop("integer", "Max results (default 250, 0=unlimited).")},
        {"offset", prop("integer", "Pagination offset.")},
        {"multiline", prop("boolean", "Multiline regex (dotall).")},
        {"engine", prop("string", "Search engine: auto, rg, grep, builtin.")},
    };
    // prop sets only the type and the description, so the defaults are added afterwards. They
    // repeat the fallback values used in call and must be changed together with them.
    p["case_insensitive"]["default"] = false;
    p["context_lines"]["default"] = 0;
    p["head_limit"]["default"] = 250;
    p["offset"]["default"] = 0;
    p["multiline"]["default"] = false;
    p["engine"]["default"] = "auto";
    return {{"type", "object"}, {"properties", p}, {"required", {"pattern"}}};
  }
  ToolOutput call(json input, const fs::path& cwd, std::stop_token stop) const override {
    auto pattern = helpers::get_str(input, "pattern");
    if (!pattern) return ToolOutput::err(pattern.error().display());
    search::SearchQuery q;
    q.pattern = std::string(*pattern);
    q.glob = get_text(input, "glob");
    q.case_insensitive = helpers::get_bool(input, "case_insensitive").value_or(false);
    q.context_lines = helpers::get_u64(input, "context_lines").value_or(0);
    q.multiline = helpers::get_bool(input, "multiline").value_or(false);
    std::string mode = get_text(input, "output_mode").value_or("content");
    std::uint64_t head_limit = helpers::get_u64(input, "head_limit").value_or(250);
    std::uint64_t offset = helpers::get_u64(input, "offset").value_or(0);
    // An engine named in the input wins over the environment variable, which is looked at only
    // when the input gives none.
    if (auto e = get_text(input, "engine"))
      q.engine = search::engine_from_str(*e);
    else if (const char* env = std::getenv("VESK_SEARCH_BACKEND"))
      q.engine = search::engine_from_str(env);
    if (auto why = search::regex_error(q.pattern, q.case_insensitive))
      return ToolOutput::err("invalid regex: " + *why);
    // Saturating: a huge limit or offset must not wrap round to a tiny cap.
    q.max_results =
        head_limit == 0 || offset > UINT64_MAX - head_limit ? UINT64_MAX : head_limit + offset;

    // Stays empty when no rule can deny a read, and that choice selects the plain search below.
    // Otherwise it is built from the files under cwd that the query's glob selects.
    std::optional<permissions::ReadsLeftOut> left_out;
    if (permissions::reads_may_be_denied()) left_out.emplace(search::collect_files(cwd, q.glob));
    std::vector<search::Match> found;
    if (!left_out) {
      found = search::run(q, cwd, stop);
    } else {
      // A denied file's records take no place under the limit either, or what is left would
      // tell what it holds.
      search::SearchQuery all = q;
      // The order is search without a cap, drop the denied records, then cap. With a cap of 2 and
      // the records denied, a, b, capping first would return only a, and the gap would give away a
      // match in the denied file.
      all.max_results = UINT64_MAX;
      found = search::run(all, cwd, stop);
      std::erase_if(found, [&](const search::Match& m) { return left_out->denied(m.path); });
      found = search::apply_limit(std::move(found), q.max_results);
    }
    // Both branches meet here, so the ignore rules apply with or without denied files.
    std::erase_if(found, [&](const search::Match& m) { return context::is_ignored(cwd, m.path); });

    std::string text;
    if (mode == "count") {
      // This counts records and not files, and the number does not go through page.
      text = std::to_string(found.size());
    } else if (mode == "files_with_matches") {
      // The set reduces several matches in one file to a single entry and sorts the paths, so
      // head_limit and offset count files here, in a fixed order.
      std::set<std::string> paths;
      for (const auto& m : found) paths.insert(m.path.string());
      text =
          page(std::vector<std::string>(paths.begin(), paths.end()), head_limit, offset, "files");
    } else {
      text =
          page(search::format_matches(found, q.context_lines > 0), head_limit, offset, "results");
    }
    // Added after paging, so the note takes no place under head_limit. It follows the number in
    // count mode as well.
    if (left_out && left_out->any()) text += "\n" + left_out->note();
    return ToolOutput::ok(std::move(text));
  }
};

const ToolRegistration kRegistration{{&grep_factory}};

}  // namespace

std::unique_ptr<Tool> grep_factory() { return std::make_unique<GrepTool>(); }

}  // namespace vesk::tool::files
