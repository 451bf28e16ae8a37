// Classification of submitted lines, as tables of lines and the kind each must give.
#include "vesk/input/input.h"

#include <gtest/gtest.h>

namespace vesk::input {
namespace {

TEST(InputClassify, LinesGiveTheirKind) {
  struct Case {
    std::string line;
    int kind;  // -1 absent, 0 slash, 1 bang, 2 plain
    std::string a, b;
  };
  const Case cases[] = {
      {"   ", -1, "", ""},
      {"", -1, "", ""},
      {"  /HELP   topic  ", 0, "HELP", "topic"},
      {"/", 0, "", ""},
      {"/model  a b ", 0, "model", "a b"},
      {"/x\u3000y", 0, "x", "y"},  // an ideographic space ends the name
      {"!", 1, "", ""},
      {"!   ls -la   ", 1, "ls -la", ""},
      {"  !git status", 1, "git status", ""},
      {"  hello there  ", 2, "hello there", ""},
      {"a /b", 2, "a /b", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto k = pipeline::classify(c.line);
    if (c.kind < 0) {
      EXPECT_FALSE(k.has_value());
      continue;
    }
    ASSERT_TRUE(k.has_value());
    ASSERT_EQ(static_cast<int>(k->index()), c.kind);
    if (auto* s = std::get_if<pipeline::Slash>(&*k)) {
      EXPECT_EQ(s->name, c.a);
      EXPECT_EQ(s->args, c.b);
    } else if (auto* b = std::get_if<pipeline::Bang>(&*k)) {
      EXPECT_EQ(b->command, c.a);
    } else {
      EXPECT_EQ(std::get<pipeline::PlainText>(*k).text, c.a);
    }
  }
}

TEST(InputClassify, SlashNamesAndBangHelpers) {
  EXPECT_TRUE(std::holds_alternative<slash::Help>(slash::classify("HELP")));
  EXPECT_TRUE(std::holds_alternative<slash::Help>(slash::classify("?")));
  EXPECT_TRUE(std::holds_alternative<slash::Help>(slash::classify("h")));
  EXPECT_TRUE(std::holds_alternative<slash::Clear>(slash::classify("Cls")));
  EXPECT_TRUE(std::holds_alternative<slash::Exit>(slash::classify("QUIT")));
  auto named = slash::classify("MoDeL");
  ASSERT_TRUE(std::holds_alternative<slash::Named>(named));
  EXPECT_EQ(std::get<slash::Named>(named).name, "model");
  EXPECT_FALSE(slash::parse("hello").has_value());

  EXPECT_TRUE(bash::is_bash_command("   !x"));
  EXPECT_FALSE(bash::is_bash_command("x!"));
  EXPECT_EQ(bash::strip_bang("!  "), std::optional<std::string>(""));
  EXPECT_EQ(bash::strip_bang("ls"), std::nullopt);
  const auto call = bash::bash_tool_call(R"(echo "hi" 'x')");
  const auto back = nlohmann::json::parse(call.dump());
  EXPECT_EQ(back["name"], "bash");
  EXPECT_EQ(back["input"]["command"], R"(echo "hi" 'x')");
  EXPECT_NE(call.dump().find(R"(\"hi\")"), std::string::npos);
}

TEST(InputClassify, ImagePaths) {
  const std::pair<const char*, bool> cases[] = {
      {"shot.PNG", true}, {"a.b.webp", true}, {"img.png.txt", false}, {"png", true},
      {" x.jpeg ", true}, {"x.gif", true},    {"x.jpg", true},        {"x.svg", false},
      {"notes", false},   {"", false},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(text::is_image_path(t), want) << t;
  EXPECT_EQ(text::text_prompt("as is "), "as is ");
}

}  // namespace
}  // namespace vesk::input
