// Tests of the thinking switch's text operations.
#include "win-tarvo-server/api/thinking.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

// Runs tables and single examples through each text operation, with inputs chosen at the edges:
// wrong JSON types, blocks already closed or never closed, and tags that are not at the start.
TEST(Thinking, WantsNoThink) {
  const struct {
    std::string body, text;
    bool want;
  } cases[] = {
      {R"({"chat_template_kwargs":{"enable_thinking":true}})", "/no_think hi", true},
      {R"({"chat_template_kwargs":{"enable_thinking":false}})", "hi", true},
      {R"({"enable_thinking":false})", "", true},
      {R"({"enable_thinking":"false"})", "", false},
      {R"({"enable_thinking":0})", "", false},
      {R"({"enable_thinking":true})", "", false},
      {"{}", "  /no_think", true},
      {"{}", "\v\f/no_thinking", true},
      {"{}", "hello /no_think", false},
  };
  // In the first row the command wins although the body asks for thinking; the two inputs can only
  // switch it off.
  for (const auto& c : cases)
    EXPECT_EQ(wants_no_think(json::parse(c.body), c.text), c.want) << c.body << " " << c.text;
}

TEST(Thinking, NoThinkGenerationPrompt) {
  // Both prompts that open with the im_start marker end up with the same empty block, and a prompt
  // that already has it is unchanged. Prompts with other markers get nothing added.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"Assistant:", "Assistant:"},
      {"<|im_start|>assistant\n<think>\n", "<|im_start|>assistant\n<think>\n\n</think>\n\n"},
      {"<|im_start|>assistant\n", "<|im_start|>assistant\n<think>\n\n</think>\n\n"},
      {"<|im_start|>assistant\n<think>\n\n</think>\n\n",
       "<|im_start|>assistant\n<think>\n\n</think>\n\n"},
      {"<|start_header_id|>assistant<|end_header_id|>\n\n",
       "<|start_header_id|>assistant<|end_header_id|>\n\n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(no_think_generation_prompt(in), out) << in;
}

TEST(Thinking, StripOperations) {
  EXPECT_EQ(strip_thinking("<think>x</think>\r\n\r\nword"), "word");
  EXPECT_EQ(strip_thinking("no tags"), "no tags");
  // A space after the tag stays, since only line feeds and carriage returns are dropped.
  EXPECT_EQ(strip_thinking("a</think> b"), " b");

  EXPECT_EQ(strip_no_think_opener("<think>reasoning without end"), "");
  EXPECT_EQ(strip_no_think_opener("\n\n<think>r</think>\n\nHello"), "Hello");
  // A block after other text is part of the reply and is kept whole.
  EXPECT_EQ(strip_no_think_opener("Hi <think>r</think> x"), "Hi <think>r</think> x");
  EXPECT_EQ(strip_no_think_opener(" \n "), " \n ");

  EXPECT_EQ(strip_no_think_tag("/no_think"), "");
  // White space goes on both sides of the command.
  EXPECT_EQ(strip_no_think_tag("  /no_think   Hello"), "Hello");
  EXPECT_EQ(strip_no_think_tag("  Hello"), "Hello");
}

}  // namespace
}  // namespace quon
