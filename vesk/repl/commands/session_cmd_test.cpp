// /session over the real session store in a temporary home: the grammar, the listing line,
// the lifecycle messages and resuming in place of the conversation in memory.
#include <gtest/gtest.h>

#include "vesk/repl/commands/dispatch_fixture.h"

namespace vesk::repl::commands {
namespace {
using namespace cmdtest;

// Runs one session through its life by typed commands and compares the printed text, colour codes
// included. The steps share session_ and the store in the temporary home, so their order matters:
// the save gives the later commands a session to find, and the title set by the rename is what the
// resume looks up.
TEST_F(Dispatch, SessionSaveListTagRenameResumeForkDelete) {
  ASSERT_TRUE(run("/session"));
  EXPECT_TRUE(out().starts_with("\x1b[33mUsage:\x1b[0m\n  /session save  ")) << out();
  // This single message is the one counted in "(1 messages)" after the resume and the fork.
  session_.push_user("remember the parser");
  ASSERT_TRUE(run("/session save"));
  EXPECT_EQ(out(), "\x1b[32mSaved:\x1b[0m s-1\n\n");
  ASSERT_TRUE(run("/session tag work"));
  EXPECT_EQ(out(), "\x1b[32mTagged:\x1b[0m s-1 \u2192 work\n\n");
  ASSERT_TRUE(run("/session rename s-1 Fix parser"));
  EXPECT_EQ(out(), "\x1b[32mRenamed:\x1b[0m s-1 \u2192 Fix parser\n\n");
  ASSERT_TRUE(run("/session list --tag=work"));
  // Only the start of the output is compared, because the modification time differs from run to
  // run.
  EXPECT_TRUE(
      out().starts_with("\x1b[33mSaved sessions:\x1b[0m\n  s-1  title=Fix parser  tag=work  "
                        "mtime="))
      << out();
  ASSERT_TRUE(run("/session list --tags=x"));
  EXPECT_EQ(out(), "\x1b[31mUnknown list flag:\x1b[0m --tags=x\n\n");
  ASSERT_TRUE(run("/session delete s-1"));
  EXPECT_EQ(out(), "\x1b[31mCannot delete active session\x1b[0m (use --force)\n\n");
  ASSERT_TRUE(run("/session delete a b"));
  EXPECT_EQ(out(), "\x1b[31mUsage:\x1b[0m /session delete <id> [--force]\n\n");

  // Resuming by title replaces the conversation in memory.
  session_ = session::Session("s-2", home_.path() / "proj");
  // "Fix" is no id here; it finds s-1 by part of its title "Fix parser".
  ASSERT_TRUE(run("/session Fix"));
  EXPECT_EQ(out(), "\x1b[32mResumed:\x1b[0m s-1 (1 messages)\n\n") << out();
  EXPECT_EQ(session_.id(), "s-1");
  ASSERT_TRUE(run("/session nothing-here"));
  EXPECT_EQ(out(), "\x1b[31mCannot load session:\x1b[0m nothing-here\n\n");
  // A failed load must leave the resumed conversation in place.
  EXPECT_EQ(session_.id(), "s-1");

  ASSERT_TRUE(run("/session fork s-1 --load"));
  EXPECT_NE(out().find("\x1b[32mForked:\x1b[0m s-1 \u2192 "), std::string::npos) << out();
  EXPECT_NE(out().find("\x1b[32mLoaded:\x1b[0m " + session_.id() + " (1 messages)"),
            std::string::npos)
      << out();
  EXPECT_NE(session_.id(), "s-1");
  // No --force is needed now: the loaded fork is the active session, so s-1 is no longer
  // protected.
  ASSERT_TRUE(run("/session delete s-1"));
  EXPECT_EQ(out(), "\x1b[32mDeleted:\x1b[0m s-1 (moved to Trash)\n\n") << out();
  EXPECT_FALSE(fs::exists(home_.path() / ".vesk/sessions/s-1.toml"));
  // With s-1 deleted, archiving it has to report a failure.
  ASSERT_TRUE(run("/session archive s-1"));
  EXPECT_TRUE(out().starts_with("\x1b[31mArchive failed:\x1b[0m ")) << out();
}

TEST(SessionListing, MissingFieldsAndArchived) {
  session::SessionListing l;
  l.id = "a";
  l.archived = true;
  EXPECT_EQ(session_cmd::listing_line(l), "  a  title=-  tag=-  mtime=- [archived]\n");
}

}  // namespace
}  // namespace vesk::repl::commands
