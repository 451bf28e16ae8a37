// The line-mode permission question and answers through the reply slot.
#include "vesk/permissions/prompt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

namespace vesk::permissions::prompt {
namespace {

TEST(PermissionPrompt, SummariesAndChoices) {
  EXPECT_EQ(format_summary_pub("bash", {{"command", "ls -l"}}), "bash(ls -l)");
  EXPECT_EQ(format_summary_pub("write", {{"path", "a.txt"}}), "write(a.txt)");
  EXPECT_EQ(format_summary_pub("edit", {{"path", "a.txt"}}), "edit(a.txt)");
  for (const char* y : {"y", "Y", "yes", "YES", "Yes"})
    EXPECT_EQ(parse_choice(y), PromptChoice::AllowOnce);
  for (const char* a : {"a", "always", "Always"})
    EXPECT_EQ(parse_choice(a), PromptChoice::AllowAlways);
  for (const char* n : {"n", "No"}) EXPECT_EQ(parse_choice(n), PromptChoice::Deny);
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
            "\n\x1b[33m! Allow bash(rm x)? [y/n/a(lways)] \x1b[0m"
            "\n\x1b[33m! Allow read(?)? [y/n/a(lways)] \x1b[0m");
  // The replaced question's channel is closed without an answer.
  EXPECT_EQ(rx1.recv(), std::nullopt);
  EXPECT_FALSE(answer_perm_reply("maybe"));
  EXPECT_TRUE(perm_reply_pending());
  EXPECT_TRUE(answer_perm_reply("a"));
  EXPECT_EQ(rx2.recv(), PromptChoice::AllowAlways);
  EXPECT_FALSE(perm_reply_pending());
  EXPECT_FALSE(answer_perm_reply("y"));
}

}  // namespace
}  // namespace vesk::permissions::prompt

