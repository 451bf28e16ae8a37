/*
 * Calls the refusal once without words and once with a subcommand and its argument, and expects
 * the same error kind and the full non-Windows text both times.
 */
#include "vesk/desktop_ctl/client.h"

#include <gtest/gtest.h>

namespace vesk::desktop_ctl::client::run_windows {
namespace {

TEST(DesktopCtl, RefusesWhateverTheWords) {
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{}, std::vector<std::string>{"open", "/bin/ls"}}) {
    const Result<void> r = run(words);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Error::Kind::Cli);
    EXPECT_EQ(r.error().display(),
              "vesk desktop: the Vesk desktop app is macOS-only; not available on Linux.");
  }
}

}  // namespace
}  // namespace vesk::desktop_ctl::client::run_windows
