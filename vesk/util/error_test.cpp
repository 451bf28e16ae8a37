// Display texts of the program-wide error.
#include "vesk/util/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace vesk {
namespace {

// Pins down the exact user-visible text of each error kind, the numeric order of the kinds, and
// that an error survives a move into another thread. The errors are built through the public
// factories and read back through display() and the accessors.
TEST(Error, DisplayTextPerVariant) {
  struct Case {
    Error error;
    std::string text;
  };
  const Case cases[] = {
      {Error::cli("unknown argument: -x"), "unknown argument: -x"},
      {Error::cli(std::string_view("borrowed")), "borrowed"},
      {Error::config("bad config"), "bad config"},
      {Error::provider("x"), "provider error: x"},
      {Error::tool("read", "x"), "tool error [read]: x"},
      {Error::permission("x"), "permission denied: x"},
      {Error::io(ENOENT), "io: No such file or directory (os error 2)"},
      {Error::json_file("/a/b.json", "expected value at line 1 column 1"),
       "failed to parse JSON in /a/b.json: expected value at line 1 column 1"},
      {Error::json("x"), "json: x"},
      {Error::http("x"), "http: x"},
      {Error::cli(""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

// The numbers are the positions in the enum, so inserting or reordering a kind before Http breaks
// this test.
TEST(Error, KindsInDeclarationOrder) {
  EXPECT_EQ(static_cast<int>(Error::Kind::Cli), 0);
  EXPECT_EQ(static_cast<int>(Error::Kind::Io), 5);
  EXPECT_EQ(static_cast<int>(Error::Kind::Http), 8);
  EXPECT_EQ(Error::tool("bash", "m").tool_name(), "bash");
}

// The errc value belongs to the generic category, so io() appends its number, 13 (EACCES) on
// Linux.
TEST(Error, IoFromErrorCodeKeepsSystemText) {
  const Error e = Error::io(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(e.kind(), Error::Kind::Io);
  EXPECT_EQ(e.display(), "io: Permission denied (os error 13)");
}

TEST(Error, MovesAcrossThreads) {
  Result<int> r = fail(Error::provider("late"));
  std::string seen;
  // The result is moved into the closure, so the thread owns its error, while seen is captured by
  // reference. join() makes the write to seen visible before the check below.
  std::thread([&, moved = std::move(r)] { seen = moved.error().display(); }).join();
  EXPECT_EQ(seen, "provider error: late");
}

}  // namespace
}  // namespace vesk
