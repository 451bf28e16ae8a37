/*
 * Serves a project's file-tree digest from a cache on disk. The build action always walks the
 * project again; tree and query do so only when asked, when the cache is stale or when it does not
 * load, and then read their data back from the cache. A failed build ends the call with its error.
 * The tool object keeps no state of its own.
 */
#include "vesk/tool/codemap/codemap_tool.h"

#include <fmt/format.h>

#include "vesk/tool/helpers.h"
#include "vesk/tool/registry.h"

namespace vesk::tool::codemap {
namespace {
using nlohmann::json;
namespace fs = std::filesystem;
namespace cm = vesk::codemap;

class CodemapTool final : public Tool {
 public:
  std::string_view name() const override { return "codemap"; }
  std::string_view description() const override {
    return "Project file-tree digest cached in ~/.vesk/codemaps/<project>/. v1: tree only; "
           "symbol/xref layers activate when LSP is configured.";
  }
  std::optional<std::string_view> search_hint() const override {
    return "project structure map and file tree digest";
  }
  json input_schema() const override {
    return {
        {"type", "object"},
        {"properties",
         {{"action",
           {{"type", "string"},
            {"enum", {"build", "tree", "query"}},
            {"description", "build=refresh cache, tree=print digest, query=summary stats"}}},
          {"refresh",
           {{"type", "boolean"}, {"description", "Force rebuild when true (tree/query only)"}}}}},
        {"required", {"action"}}};
  }
  bool is_concurrency_safe() const override { return true; }
  ToolOutput call(json args, const fs::path& cwd, std::stop_token) const override {
    auto action = helpers::get_str(args, "action");
    if (!action) return ToolOutput::err(action.error().display());
    // A missing or unusable flag counts as false and raises no error.
    const bool refresh = helpers::get_bool(args, "refresh").value_or(false);
    if (*action == "tree") {
      // Staleness and loading are tested separately: a cache can carry the current marker and
      // still have a tree file that does not load.
      if (refresh || cm::cache::is_stale(cwd) || !cm::cache::load_file_tree(cwd)) {
        if (auto built = cm::build::build_file_tree(cwd); !built) {
          return ToolOutput::err(built.error());
        }
      }
      auto listing = format_tree_lines(cwd);
      if (!listing) return ToolOutput::err(listing.error());
      return ToolOutput::ok(std::move(*listing));
    }
    if (*action == "build") {
      auto built = cm::build::build_file_tree(cwd);
      if (!built) return ToolOutput::err(built.error());
      return ToolOutput::ok(fmt::format("codemap built: {} entries → {}", built->entries.size(),
                                        cm::paths::codemap_dir(cwd).string()));
    }
    if (*action == "query") return query(cwd, refresh);
    return ToolOutput::err(fmt::format("unknown action '{}' (expected build|tree|query)", *action));
  }
};

const ToolRegistration kRegistration{{&factory}};

}  // namespace

// Prints only what is cached and never builds, so a caller that wants fresh data has to build
// first. The digest is a flat list; nesting shows through indentation alone, which relies on each
// directory being stored ahead of its contents.
cm::Res<std::string> format_tree_lines(const fs::path& root) {
  auto digest = cm::cache::load_file_tree(root);
  if (!digest) return std::unexpected(std::string("no cached file tree — run action=build"));
  std::string out;
  for (std::size_t i = 0; i < digest->entries.size(); ++i) {
    const cm::TreeEntry& e = digest->entries[i];
    // The line break goes before each entry but the first, so the listing has no trailing one and
    // an empty project gives an empty string.
    if (i) out += '\n';
    const std::string indent(2 * e.depth, ' ');
    if (e.kind == "dir") {
      out += fmt::format("{}dir  {}/  ({} items)", indent, e.name, e.child_count.value_or(0));
    } else {
      // Any kind other than "dir" lands here, and a missing size prints as 0. Sizes are padded to
      // 8 columns but never cut: 123456789 has nine digits and moves its name one column to the
      // right.
      out += fmt::format("{}file {:>8}  {}", indent, e.size.value_or(0), e.name);
    }
  }
  return out;
}

ToolOutput query(const fs::path& root, bool refresh) {
  if (refresh || cm::cache::is_stale(root) || !cm::cache::load_file_tree(root)) {
    if (auto built = cm::build::build_file_tree(root); !built) {
      return ToolOutput::err(built.error());
    }
  }
  // Both loads may still fail after the check above. The summary then goes out with a null meta or
  // zero counts instead of an error.
  auto meta = cm::cache::load_meta(root);
  auto digest = cm::cache::load_file_tree(root);
  std::uint64_t dirs = 0, files = 0;
  if (digest) {
    for (const auto& e : digest->entries) {
      // Adds the comparison as 0 or 1; an entry of some third kind would count in neither sum.
      dirs += e.kind == "dir";
      files += e.kind == "file";
    }
  }
  // `stale` is worked out after any rebuild, so it describes the cache as this call leaves it, not
  // as it was found.
  json summary = {{"cache_dir", cm::paths::codemap_dir(root).string()},
                  {"dirs", dirs},
                  {"files", files},
                  {"meta", nullptr},
                  {"project", cm::paths::project_name(root)},
                  {"stale", cm::cache::is_stale(root)}};
  if (meta) {
    summary["meta"] = {{"built_at", meta->built_at},
                       {"entry_count", meta->entry_count},
                       {"root_marker", meta->root_marker}};
  }
  // dump throws on a string that is not valid UTF-8, which a path may contain; the caller gets a
  // tool error instead of an exception.
  try {
    return ToolOutput::ok(summary.dump(2));
  } catch (const json::exception& e) {
    return ToolOutput::err(fmt::format("format output: {}", e.what()));
  }
}

std::unique_ptr<Tool> factory() { return std::make_unique<CodemapTool>(); }

}  // namespace vesk::tool::codemap
