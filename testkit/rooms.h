// The house rule of this repository, as a check: no two rooms include each other.
//
// A room is a top directory of vesk/ or win-tarvo-server/, or any other top-level directory
// (tensor/, testkit/). A room may include only rooms below it, so a pair whose non-test
// sources include each other both ways has no "below" and cannot be built or read alone.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testkit {

struct RoomPair {
  std::string a, b;                         // a < b
  std::vector<std::string> a_to_b, b_to_a;  // the including files, each way
};

// The room a repository-relative path belongs to.
std::string room_of(const std::string& path);

// Every pair of rooms in the source tree at `root` whose non-test sources (*.cpp, *.h, *.hpp)
// include each other through a quoted include that names a file of the tree (from the root or
// from the including file's directory). Tests, test data, benchmarks and build trees are not
// read: only what ships is held to the rule.
std::vector<RoomPair> room_pairs(const std::filesystem::path& root);

}  // namespace testkit
