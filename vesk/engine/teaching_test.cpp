// Teaching narration inside engine turns: the notes the front end receives and the "teaching"
// records of the event log, for narration on (normal and terse) and off.
#include <gtest/gtest.h>

#include <fstream>

#include "testkit/temp_home.h"
#include "vesk/engine/engine.h"
#include "vesk/engine/scripted_provider.h"
#include "vesk/log/event_sink.h"
#include "vesk/provider/sampling.h"
#include "vesk/teacher/flags.h"

namespace vesk::engine {
namespace {

using nlohmann::json;
using provider::Event;
using testing::ScriptedProvider;
using testing::ScriptedRound;
using Strings = std::vector<std::string>;

// The scripted call asks for "grep", so the registry needs a tool of that name. This one ignores
// its input, the directory and the stop token and reports one fixed hit, which keeps the turn
// independent of any real files.
class FakeGrep : public tool::Tool {
 public:
  std::string_view name() const override { return "grep"; }
  std::string_view description() const override { return "Finds text."; }
  json input_schema() const override { return {{"type", "object"}}; }
  tool::ToolOutput call(json, const std::filesystem::path&, std::stop_token) const override {
    return tool::ToolOutput::ok("a.txt:1:hit");
  }
};

// Notes are compared as whole strings, dash included, so a change to the narration's wording has
// to be repeated here.
const std::string kSearch = "Searching before editing \u2014 read the code before changing it.";
const std::string kDone =
    "Task loop finished \u2014 stopping because the goal is met, not out of effort.";

// `notes` is the expected list for the UI channel and, when `log` is set, for the "teaching"
// records as well.
struct Case {
  bool enabled, terse;
  bool log;  // with an event log
  Strings notes;
};

TEST(Teaching, NotesOfATurnWithAToolCall) {
  testkit::TempHome home;
  provider::route_log::set_tui_active(true);
  // The second row repeats the first without a log, to show that the front end's notes do not
  // depend on a sink. Terse narration drops the search note but keeps the closing one.
  const Case cases[] = {
      {true, false, true, {kSearch, kDone}},
      {true, false, false, {kSearch, kDone}},
      {true, true, true, {kDone}},
      {false, false, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.enabled << c.terse << c.log);
    teacher::flags::set_enabled(c.enabled);
    teacher::flags::set_terse(c.terse);
    auto script = std::make_shared<ScriptedProvider::Shared>();
    // The first round asks for the tool and stops with "tool_use", so the engine has to run it and
    // ask again; the second answers in text and ends the turn.
    script->rounds = {
        {std::nullopt,
         {Event{Event::ToolCall{"c1", "grep", {{"pattern", "hit"}}}},
          Event{Event::Done{"tool_use"}}}},
        {std::nullopt,
         {Event{Event::TextDelta{"In summary, found."}}, Event{Event::Done{"end_turn"}}}},
    };
    std::vector<std::unique_ptr<tool::Tool>> tools;
    tools.push_back(std::make_unique<FakeGrep>());
    permissions::PermissionRules rules;
    rules.mode = permissions::PermissionMode::Bypass;
    Engine engine(std::make_unique<ScriptedProvider>(script), tool::Registry(std::move(tools)),
                  rules, "/", config::IdentityConfig{});
    // Nothing reads the channel until run_turn has returned, so it must hold all events of the
    // turn without a limit.
    auto [tx, rx] = rt::unbounded_channel<repl::EngineEvent>();
    engine.set_ui_sender(tx);
    testkit::TempDir dir;
    // Declared outside the branch because the log's path is needed again after the turn.
    std::shared_ptr<log::EventSink> sink;
    if (c.log) {
      auto opened = log::EventSink::open_file(dir.path() / "log.jsonl");
      ASSERT_TRUE(opened);
      sink = *opened;
      engine.set_log_sink(sink);
    }
    session::Session session{"s-1", "/"};
    session.push_user("find the hit");
    ::testing::internal::CaptureStdout();
    // The outcome is only stored here: a failing ASSERT_TRUE returns from the test at once, and
    // would leave stdout captured if it came before GetCapturedStdout.
    const bool ran = engine.run_turn(session).has_value();
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ran);

    Strings notes;
    // The turn is over, so the first failed receive means the queue is drained. Events of other
    // kinds are read and passed over.
    while (auto e = rx.try_recv()) {
      if (const auto* t = std::get_if<repl::EngineEvent::Teaching>(&e->value)) {
        notes.push_back(t->note);
      }
    }
    EXPECT_EQ(notes, c.notes);
    if (!c.log) continue;
    std::ifstream in(sink->path());
    Strings logged, kinds;
    for (std::string line; std::getline(in, line);) {
      const json j = json::parse(line);
      kinds.push_back(j["kind"]);
      if (j["kind"] == "teaching") logged.push_back(j["text"]);
    }
    EXPECT_EQ(logged, c.notes);
    // Each note follows the record of the event it narrates.
    if (!c.notes.empty()) {
      EXPECT_EQ(kinds.back(), "teaching");
    }
  }
  // These switches live outside the engine, so they are put back for whichever test runs next in
  // the same process.
  teacher::flags::set_enabled(false);
  teacher::flags::set_terse(false);
  provider::route_log::set_tui_active(false);
}

}  // namespace
}  // namespace vesk::engine
