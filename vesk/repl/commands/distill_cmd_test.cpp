// /distill over a real memory store and a scripted model: the prompt, the note and the record,
// the nothing-new and failure lines, and a store left whole when the record cannot be written.
#include "vesk/repl/commands/distill_cmd.h"

#include <gtest/gtest.h>

#include "vesk/repl/commands/dispatch_fixture.h"

namespace vesk::repl::commands {
namespace {
using namespace cmdtest;
using engine::testing::ScriptedRound;

// The fixture tests run /distill through the dispatcher against a memory store below the temporary
// home, then check the printed line together with the files left in notes and compactions.
// open_memory attaches the store to the engine, and answer queues one model reply, which has to be
// in place before the run that uses it. Turn files are written straight into the store, so no
// conversation has to be captured first.
class Distill : public Dispatch {
 protected:
  void open_memory() {
    config::MemoryConfig c;
    c.enabled = c.capture = true;
    c.paths.root = root_;
    auto rt = memory::MemoryRuntime::open(c);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(rt && *rt);
    engine_.set_memory(std::move(**rt));
  }
  void answer(std::string text) {
    std::lock_guard lock(script_->mutex);
    script_->rounds.push_back(
        ScriptedRound{std::nullopt,
                      {provider::Event{provider::Event::TextDelta{std::move(text)}},
                       provider::Event{provider::Event::Done{"end_turn"}}}});
  }
  std::size_t entries(const char* sub) {
    std::size_t n = 0;
    // Throws when the directory is missing, so the store must be open before anything is counted.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_ / sub)) ++n;
    return n;
  }
  fs::path root_ = home_.path() / "mem";
};

TEST(DistillPrompt, InstructionThenTurnsBetweenSeparators) {
  EXPECT_TRUE(distill_cmd::prompt::build({"A", "B"}).ends_with("no headings.\n\nA\n---\nB"));
}

TEST_F(Distill, NoteAndRecordThenNothingNew) {
  ASSERT_TRUE(run("/distill"));
  EXPECT_EQ(out(), "\x1b[31mMemory is disabled \u2014 enable [memory] to use /distill.\x1b[0m\n");
  open_memory();
  ASSERT_TRUE(run("/distill"));
  EXPECT_NE(out().find("Nothing new to distill"), std::string::npos);
  // With no turns, the command has to end before the model is asked.
  EXPECT_EQ(requests(), 0u);

  write(root_ / "turns/s-1-1.toml", "turn one");
  write(root_ / "turns/s-1-2.toml", "turn two");
  // A blank answer is a failure that must leave both turns unconsumed, which is why the next run
  // reports 2 turns.
  answer("   ");
  ASSERT_TRUE(run("/distill"));
  EXPECT_NE(out().find("Distill failed"), std::string::npos);
  EXPECT_EQ(entries("notes") + entries("compactions"), 0u);

  answer("The parser lives in src/p.cpp.");
  ASSERT_TRUE(run("/distill"));
  EXPECT_TRUE(out().starts_with("\x1b[32mDistilled 2 turn(s) \u2192 ")) << out();
  EXPECT_NE(sent().find("turn one"), std::string::npos);
  ASSERT_EQ(entries("notes"), 1u);
  ASSERT_EQ(entries("compactions"), 1u);
  const auto note = memory::Note::read((*fs::directory_iterator(root_ / "notes")).path());
  ASSERT_TRUE(note);
  EXPECT_EQ(note->tags, std::vector<std::string>{"distilled"});
  EXPECT_EQ(note->created, note->id);
  EXPECT_EQ(note->body, "The parser lives in src/p.cpp.");
  // No reply is queued for this run: the record now lists both files, so the model is not needed.
  ASSERT_TRUE(run("/distill"));
  EXPECT_NE(out().find("Nothing new to distill"), std::string::npos) << out();
}

TEST_F(Distill, UnwritableRecordLeavesTheStoreAsItWas) {
  open_memory();
  write(root_ / "turns/s-1-1.toml", "turn one");
  // A file where the records' directory should be: no record can be written, whoever runs.
  fs::remove(root_ / "compactions");
  // The fs::remove above works only while the directory is empty, so no distillation may succeed
  // before this point.
  write(root_ / "compactions", "");
  answer("A summary.");
  ASSERT_TRUE(run("/distill"));
  EXPECT_NE(out().find("Distill failed"), std::string::npos) << out();
  // The note is written before the record is tried, so a count of zero shows that it was taken
  // back.
  EXPECT_EQ(entries("notes"), 0u);
  EXPECT_TRUE(fs::is_regular_file(root_ / "compactions"));
}

}  // namespace
}  // namespace vesk::repl::commands
