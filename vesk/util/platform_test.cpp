// Platform helpers: shell choice, free space, liveness, termination and calendar parts.
#include "vesk/util/platform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "vesk/util/dev.h"

namespace vesk::platform {
namespace {

using ScopedEnv = testkit::ScopedEnv;

TEST(BashProgram, ChosenOrDefault) {
  {
    ScopedEnv env("VESK_BASH", "/does/not/exist/bash");
    EXPECT_EQ(bash_program(), "/does/not/exist/bash");
  }
  {
    ScopedEnv env("VESK_BASH", nullptr);
    EXPECT_EQ(bash_program(), "bash");
  }
  {
    ScopedEnv env("VESK_BASH", "");
    EXPECT_EQ(bash_program(), "bash");
  }
}

TEST(HomeDir, FromHomeVariable) {
  {
    ScopedEnv env("HOME", "/some/home");
    EXPECT_EQ(home_dir(), std::filesystem::path("/some/home"));
  }
  {
    ScopedEnv env("HOME", "");
    EXPECT_EQ(home_dir(), std::nullopt);
  }
}

TEST(FreeBytes, ExistingAndMissing) {
  testkit::TempDir dir;
  const auto ok = free_bytes(dir.path());
  ASSERT_TRUE(ok);
  EXPECT_GT(*ok, 0u);
  const auto missing = free_bytes(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// An id that no process has: a child that has been reaped.
std::uint32_t reaped_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return static_cast<std::uint32_t>(child);
}

TEST(PidAlive, SelfAndGone) {
  EXPECT_TRUE(pid_alive(static_cast<std::uint32_t>(::getpid())));
  EXPECT_FALSE(pid_alive(reaped_pid()));
  EXPECT_TRUE(pid_alive(1));  // init exists, even when it is not ours to signal
  EXPECT_FALSE(pid_alive(0));
  EXPECT_FALSE(pid_alive(0xFFFFFFFFu));  // would be kill(-1, 0)
}

TEST(Terminate, EndsAProcessAndToleratesGoneOnes) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(terminate(static_cast<std::uint32_t>(child)));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);

  EXPECT_TRUE(terminate(reaped_pid()));
  // Ids that kill(2) would read as "every process" or "my group" are never signalled.
  EXPECT_TRUE(terminate(0));
  EXPECT_TRUE(terminate(0xFFFFFFFFu));
}

TEST(UtcParts, Dates) {
  EXPECT_EQ(utc_parts(0), (UtcParts{1970, 1, 1, 0, 0, 0}));
  EXPECT_EQ(utc_parts(86399), (UtcParts{1970, 1, 1, 23, 59, 59}));
  EXPECT_EQ(utc_parts(951782400), (UtcParts{2000, 2, 29, 0, 0, 0}));
  EXPECT_EQ(utc_parts(951955199), (UtcParts{2000, 3, 1, 23, 59, 59}));
  EXPECT_EQ(utc_parts(1798768231), (UtcParts{2027, 1, 1, 1, 50, 31}));
  EXPECT_EQ(utc_parts(4107542400), (UtcParts{2100, 3, 1, 0, 0, 0}));  // 2100 is no leap year
}

TEST(IsDev, FromEnvironment) {
  {
    ScopedEnv env("VESK_DEV", "1");
    EXPECT_TRUE(util::is_dev());
  }
  {
    ScopedEnv env("VESK_DEV", "true");
    EXPECT_FALSE(util::is_dev());  // the test binary's name holds no "vesk-dev"
  }
}

}  // namespace
}  // namespace vesk::platform
