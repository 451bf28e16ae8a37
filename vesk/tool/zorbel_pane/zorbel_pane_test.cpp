/*
 * Takes the pane tool through its checks in the order it makes them: argument fields, orchestrator
 * mode, then pane and provider names, and at last a command that goes out. The mode is the shared
 * flag orch::ACTIVE, which the test switches by hand, and a client added with add_client collects
 * the lines sent.
 */
#include "vesk/tool/zorbel_pane/zorbel_pane.h"

#include <gtest/gtest.h>

#include "vesk/orchestrator/orchestrator.h"

namespace vesk::tool::zorbel_pane {
namespace {
namespace orch = repl::commands::orchestrator;

TEST(ZorbelPane, ChecksInOrderAndQueuesWhileActive) {
  const auto tool = factory();
  const auto call = [&](const nlohmann::json& in) { return tool->call(in, "/", {}); };
  // Set explicitly, so the result does not depend on an earlier state of the shared flag.
  orch::ACTIVE.store(false);
  EXPECT_EQ(call({{"provider", "zsh"}}),
            ToolOutput::err("tool error [input]: missing field 'target'"));
  EXPECT_EQ(call({{"target", "top_left"}, {"provider", 3}}),
            ToolOutput::err("tool error [input]: missing field 'provider'"));
  EXPECT_EQ(call({{"target", "top_left"}, {"provider", "zsh"}}),
            ToolOutput::err("Orchestrator not active. Run /orchestrator first, or start vesk "
                            "with --orchestrator."));
  std::vector<std::string> sent;
  orch::add_client([&](std::string_view l) {
    sent.emplace_back(l);
    return true;
  });
  orch::ACTIVE.store(true);  // the flag alone: no listener on the machine's port
  // Names must match exactly: capitals are refused, and the space in " zsh" is not trimmed, hence
  // two spaces in the message below.
  EXPECT_EQ(call({{"target", "TOP_LEFT"}, {"provider", "zsh"}}),
            ToolOutput::err("Invalid pane target: TOP_LEFT"));
  EXPECT_EQ(call({{"target", "top_left"}, {"provider", " zsh"}}),
            ToolOutput::err("Invalid provider:  zsh"));
  const auto ok = call({{"target", "top_left"}, {"provider", "zsh"}});
  // Switched off before the checks, since a failing ASSERT would leave the test early with the
  // flag still on.
  orch::ACTIVE.store(false);
  EXPECT_FALSE(ok.is_error);
  EXPECT_TRUE(ok.content.starts_with("Zorbel command queued: orch-")) << ok.content;
  EXPECT_TRUE(ok.content.ends_with(" top_left -> zsh")) << ok.content;
  // One line in total, so neither refused name was sent to the client.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].ends_with(", action: pane.start, target: top_left, provider: zsh}\n"));
  EXPECT_EQ(
      tool->input_schema().dump(),
      R"({"properties":{"provider":{"description":"Provider to launch in the pane","enum":["shell","zsh","claude","codex","openai","vesk","kilo"],"type":"string"},"target":{"description":"Which pane to start","enum":["top_left","top_right","bottom_left","bottom_right"],"type":"string"}},"required":["target","provider"],"type":"object"})");
}

}  // namespace
}  // namespace vesk::tool::zorbel_pane
