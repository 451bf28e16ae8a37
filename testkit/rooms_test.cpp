// The house rule holds on this checkout, and the check itself finds a back-include.
#include "testkit/rooms.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace testkit {
namespace {
namespace fs = std::filesystem;

// Formats the failure message: one line for each pair, then the files to look at, each with the
// room it reaches into.
std::string describe(const std::vector<RoomPair>& pairs) {
  std::string out;
  for (const auto& p : pairs) {
    out += p.a + " <-> " + p.b + "\n";
    for (const auto& f : p.a_to_b) out += "    " + f + " -> " + p.b + "\n";
    for (const auto& f : p.b_to_a) out += "    " + f + " -> " + p.a + "\n";
  }
  return out;
}

TEST(Rooms, NoTwoRoomsOfThisRepositoryIncludeEachOther) {
  const auto pairs = room_pairs(QETA_SOURCE_DIR);
  EXPECT_TRUE(pairs.empty()) << pairs.size() << " pair(s) of rooms include each other:\n"
                             << describe(pairs);
}

TEST(Rooms, ABackIncludeMakesAPairAndTestsDoNot) {
  // The process id keeps parallel runs apart, and the removal clears what an earlier run with the
  // same id may have left, for instance after the ASSERT below ended the test early.
  const fs::path root = fs::temp_directory_path() / ("rooms-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // The temporary stream closes at the end of its statement, so the text is on disk before
  // room_pairs reads it.
  const auto write = [&](const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  };
  write("win-tarvo-server/low/a.h", "#pragma once\n");
  write("win-tarvo-server/high/b.h", "#include \"win-tarvo-server/low/a.h\"\n");
  // A test of the lower room may use the upper one; a sibling include resolves by directory.
  write("win-tarvo-server/low/a_test.cpp", "#include \"win-tarvo-server/high/b.h\"\n");
  // "b.h" resolves to the file beside c.cpp, so both ends lie in the same room and no edge arises.
  write("win-tarvo-server/high/c.cpp", "#include \"b.h\"\n");
  EXPECT_TRUE(room_pairs(root).empty());

  // The spaces around # check that the include pattern allows them. This file adds the low-to-high
  // edge that the ignored a_test.cpp did not.
  write("win-tarvo-server/low/a.cpp", "  #  include \"win-tarvo-server/high/b.h\"\n");
  const auto pairs = room_pairs(root);
  ASSERT_EQ(pairs.size(), 1u);
  // "high" sorts before "low", so it is a, whichever include was written first.
  EXPECT_EQ(pairs[0].a, "win-tarvo-server/high");
  EXPECT_EQ(pairs[0].b, "win-tarvo-server/low");
  // c.cpp is not listed, because its only include stays inside its own room.
  EXPECT_EQ(pairs[0].a_to_b, std::vector<std::string>{"win-tarvo-server/high/b.h"});
  EXPECT_EQ(pairs[0].b_to_a, std::vector<std::string>{"win-tarvo-server/low/a.cpp"});
  fs::remove_all(root);
}

TEST(Rooms, RoomsAreTopDirectoriesOfEachProgram) {
  EXPECT_EQ(room_of("vesk/repl/core/interrupt.h"), "vesk/repl");
  EXPECT_EQ(room_of("win-tarvo-server/main.cpp"), "win-tarvo-server");
  EXPECT_EQ(room_of("tensor/detail/cpu.h"), "tensor");
}

}  // namespace
}  // namespace testkit
