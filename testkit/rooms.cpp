/*
 * Reads the quoted includes of a source tree and reports which rooms depend on each other in both
 * directions. room_pairs takes its file list from source_files, drops the including files that
 * is_test_only matches, and turns both ends of an include into rooms with room_of. The result is a
 * map of directed edges, and a pair is reported when the reverse edge is there too.
 */
#include "testkit/rooms.h"

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace testkit {
namespace fs = std::filesystem;

// "vesk/repl/core/x.h" gives "vesk/repl", but "vesk/main.cpp" has no second slash and gives
// "vesk". A path without a slash is its own room.
std::string room_of(const std::string& path) {
  const auto first = path.find('/');
  if (first == std::string::npos) return path;
  const std::string top = path.substr(0, first);
  const auto second = path.find('/', first + 1);
  if ((top == "vesk" || top == "win-tarvo-server") && second != std::string::npos)
    return path.substr(0, second);
  return top;
}

namespace {

bool is_source(const fs::path& p) {
  const auto ext = p.extension();
  return ext == ".cpp" || ext == ".h" || ext == ".hpp";
}

// Tests and what only tests and benchmarks use are not held to the rule.
bool is_test_only(const std::string& rel) {
  static const std::regex test(R"((_test|_testutil|_testing|_fuzz)\.(cpp|h)$|/testdata/)");
  return rel.starts_with("bench/") || rel.starts_with("tests/") || std::regex_search(rel, test);
}

// Source files of the tree, repository-relative; build trees, hidden directories and installed
// packages are skipped.
std::set<std::string> source_files(const fs::path& root) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string name = it->path().filename().string();
    if (it->is_directory()) {
      // The build prefix counts only at depth 0, so a nested directory such as vesk/builder is
      // still read. Recursion must be switched off before the loop's ++it, which would otherwise
      // descend.
      const bool top = it.depth() == 0;
      if (name.starts_with(".") || name == "node_modules" || (top && name.starts_with("build")))
        it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && is_source(it->path()))
      out.insert(fs::relative(it->path(), root).generic_string());
  }
  return out;
}

}  // namespace

std::vector<RoomPair> room_pairs(const fs::path& root) {
  // This set is both the work list and the test of whether an include names a file of the tree.
  const auto files = source_files(root);
  static const std::regex include(R"re(^\s*#\s*include\s+"([^"]+)")re");
  std::map<std::pair<std::string, std::string>, std::set<std::string>> edges;
  for (const auto& rel : files) {
    if (is_test_only(rel)) continue;
    std::ifstream in(root / rel);
    const std::string dir = fs::path(rel).parent_path().generic_string();
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      // The spelling from the root is tried first, and the break keeps one include from counting
      // twice. In win-tarvo-server/high/c.cpp, "b.h" fails as a root path and then matches as
      // win-tarvo-server/high/b.h; lexically_normal folds any "../" so that the string can equal a
      // set entry.
      for (const std::string& cand :
           {m[1].str(), (fs::path(dir) / m[1].str()).lexically_normal().generic_string()}) {
        if (!files.contains(cand)) continue;
        const auto from = room_of(rel), to = room_of(cand);
        if (from != to) edges[{from, to}].insert(rel);
        break;
      }
    }
  }
  std::vector<RoomPair> pairs;
  for (const auto& [key, a_to_b] : edges) {
    const auto& [a, b] = key;
    const auto back = edges.find({b, a});
    // A mutual pair sits in the map under both {a, b} and {b, a}; a < b reports it once.
    if (a < b && back != edges.end())
      pairs.push_back(
          {a, b, {a_to_b.begin(), a_to_b.end()}, {back->second.begin(), back->second.end()}});
  }
  return pairs;
}

}  // namespace testkit
