// Escape stripping, the crash report and the output capture.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "testkit/temp_home.h"
#include "vesk/build_info/build_info.h"
#include "vesk/repl/term/ansi.h"
#include "vesk/repl/term/capture.h"
#include "vesk/repl/term/crash_log.h"

namespace vesk::repl::term {
namespace {

// Checks escape stripping, the crash report's text and the output capture without needing a real
// terminal. The report tests write real files under the fixture's temporary home and compare them
// with text rebuilt from the build information. The capture test redirects the test process's own
// descriptors 1 and 2 and verifies that they come back.
class Term : public ::testing::Test {
 protected:
  testkit::TempHome home_;
};

TEST_F(Term, StripAnsi) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a \x1b[31mred\x1b[0m b", "a red b"},
      {"x\x1b]y", "x]y"},         // ESC not followed by "[" loses only itself
      {"keep\x1b[12;3", "keep"},  // no letter up to the end: all of it goes
      {"end\x1b", "end"},
      {"\x1b\x1b[1mz", "z"},  // the second ESC is examined again
      {"é\x1b[2Kü", "éü"},
      {"plain", "plain"},
  };
  // PrintToString shows the escape bytes in printable form, so a failure does not send them to the
  // terminal.
  for (const Case& c : cases) EXPECT_EQ(strip_ansi(c.in), c.out) << ::testing::PrintToString(c.in);
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST_F(Term, CrashReportHasTheSixLinesAndAppends) {
  std::optional<std::filesystem::path> first = write_crash_log(PanicInfo{"first failure"});
  std::optional<std::filesystem::path> second =
      write_crash_log(PanicInfo::exception("std::runtime_error", "boom"));
  ASSERT_TRUE(first && second);
  // Within one second both go to the same file (a tick between them makes two files).
  if (*first != *second) GTEST_SKIP() << "the clock ticked between the two reports";
  const std::string name = first->filename().string();
  // "crash-" and ".log" take 6 + 4 = 10 characters, so a longer name has at least one character
  // for the seconds.
  ASSERT_TRUE(name.rfind("crash-", 0) == 0 && name.size() > 10) << name;
  // For example, a 20-character name leaves 20 - 10 = 10 digits, starting at index 6.
  const std::string secs = name.substr(6, name.size() - 10);
  EXPECT_EQ(name, "crash-" + secs + ".log");
  EXPECT_EQ(secs.find_first_not_of("0123456789"), std::string::npos) << name;
  EXPECT_EQ(first->parent_path(), home_.path() / ".vesk");
  const app::BuildInfo& b = app::build_info();
  const std::string head = "vesk crash report\nepoch   : " + secs + "\nbuild   : vesk " +
                           b.version + " (" + b.revision + ", built " + b.build_time +
                           ")\ncommit  : " + b.revision + "\npayload : ";
  const std::string text = read_all(*first);
  const std::string one = head + "first failure\n\nbacktrace:\n";
  ASSERT_EQ(text.compare(0, one.size(), one), 0) << text;
  // Searching from 1 skips the header at offset 0, so a match proves that the second report was
  // appended and did not replace the first.
  const std::size_t at = text.find(head, 1);
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(
      text.find("payload : uncaught exception of type std::runtime_error: boom\n\nbacktrace:\n",
                at),
      std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

TEST_F(Term, CrashReportNeedsAHomeAndAnOpenableFile) {
  {
    // Copied into a string because the pointer from getenv may not outlive unsetenv.
    const std::string saved = getenv("HOME");
    unsetenv("HOME");
    EXPECT_FALSE(write_crash_log(PanicInfo{"x"}));
    // HOME must be back before the next check, which would otherwise fail for lack of a home and
    // never reach the blocked directory.
    setenv("HOME", saved.c_str(), 1);
  }
  // A regular file at this path defeats both mkdir and the open beneath it.
  testkit::write_file(home_.path() / ".vesk", "a file where the directory should be");
  EXPECT_FALSE(write_crash_log(PanicInfo{"x"}));
}

TEST_F(Term, PanicInfoNamesTheLocation) {
  // Captured once, so the expected text and the panic text use the same line and column.
  const auto here = std::source_location::current();
  // The line break in the message must come out as a blank, since a payload takes one line.
  PanicInfo p = PanicInfo::panic("it\nbroke", here);
  EXPECT_EQ(p.text, std::string("panicked at ") + here.file_name() + ":" +
                        std::to_string(here.line()) + ":" + std::to_string(here.column()) +
                        ": it broke");
}

TEST_F(Term, CaptureCollectsBothStreamsAndPutsThemBack) {
  struct stat before_out {
  }, before_err{}, after_out{}, after_err{};
  ASSERT_EQ(fstat(1, &before_out), 0);
  ASSERT_EQ(fstat(2, &before_err), 0);
  std::optional<StdoutCapture> c = StdoutCapture::start();
  ASSERT_TRUE(c);
  EXPECT_NE(crash_stderr_fd(), STDERR_FILENO);  // a crash line would bypass the capture
  std::printf("to stdout\n");
  // Pushes the buffered text out before the direct write below; otherwise it would reach the file
  // only at finish, after "to stderr".
  std::fflush(stdout);
  ASSERT_EQ(write(2, "to stderr\n", 10), 10);
  std::string text = std::move(*c).finish();
  EXPECT_EQ(text, "to stdout\nto stderr\n");
  EXPECT_EQ(crash_stderr_fd(), STDERR_FILENO);
  ASSERT_EQ(fstat(1, &after_out), 0);
  ASSERT_EQ(fstat(2, &after_err), 0);
  // Equal inode numbers before and after show that each descriptor refers to its original file
  // again, not to the temporary one.
  EXPECT_EQ(before_out.st_ino, after_out.st_ino);
  EXPECT_EQ(before_err.st_ino, after_err.st_ino);
  // A second capture starts empty.
  std::optional<StdoutCapture> again = StdoutCapture::start();
  ASSERT_TRUE(again);
  // Each start makes a new temporary file, so nothing from the first capture can show up here.
  EXPECT_EQ(std::move(*again).finish(), "");
}

}  // namespace
}  // namespace vesk::repl::term
