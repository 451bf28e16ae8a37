// Tests of the trace lines and the per-process trace file.
#include "vesk/log/trace.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testkit/temp_home.h"

namespace vesk::trace {
namespace {

// The last case has seven digits, one more than the padding, and must not be shortened.
TEST(Trace, LineLayout) {
  struct Case {
    std::uint64_t ms;
    const char* want;
  } cases[] = {{0, "[+     0ms] n | d\n"},
               {42, "[+    42ms] n | d\n"},
               {999999, "[+999999ms] n | d\n"},
               {1234567, "[+1234567ms] n | d\n"}};
  for (const auto& c : cases) EXPECT_EQ(line(c.ms, "n", "d"), c.want);
}

// Needs to make the process's first emit call, because the clock starts there and the first stamp
// is expected to be 0.
TEST(Trace, FilePerProcessStartingAtZero) {
  testkit::TempHome home;
  emit("boot", "first");
  emit("step", "second");
  const auto dir = home.path() / ".vesk" / "logs";
  const std::string text =
      testkit::read_file(dir / ("trace-" + std::to_string(::getpid()) + ".log"));
  // Searching back from position 0 makes this a prefix test; the second stamp is left open since
  // its time varies.
  EXPECT_EQ(text.rfind("[+     0ms] boot | first\n[+", 0), 0u) << text;
  EXPECT_NE(text.find("ms] step | second\n"), std::string::npos);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it runs neither the remaining tests nor the parent's exit
  // handlers.
  if (child == 0) {
    emit("child", "x");
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::string other = testkit::read_file(dir / ("trace-" + std::to_string(child) + ".log"));
  EXPECT_NE(other.find("] child | x\n"), std::string::npos);
  // The child's line must not have reached the parent's file.
  EXPECT_EQ(testkit::read_file(dir / ("trace-" + std::to_string(::getpid()) + ".log")), text);
}

}  // namespace
}  // namespace vesk::trace
