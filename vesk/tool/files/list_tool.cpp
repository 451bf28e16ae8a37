// The list tool: a directory's entries with kind and size, optionally a few levels down.
#include <algorithm>

#include "vesk/context/ignore/matcher.h"
#include "vesk/tool/files/files.h"
#include "vesk/tool/helpers.h"
#include "vesk/tool/registry.h"
#include "vesk/util/error.h"
#include "vesk/util/path.h"
#include "vesk/util/utf8.h"

namespace vesk::tool::files {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Lists a directory as text rows, one per entry, and descends into subdirectories up to a depth
// limit. The tool's call checks the request, then list_recursive appends to one shared vector,
// with a directory's own row ahead of its contents. That vector also carries the stop signal: once
// it holds more rows than this limit, each level of the recursion returns, and call cuts the
// result and adds a notice.
constexpr std::size_t kMaxLines = 2000;

// Counts direct children, hidden and ignored ones included, so the figure can be higher than the
// number of rows listed under the directory. A directory that cannot be opened counts as 0.
std::size_t count_entries(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

void list_recursive(const fs::path& cwd, const fs::path& dir, const std::string& prefix,
                    std::uint64_t depth, std::uint64_t max_depth, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) {
    // The failure becomes a row of the listing, so one unreadable subdirectory does not end the
    // walk of its siblings.
    out.push_back(prefix + ": error: " + Error::io(ec).message());
    return;
  }
  std::vector<fs::directory_entry> entries;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // Directory iteration has no defined order; sorting by native name makes the output repeatable.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  std::string indent(2 * depth, ' ');
  for (const auto& e : entries) {
    std::string name = util::to_utf8_lossy(e.path().filename().native());
    if (name.starts_with('.')) continue;
    if (context::is_ignored(cwd, e.path())) continue;
    std::error_code se;
    // The status is that of the entry itself, so a link to a directory takes the file branch and a
    // cycle of links cannot recurse.
    auto st = e.symlink_status(se);
    if (fs::is_directory(st)) {
      char line[64];
      std::snprintf(line, sizeof line, "dir  %8s  ", "");
      out.push_back(indent + line + name + "/  (" + std::to_string(count_entries(e.path())) +
                    " items)");
      // With max_depth 1 the requested directory is depth 0 and its subdirectories are listed at
      // depth 1, where 1 < 1 ends the descent.
      if (depth < max_depth)
        list_recursive(cwd, e.path(), prefix + "/" + name, depth + 1, max_depth, out);
    } else {
      std::error_code ze;
      // A link's size is the length of its target path, not the size of what it points to.
      std::uint64_t size =
          fs::is_symlink(st) ? fs::read_symlink(e.path(), ze).native().size() : e.file_size(ze);
      // On failure file_size returns the largest possible value, which must not reach the row.
      if (ze) size = 0;
      char line[64];
      std::snprintf(line, sizeof line, "file %8s  ", format_size(size).c_str());
      out.push_back(indent + line + name);
    }
    if (out.size() > kMaxLines) return;
  }
}

class ListTool final : public Tool {
 public:
  std::string_view name() const override { return "list"; }
  std::string_view description() const override {
    return "List files and directories at a path. Returns type (file/dir), size, and name for "
           "each entry. Optionally recurse with max_depth.";
  }
  bool is_concurrency_safe() const override { return true; }
  json input_schema() const override {
    return {{"type", "object"},
            {"properties",
             {{"path", {{"type", "string"}, {"description", "Directory path to list."}}},
              {"max_depth",
               {{"type", "integer"},
                {"description", "Maximum recursion depth (default 1, max 5)."},
                {"default", 1}}}}},
            {"required", {"path"}}};
  }
  ToolOutput call(json input, const fs::path& cwd, std::stop_token) const override {
    auto path = helpers::get_str(input, "path");
    if (!path) return ToolOutput::err(path.error().display());
    std::uint64_t max_depth =
        std::min<std::uint64_t>(helpers::get_u64(input, "max_depth").value_or(1), 5);
    fs::path dir = util::expand_path(*path, cwd);
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
      return ToolOutput::err("'" + std::string(*path) + "' is not a directory");
    std::vector<std::string> lines;
    list_recursive(cwd, dir, std::string(*path), 0, max_depth, lines);
    // Exactly 2000 rows pass without a notice; 2001 or more become 2000 rows plus the notice.
    if (lines.size() > kMaxLines) {
      lines.resize(kMaxLines);
      lines.push_back("... (truncated at 2000 entries)");
    }
    if (lines.empty()) return ToolOutput::ok("(empty directory)");
    std::string out;
    for (const auto& l : lines) {
      if (!out.empty()) out += '\n';
      out += l;
    }
    return ToolOutput::ok(std::move(out));
  }
};

const ToolRegistration kRegistration{{&list_factory}};

}  // namespace

std::unique_ptr<Tool> list_factory() { return std::make_unique<ListTool>(); }

}  // namespace vesk::tool::files
