// The project-roots file ~/.vesk/projects-roots.toml and the `targets` report on whether each
// root's stable path and link lead to the directory where its files live.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk::targets {

namespace root_type {
// Every field is empty when the file leaves it out; parse() fills the defaults.
struct Root {
  std::string name;
  std::string label;
  std::string hint;
  std::string action;
  std::string path;
  std::string symlink;
  std::string target;
  bool operator==(const Root&) const = default;
};
struct RootsFile {
  std::vector<Root> root;
};
}  // namespace root_type
using root_type::Root;
using root_type::RootsFile;

// The text that stands in for a missing or unusable file.
extern const std::string_view kDefaultRootsText;

// The roots of the text, without those lacking a path and with the defaults filled, or the
// TOML reader's message.
std::variant<std::vector<Root>, std::string> parse(std::string_view text);
// An empty symlink or target takes the path, an empty label the name, an empty action
// "open-folder".
Root normalize(Root r);
// The user's roots, or those of the default text when the file gives none. Never fails.
std::vector<Root> load();

// "missing", "dangling", "symlink", "directory" or "mismatch".
std::string link_kind(const std::filesystem::path& path, const std::filesystem::path& target);
// The text in double quotes with every double quote and backslash escaped by a backslash.
std::string quote(std::string_view text);
// "ok targets" and one line per root, each ending with a line feed.
std::string report(const std::vector<Root>& roots);
// Writes the report of load() to `out` (standard output).
void run(std::ostream& out);

}  // namespace vesk::targets
