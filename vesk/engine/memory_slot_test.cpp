// The engine's memory slot: the memory block closes the system prompt of every round while
// inject is on, and finished turns are captured, a second engine on the same session keeping
// the first engine's turns.
#include <gtest/gtest.h>

#include "testkit/temp_home.h"
#include "vesk/console/interrupt.h"
#include "vesk/engine/engine.h"
#include "vesk/engine/scripted_provider.h"

namespace vesk::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using provider::Event;
using testing::ScriptedProvider;
using testing::ScriptedRound;

// Plays whole turns through Engine with a scripted provider, then inspects the system prompts that
// the provider received and the turn files left on disk. run_turn builds a new engine for each
// turn, gives it a memory runtime or none, and returns the recorded requests; text_round and
// tool_round make the provider's replies. The steps of the test depend on their order: the session
// and the turns directory carry over from one to the next, and the last check counts the files of
// them all.
class ReplyTool : public tool::Tool {
 public:
  std::string_view name() const override { return "reply"; }
  std::string_view description() const override { return "Answer ok."; }
  json input_schema() const override { return {{"type", "object"}}; }
  tool::ToolOutput call(json, const fs::path&, std::stop_token) const override {
    return tool::ToolOutput::ok("fine");
  }
};

// One element per request the provider received, copied out so that it outlives the engine and the
// script.
struct TurnRequests {
  std::vector<testing::SeenRequest> seen;
};

// One JSON-mode turn of a fresh engine over `session` with the given memory.
TurnRequests run_turn(session::Session& session, std::optional<memory::MemoryRuntime> memory,
                      std::vector<ScriptedRound> rounds) {
  // Shared with the provider, which moves into the engine, so the requests can still be read after
  // the turn.
  auto script = std::make_shared<ScriptedProvider::Shared>();
  for (auto& r : rounds) script->rounds.push_back(std::move(r));
  std::vector<std::unique_ptr<tool::Tool>> tools;
  tools.push_back(std::make_unique<ReplyTool>());
  Engine engine(std::make_unique<ScriptedProvider>(script), tool::Registry(std::move(tools)),
                permissions::PermissionRules{}, fs::path("/"), config::IdentityConfig{});
  engine.set_memory(std::move(memory));
  // The interrupt flag is shared by the process; one left set by an earlier test could end this
  // turn early.
  repl::input::clear_interrupt();
  ::testing::internal::CaptureStdout();
  auto r = engine.run_turn_json(session);
  (void)::testing::internal::GetCapturedStdout();
  // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
  EXPECT_TRUE(r) << r.error().display();
  return {script->seen};
}

ScriptedRound text_round(std::string t) {
  return {std::nullopt, {Event{Event::TextDelta{std::move(t)}}, Event{Event::Done{"end_turn"}}}};
}
// Ends with "tool_use", so the engine runs the reply tool and asks again; a text round must follow
// it in the script.
ScriptedRound tool_round() {
  return {std::nullopt,
          {Event{Event::ToolCall{"t1", "reply", json::object()}}, Event{Event::Done{"tool_use"}}}};
}

TEST(MemorySlot, BlockOnEveryRoundAndTurnsCaptured) {
  testkit::TempHome home;
  const fs::path root = home.path() / "mem";
  fs::create_directories(root / "notes");
  testkit::write_file(root / "notes/p.toml",
                      "id = \"p1\"\nscope = \"project\"\ncreated = \"c\"\nbody = \"alpha fact\"\n");
  config::MemoryConfig c;
  c.enabled = c.capture = c.inject = true;
  c.paths.root = root;
  // The runtime is moved into the engine, so each turn opens a new one over the same root and
  // finds what earlier turns left there.
  auto open = [&](config::MemoryConfig cfg) {
    return std::move(*memory::MemoryRuntime::open(cfg));
  };
  // The label joins the note's scope and id from p.toml. The block is compared byte for byte, its
  // leading blank line included.
  const std::string block = "\n\n<memory>\n- [project:p1] alpha fact\n</memory>\n";

  session::Session s("s-42", "/");
  // Upper case on purpose: the note says "alpha", so the match has to ignore case.
  s.push_user("tell me about ALPHA");
  TurnRequests first = run_turn(s, open(c), {tool_round(), text_round("In summary, one.")});
  ASSERT_EQ(first.seen.size(), 2u);
  for (const auto& req : first.seen) {
    // Must come first: with a shorter prompt the subtraction below would wrap and substr would
    // throw.
    ASSERT_GE(req.system.size(), block.size());
    EXPECT_EQ(req.system.substr(req.system.size() - block.size()), block);
  }
  // The tool round leaves no trace in the file; the body holds the user's text and the final
  // answer.
  EXPECT_EQ(testkit::read_file(root / "turns/s-42-0.toml"),
            "session = \"s-42\"\nn = 0\nbody = \"\"\"\nUser: tell me about ALPHA\n"
            "Assistant: In summary, one.\n\"\"\"\n");

  // A second engine on the same session counts its turns from 0 again; both turns are kept.
  s.push_user("and beta?");
  TurnRequests second = run_turn(s, open(c), {text_round("In summary, two.")});
  ASSERT_EQ(second.seen.size(), 1u);
  EXPECT_EQ(second.seen[0].system.find("<memory>\n"), std::string::npos);  // no word matches
  // The first file must still hold the first answer, since the second turn goes to the next free
  // number, 1, instead of overwriting 0.
  EXPECT_NE(testkit::read_file(root / "turns/s-42-0.toml").find("In summary, one."),
            std::string::npos);
  EXPECT_NE(testkit::read_file(root / "turns/s-42-1.toml")
                .find("User: and beta?\nAssistant: In summary, two."),
            std::string::npos);

  // Inject off, or a limit of 0: no block; no runtime: nothing captured.
  config::MemoryConfig quiet = c;
  // Capture stays on in this copy and in the next, so both turns of the loop still write a file.
  quiet.inject = false;
  config::MemoryConfig none = c;
  none.inject_limit = 0;
  for (const auto& cfg : {quiet, none}) {
    s.push_user("alpha again");
    TurnRequests r = run_turn(s, open(cfg), {text_round("In summary, x.")});
    EXPECT_EQ(r.seen[0].system.find("<memory>\n"), std::string::npos);
  }
  s.push_user("alpha once more");
  TurnRequests bare = run_turn(s, std::nullopt, {text_round("In summary, y.")});
  EXPECT_EQ(bare.seen[0].system.find("<memory>\n"), std::string::npos);
  // Two files from the first two turns and two from the loop make 4; the turn without a runtime
  // adds none.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "turns"), fs::directory_iterator()), 4);
}

}  // namespace
}  // namespace vesk::engine