namespace vesk::permissions::prompt {
namespace {

TEST(PermissionPrompt, SummaryMarksAMissingFieldAndReadsTheFileToolsAlias) {
  EXPECT_EQ(format_summary("bash", nlohmann::json::object()), "bash(?)");
  EXPECT_EQ(format_summary("bash", {{"command", 3}}), "bash(?)");
  EXPECT_EQ(format_summary("write", {{"file_path", "b.txt"}}), "write(b.txt)");
  EXPECT_EQ(format_summary("write", {{"path", "a"}, {"file_path", "b"}}), "write(a)");
  EXPECT_EQ(format_summary("web_fetch", {{"url", "u"}}), "web_fetch");
}

// A control character in a command is shown for what it is: a carriage return must not let the
// rest of the command overwrite its beginning on screen.
TEST(PermissionPrompt, ControlCharactersInTheCallAreShownNotObeyed) {
  EXPECT_EQ(format_summary("bash", {{"command", "rm -rf ~ #\rls"}}), "bash(rm -rf ~ #^Mls)");
  EXPECT_EQ(format_summary("bash", {{"command", "a\x1b[2Kb\tc\x7f"}}), "bash(a^[[2Kb^Ic^?)");
  EXPECT_EQ(format_summary("bash", {{"command", "echo a\necho b"}}), "bash(echo a\necho b)");
  EXPECT_EQ(format_summary("write", {{"path", "x\ry"}}), "write(x^My)");
}

// Every file tool's question names its file: the one it was given, "?" when a tool that needs
// one was given none, the files a patch touches; a tool whose file is optional names it only
// when it has one.
TEST(PermissionPrompt, EveryFileToolsQuestionNamesItsFile) {
  using nlohmann::json;
  struct Case {
    const char* tool;
    json input;
    const char* want;
  };
  const Case cases[] = {
      {"edit", {{"path", "src/a.cpp"}, {"old_str", "x"}}, "edit(src/a.cpp)"},
      {"edit", {{"file_path", "b.txt"}}, "edit(b.txt)"},
      {"edit", json::object(), "edit(?)"},
      {"multi_edit", {{"path", "m.cpp"}, {"edits", json::array()}}, "multi_edit(m.cpp)"},
      {"multi_edit",
       {{"edits", json::array({{{"path", "n.cpp"}, {"old_str", "a"}}})}},
       "multi_edit(n.cpp)"},
      {"read", {{"path", "/etc/shadow"}}, "read(/etc/shadow)"},
      {"notebook_edit", {{"notebook_path", "nb.ipynb"}}, "notebook_edit(nb.ipynb)"},
      {"lsp_rename", {{"file_path", "r.cpp"}}, "lsp_rename(r.cpp)"},
      {"lsp_diagnostics", json::object(), "lsp_diagnostics"},
      {"list", {{"path", "docs"}}, "list(docs)"},
      {"apply_patch",
       {{"patch",
         "--- a/x.cpp\n+++ b/x.cpp\n@@ -1 +1 @@\n-a\n+b\n--- a/gone.h\t2024\n+++ /dev/null\n"
         "@@ -1 +0,0 @@\n-x\n--- /dev/null\n+++ b/new.txt\n"}},
       "apply_patch(x.cpp, gone.h, new.txt)"},
      {"apply_patch", {{"patch", "not a diff"}}, "apply_patch(?)"},
      {"todo_write", {{"todos", json::array()}}, "todo_write"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_summary(c.tool, c.input), c.want) << c.tool;
}

TEST(PermissionPrompt, RoutingEchoesTheLetterAndNeverWaits) {
  struct Case {
    const char* typed;
    std::optional<PromptChoice> want;
    const char* echo;
  };
  const Case cases[] = {
      {"y", PromptChoice::AllowOnce, "y\n"},
      {"yes  ", PromptChoice::AllowOnce, "y\n"},
      {"YES", PromptChoice::AllowOnce, "y\n"},
      {" Always\n", PromptChoice::AllowAlways, "a\n"},
      {"N", PromptChoice::Deny, "n\n"},
      {"yES", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"x", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    auto [tx, rx] = rt::channel<PromptChoice>(1);
    ::testing::internal::CaptureStdout();
    install_perm_reply("bash", {{"command", "ls"}}, std::move(tx));
    (void)::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(route_text_to_perm(c.typed), c.want.has_value()) << c.typed;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.echo) << c.typed;
    if (c.want) {
      EXPECT_EQ(rx.recv(), c.want) << c.typed;
    }
    EXPECT_EQ(perm_reply_pending(), !c.want) << c.typed;
  }
  EXPECT_EQ(choice_for_key(U'A'), PromptChoice::AllowAlways);
  EXPECT_EQ(choice_for_key(U'q'), std::nullopt);

  // A replaced question sees a refusal (its channel closes) and the answer goes to the new one.
  auto [tx1, rx1] = rt::channel<PromptChoice>(1);
  auto [tx2, rx2] = rt::channel<PromptChoice>(1);
  ::testing::internal::CaptureStdout();
  install_perm_reply("read", {}, std::move(tx1));
  install_perm_reply("read", {}, std::move(tx2));
  EXPECT_EQ(rx1.recv(), std::nullopt);
  EXPECT_TRUE(route_char_to_perm(U'n'));
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_EQ(rx2.recv(), PromptChoice::Deny);
  EXPECT_FALSE(route_char_to_perm(U'y'));  // nothing waiting

  // While someone else holds the slot's lock, routing gives up at once and leaves the
  // question waiting.
  auto [tx3, rx3] = rt::channel<PromptChoice>(1);
  ::testing::internal::CaptureStdout();
  install_perm_reply("read", {}, std::move(tx3));
  (void)::testing::internal::GetCapturedStdout();
  {
    std::lock_guard held(perm_reply_mutex());
    bool routed = true;
    const auto t0 = std::chrono::steady_clock::now();
    std::thread([&] { routed = route_char_to_perm(U'y'); }).join();
    EXPECT_FALSE(routed);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(perm_reply_pending());
  EXPECT_FALSE(route_choice_to_perm(std::nullopt));
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(route_char_to_perm(U'y'));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "y\n");
  EXPECT_EQ(rx3.recv(), PromptChoice::AllowOnce);
}

// The line prompt reads one line itself, and is stricter than the routing: only "y", "Y",
// "yes" and "a", "A", "always".
TEST(PermissionPrompt, TheLinePromptReadsOneLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(0);
  ::dup2(fds[0], 0);
  ::close(fds[0]);
  const std::string typed = "  yes \nYES\nalways\nA\n\n";
  ASSERT_EQ(::write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  ::close(fds[1]);
  ::testing::internal::CaptureStdout();
  std::vector<PromptChoice> got;
  for (int i = 0; i < 6; ++i) got.push_back(prompt_user_permission("write", {{"path", "x"}}));
  const std::string out = ::testing::internal::GetCapturedStdout();
  ::dup2(saved, 0);
  ::close(saved);
  std::cin.clear();
  EXPECT_EQ(got, (std::vector<PromptChoice>{PromptChoice::AllowOnce, PromptChoice::Deny,
                                            PromptChoice::AllowAlways, PromptChoice::AllowAlways,
                                            PromptChoice::Deny, PromptChoice::Deny}));
  EXPECT_TRUE(out.starts_with("\n\x1b[33m! Allow write(x)? [y/n/a(lways)] \x1b[0m")) << out;
}

}  // namespace
}  // namespace vesk::permissions::prompt

namespace vesk::permissions::prompt {
namespace {

TEST(PromptReaderMode, WhileAReaderOwnsInputTheEchoEndsInCarriageReturnAndLineFeed) {
  auto [tx, rx] = rt::channel<PromptChoice>(1);
  set_reader_owns_stdin(true);
  ::testing::internal::CaptureStdout();
  install_perm_reply("write", {{"path", "f"}}, std::move(tx));
  EXPECT_FALSE(route_typed_text_to_perm("yes"));  // read at once: type-ahead
  EXPECT_TRUE(route_choice_to_perm(PromptChoice::Deny));
  const std::string out = ::testing::internal::GetCapturedStdout();
  set_reader_owns_stdin(false);
  EXPECT_TRUE(out.ends_with("n\r\n")) << out;
  EXPECT_EQ(rx.try_recv(), PromptChoice::Deny);
}

// In line mode the question starts a line of its own under the call line, and a command of
// several lines keeps each at the left edge of the raw terminal.
TEST(PromptReaderMode, TheQuestionStartsItsOwnLineAndShowsTheWholeCommand) {
  const std::string command =
      "find /tmp/x -maxdepth 3 -type f -print -delete\necho " + std::string(200, 'z');
  auto [tx, rx] = rt::channel<PromptChoice>(1);
  set_reader_owns_stdin(true);
  ::testing::internal::CaptureStdout();
  install_perm_reply("bash", {{"command", command}}, std::move(tx));
  EXPECT_TRUE(route_choice_to_perm(PromptChoice::Deny));
  const std::string out = ::testing::internal::GetCapturedStdout();
  set_reader_owns_stdin(false);
  EXPECT_EQ(out,
            "\r\n\x1b[33m! Allow bash(find /tmp/x -maxdepth 3 -type f -print -delete\r\necho " +
                std::string(200, 'z') + ")? [y/n/a(lways)] \x1b[0mn\r\n");
}

}  // namespace
}  // namespace vesk::permissions::prompt
