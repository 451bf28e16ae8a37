// /model against a real HTTP model peer: the next request of the session names the new model.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testkit/anthropic_sse.h"
#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/provider/anthropic.h"
#include "vesk/repl/commands/commands.h"

namespace vesk::repl::commands {
namespace {
using namespace std::chrono_literals;

TEST(ModelCmdPeer, TheNextRequestCarriesTheNewModel) {
  testkit::TempHome home;
  // Every answer is whole and final, so each turn is one request.
  testkit::ScriptedPeer peer(testkit::Reply::sse(
      testkit::anthropic_sse::text_round("The answer is complete and nothing more follows.", "m")));
  auto p = provider::AnthropicProvider::create("k", "m", peer.url(""));
  ASSERT_TRUE(p);
  engine::Engine engine(std::move(*p), tool::Registry(std::vector<std::unique_ptr<tool::Tool>>{}),
                        permissions::PermissionRules{}, home.path(), config::IdentityConfig{});
  session::Session session("s-1", home.path());
  config::LoadedConfig config;
  config.workdir = home.path();
  skills::SkillRegistry skills;
  CommandRegistry commands;

  session.push_user("first");
  auto first = engine.run_turn(session);
  ASSERT_TRUE(first) << first.error().display();
  const std::size_t before = peer.requests().size();
  ASSERT_GE(before, 1u);
  ASSERT_TRUE(handle_cmd("/model x", engine, session, config, skills, commands, nullptr));
  session.push_user("second");
  auto second = engine.run_turn(session);
  ASSERT_TRUE(second) << second.error().display();
  const auto reqs = peer.requests();
  ASSERT_GT(reqs.size(), before);
  for (std::size_t i = 0; i < reqs.size(); ++i)
    EXPECT_EQ(nlohmann::json::parse(reqs[i].body).value("model", ""), i < before ? "m" : "x") << i;
  // The choice was saved for the next session too.
  EXPECT_NE(testkit::read_file(home.path() / ".vesk/config.toml").find("model = \"x\""),
            std::string::npos);
}

}  // namespace
}  // namespace vesk::repl::commands
