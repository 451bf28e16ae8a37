// The image sub-agent with the built program as its child: an engine whose scripted provider
// cannot see images answers `read` of a PNG with the child's text, which the child got from a
// loopback vision peer; a child whose peer stalls is killed, with its whole group, at the limit.
#include <gtest/gtest.h>

#include "testkit/anthropic_sse.h"
#include "testkit/scoped_env.h"
#include "testkit/scripted_peer.h"
#include "testkit/temp_home.h"
#include "vesk/engine/engine.h"
#include "vesk/engine/image_subagent.h"
#include "vesk/engine/scripted_provider.h"
#include "vesk/util/rt/process.h"

namespace vesk::engine {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScriptedProvider;
using testing::ScriptedRound;

// Runs the real program as the image child and plays the model's side with a ScriptedPeer. The
// fixture names the program, saves the catalogue and installs one entry that accepts images, then
// undoes this in TearDown. One test takes a whole turn through Engine and looks for the tool
// result in the captured JSON lines; the other calls run_image_child directly with a short limit
// and searches the process list afterwards. The child finds the peer through ANTHROPIC_BASE_URL,
// so that variable must be set before the run starts.
const fs::path kProgram = fs::path(QETA_BINARY_DIR) / "vesk";

// A read tool the sub-agent routing must keep from running.
class NeverRead final : public tool::Tool {
 public:
  std::string_view name() const override { return "read"; }
  std::string_view description() const override { return "read"; }
  json input_schema() const override { return {{"type", "object"}}; }
  tool::ToolOutput call(json, const fs::path&, std::stop_token) const override {
    // If the routing let the tool run, this text would be the tool_output and the comparison in
    // the first test would fail.
    return tool::ToolOutput::ok("the tool itself ran");
  }
};

class ImageChild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kProgram)) GTEST_SKIP() << "vesk is not built";
    // Without this the default would be the running executable, which here is the test binary.
    image_subagent::set_child_program(kProgram.string());
    // The catalogue is shared by the whole process, so it is copied before install replaces it.
    saved_ = model_catalog::catalog();
    model_catalog::ModelEntry eyes("", "claude-eyes", "Anthropic", std::nullopt, 0, 0, true, true,
                                   false, false, false);
    // The second argument maps the entry's provider name to the identifier that the child receives
    // after -p.
    model_catalog::install({eyes}, {{"Anthropic", "anthropic"}});
  }
  void TearDown() override {
    image_subagent::set_child_program("");
    model_catalog::install(saved_);
  }
  testkit::TempHome home;
  testkit::ScopedEnv key{"ANTHROPIC_API_KEY", "test-key"};
  testkit::ScopedEnv token{"ANTHROPIC_AUTH_TOKEN", nullptr};
  // A null value unsets the variable, so in_image_subagent() is false in this process even when
  // the surrounding shell has set it.
  testkit::ScopedEnv marker{"VESK_IMAGE_SUBAGENT", nullptr};
  std::vector<model_catalog::ModelEntry> saved_;
};

TEST_F(ImageChild, ARoutedReadIsAnsweredByTheChild) {
  testkit::ScriptedPeer vision;
  vision.push_reply(testkit::Reply::sse(
      testkit::anthropic_sse::text_round("In summary, a red square on white.", "claude-eyes")));
  testkit::ScopedEnv base{"ANTHROPIC_BASE_URL", vision.url("")};
  testkit::TempDir work;
  const fs::path cwd = fs::canonical(work.path());
  // The PNG signature alone, with no image data; the peer's answer is scripted and does not depend
  // on the picture.
  testkit::write_file(cwd / "shot.png", "\x89PNG\r\n\x1a\n");

  auto script = std::make_shared<ScriptedProvider::Shared>();
  // The first round asks for the read and the second ends the turn, after the child's answer has
  // come back as the tool result.
  script->rounds.push_back(
      {std::nullopt,
       {provider::Event{provider::Event::ToolCall{"t1", "read", {{"path", "shot.png"}}}},
        provider::Event{provider::Event::Done{"tool_use"}}}});
  script->rounds.push_back({std::nullopt,
                            {provider::Event{provider::Event::TextDelta{"It is red."}},
                             provider::Event{provider::Event::Done{"end_turn"}}}});
  std::vector<std::unique_ptr<tool::Tool>> tools;
  tools.push_back(std::make_unique<NeverRead>());
  Engine engine(std::make_unique<ScriptedProvider>(script), tool::Registry(std::move(tools)),
                permissions::PermissionRules{}, cwd, config::IdentityConfig{});
  session::Session s("s-image", cwd);
  s.push_user("what is in shot.png?");
  ::testing::internal::CaptureStdout();
  auto r = engine.run_turn_json(s);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().display() << out;

  std::optional<json> result;
  // Walks the output line by line and keeps the last tool_result. For a final line without a
  // newline, the oversized count passed to substr is cut to what remains.
  for (std::size_t pos = 0; pos < out.size();) {
    std::size_t nl = out.find('\n', pos);
    json line = json::parse(out.substr(pos, nl - pos), nullptr, false);
    // On a non-const object, [] adds a null for a missing "type", so such a line compares unequal
    // instead of throwing.
    if (line.is_object() && line["type"] == "tool_result") result = line;
    // Leaves before nl + 1 can wrap to 0 and start the walk again.
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  ASSERT_TRUE(result) << out;
  EXPECT_EQ((*result)["tool_output"], "In summary, a red square on white.") << *result;
  EXPECT_FALSE((*result)["is_error"].get<bool>());
  // The child asked the vision peer for the chosen model, with the question and the path.
  ASSERT_EQ(vision.requests().size(), 1u) << vision.requests().back().body;
  json sent = json::parse(vision.requests()[0].body);
  EXPECT_EQ(sent["model"], "claude-eyes");
  // Searching the dumped body keeps the check independent of where the message sits in the
  // request.
  EXPECT_NE(sent.dump().find("Please analyze this image file: shot.png"), std::string::npos);
}

TEST_F(ImageChild, AStalledChildIsKilledAtTheLimit) {
  testkit::ScriptedPeer vision;
  testkit::Reply stall = testkit::Reply::sse(testkit::anthropic_sse::text_round("late"));
  stall.stall_at = 0;
  vision.push_reply(stall);
  testkit::ScopedEnv base{"ANTHROPIC_BASE_URL", vision.url("")};
  // The process id makes the tag unique to this run. It travels as the image path inside the
  // prompt, so it appears on the child's command line, where pgrep can find it.
  const std::string tag = "stall-" + std::to_string(::getpid());
  const auto start = std::chrono::steady_clock::now();
  auto out =
      image_subagent::run_image_child(kProgram.string(), {"anthropic", "claude-eyes"}, tag + ".png",
                                      "q", std::chrono::milliseconds(1500), {});
  EXPECT_EQ(out,
            tool::ToolOutput::err("Image subagent failed: Image subagent timed out after 60s"));
  // Leaves ample room above the 1.5 s limit on a slow machine, yet stays well below 60 s, so it
  // shows that the limit passed in was the one applied.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // Released after the child's run has ended, so the late reply cannot turn the timeout into an
  // answer.
  vision.release_stalls();
  rt::Command pgrep;
  pgrep.argv = {"pgrep", "-f", tag};
  auto found = rt::run(pgrep);
  ASSERT_TRUE(found);
  // pgrep exits with 1 when nothing matches and with 0 when a process still carries the tag.
  EXPECT_EQ(found->status.code, 1) << "survivors: " << found->out;
}

}  // namespace
}  // namespace vesk::engine
