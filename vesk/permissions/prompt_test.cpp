// The line-mode permission question and answers through the reply slot.
#include "vesk/permissions/prompt.h"

#include <gtest/gtest.h>

namespace vesk::permissions::prompt {
namespace {

TEST(PermissionPrompt, SummariesAndChoices) {
  EXPECT_EQ(format_summary_pub("bash", {{"command", "ls -l"}}), "bash(ls -l)");
  EXPECT_EQ(format_summary_pub("write", {{"path", "a.txt"}}), "write(a.txt)");
  EXPECT_EQ(format_summary_pub("edit", {{"path", "a.txt"}}), "edit");
  for (const char* y : {"y", "Y", "yes", "YES", "Yes"})
    EXPECT_EQ(parse_choice(y), PromptChoice::Yes);
  for (const char* a : {"a", "always", "Always"}) EXPECT_EQ(parse_choice(a), PromptChoice::Always);
  for (const char* n : {"n", "No"}) EXPECT_EQ(parse_choice(n), PromptChoice::No);
  for (const char* x : {"", "yep", " y", "yES"}) EXPECT_EQ(parse_choice(x), std::nullopt) << x;
}

TEST(PermissionPrompt, QuestionAndSlot) {
  auto [tx1, rx1] = rt::channel<PromptChoice>(1);
  ::testing::internal::CaptureStdout();
  install_perm_reply("bash", {{"command", "rm x"}}, std::move(tx1));
  auto [tx2, rx2] = rt::channel<PromptChoice>(1);
  install_perm_reply("read", {}, std::move(tx2));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "\x1b[33m! Allow bash(rm x)? [y/n/a(lways)] \x1b[0m"
            "\x1b[33m! Allow read? [y/n/a(lways)] \x1b[0m");
  // The replaced question's channel is closed without an answer.
  EXPECT_EQ(rx1.recv(), std::nullopt);
  EXPECT_FALSE(answer_perm_reply("maybe"));
  EXPECT_TRUE(perm_reply_pending());
  EXPECT_TRUE(answer_perm_reply("a"));
  EXPECT_EQ(rx2.recv(), PromptChoice::Always);
  EXPECT_FALSE(perm_reply_pending());
  EXPECT_FALSE(answer_perm_reply("y"));
}

}  // namespace
}  // namespace vesk::permissions::prompt
