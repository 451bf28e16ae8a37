// /recap over a scripted model: the file under the memory root, its layout and numbering, the
// marked message, and the recap a resumed session gets back.
#include <gtest/gtest.h>

#include "vesk/repl/commands/dispatch_fixture.h"

namespace vesk::repl::commands {
namespace {
using namespace cmdtest;
using engine::testing::ScriptedRound;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class Recap : public Dispatch {
 protected:
  Recap() { config_.config.memory.paths.root = home_.path() / "mem"; }
  void answer(std::string text) {
    std::lock_guard lock(script_->mutex);
    script_->rounds.push_back(
        ScriptedRound{std::nullopt,
                      {provider::Event{provider::Event::TextDelta{std::move(text)}},
                       provider::Event{provider::Event::Done{"end_turn"}}}});
  }
  fs::path dir() const { return home_.path() / "mem/recaps"; }
};

TEST_F(Recap, WritesNumberedFileInjectsAndComesBackOnResume) {
  ASSERT_TRUE(run("/recap"));
  EXPECT_EQ(out(), "\x1b[33mNo recap generated (empty session or model unavailable).\x1b[0m\n");
  EXPECT_EQ(requests(), 0u);

  for (int i = 0; i < 45; ++i) session_.push_user("m" + std::to_string(i));
  ASSERT_TRUE(run("/session save"));
  answer("  You were fixing the parser.  ");
  ASSERT_TRUE(run("/recap"));
  EXPECT_EQ(out(), "\x1b[32mRecap saved: " + (dir() / "s-1-1.md").string() + "\x1b[0m\n");
  {
    std::lock_guard lock(script_->mutex);
    ASSERT_EQ(script_->seen.back().messages.size(), 31u);
    EXPECT_TRUE(last_user_text(script_->seen.back().messages).starts_with("The user stepped away"));
  }
  const std::string file = slurp(dir() / "s-1-1.md");
  EXPECT_TRUE(file.starts_with("---\nkind = \"recap\"\nsession = \"s-1\"\ncreated_at = ")) << file;
  EXPECT_TRUE(
      file.ends_with("\ntrigger = \"manual\"\nturns_summarized = 45\n---\n\n# Recap\n\n"
                     "You were fixing the parser.\n"))
      << file;
  EXPECT_EQ(recap_cmd::storage::parse_body(file), "You were fixing the parser.");
  EXPECT_EQ(last_user_text(session_.messages()), "<vesk-recap>\nYou were fixing the parser.");

  write(dir() / "s-1-7.md", "hand written");
  write(dir() / "s-1-x.md", "");
  write(dir() / "s-12-9.md", "");
  EXPECT_EQ(recap_cmd::storage::next_recap_index("s-1", dir()), 8u);

  // The saved copy ends on a real prompt: resuming appends the newest recap, counted after.
  session_ = session::Session("s-2", home_.path() / "proj");
  ASSERT_TRUE(run("/session s-1"));
  EXPECT_EQ(out(), "\x1b[32mResumed:\x1b[0m s-1 (45 messages)\n\n");
  ASSERT_EQ(session_.messages().size(), 46u);
  EXPECT_EQ(last_user_text(session_.messages()), "<vesk-recap>\nhand written");
  // A session that already ends on a recap gets no second one.
  ASSERT_TRUE(run("/session save"));
  ASSERT_TRUE(run("/session s-1"));
  EXPECT_EQ(session_.messages().size(), 46u);
}

}  // namespace
}  // namespace vesk::repl::commands
