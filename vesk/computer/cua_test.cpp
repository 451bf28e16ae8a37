// The parts of the cua-driver backend that need no driver: result shapes, the command line's
// output, the tool-list scan, the lock and the screenshot files.
#include "vesk/computer/cua.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "testkit/temp_home.h"

namespace vesk::computer::backend::cua {
namespace {

TEST(CuaExtract, ProtocolResultAndCommandLineOutput) {
  const Json result = Json::parse(R"({"content": [{"type": "text", "text": "a"},
      {"type": "image", "data": "AAAA", "mimeType": "image/png"}, {"type": "audio", "data": "x"},
      {"type": "text", "text": "b"}], "structuredContent": {"k": 1}, "isError": true})");
  const ToolOut out = extract::extract(result);
  EXPECT_EQ(out.images, std::vector<std::string>{"AAAA"});
  EXPECT_EQ(out.text, "a\nb");
  EXPECT_EQ(out.structured, Json({{"k", 1}}));
  EXPECT_TRUE(out.is_error);

  const ToolOut bare = extract::extract(Json::parse(R"({"content": "x", "isError": "yes"})"));
  EXPECT_EQ(bare.text, "");
  EXPECT_TRUE(bare.images.empty());
  EXPECT_TRUE(bare.structured.is_null());
  EXPECT_FALSE(bare.is_error);

  const Json cli = Json::parse(R"({"tree_markdown": "- tree", "screenshot_png_b64": "QQ=="})");
  const ToolOut from = extract::from_cli(cli);
  EXPECT_EQ(from.images, std::vector<std::string>{"QQ=="});
  EXPECT_EQ(from.text, "- tree");
  EXPECT_EQ(from.structured, cli);
  EXPECT_FALSE(from.is_error);
  EXPECT_TRUE(extract::from_cli(Json::parse(R"({"ok": true})")).text.is_null());
}

TEST(CuaCli, JsonStartsAtTheFirstBracket) {
  struct Case {
    const char* output;
    std::optional<Json> value;
  };
  const Case cases[] = {
      {"cua-driver: calling click\n{\"a\": 1}\n", Json{{"a", 1}}},
      {"log\n[1, 2]  \n\t", Json::array({1, 2})},
      {"{\"a\": 1}\nmore log", std::nullopt},          // text after the value
      {"log {with brace}\n{\"a\": 1}", std::nullopt},  // a brace in the log line
      {"no json at all\n", std::nullopt},
      {"", std::nullopt},
      {"\xff\xfe log\n{\"t\": \"x\"}", Json{{"t", "x"}}},  // ill-formed bytes are replaced
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cli::json_in_output(c.output), c.value) << c.output;
  }
}

TEST(CuaState, TokenToolsFromTheToolList) {
  CuaState st;
  st.token_tools = {"stale"};
  state::record_capabilities(st, Json::parse(R"({"tools": [
      {"name": "click", "inputSchema": {"properties": {"element_token": {"type": "string"}}}},
      {"name": "click", "inputSchema": {"description": "takes an element_token"}},
      {"name": "scroll", "inputSchema": {"properties": {"amount": {}}}},
      {"name": "hotkey", "description": "element_token outside the schema"},
      {"inputSchema": {"element_token": 1}}]})"));
  EXPECT_EQ(st.token_tools, (std::set<std::string>{"", "click"}));
  state::record_capabilities(st, nullptr);
  EXPECT_TRUE(st.token_tools.empty());
}

TEST(CuaState, AnExceptionUnderTheLockPoisonsIt) {
  state::reset_for_tests();
  EXPECT_TRUE(state::cell().lock().has_value());
  try {
    auto locked = state::cell().lock();
    ASSERT_TRUE(locked);
    (*locked)->active_pid = 5;
    throw std::runtime_error("inside");
  } catch (const std::runtime_error&) {
  }
  auto again = state::cell().lock();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  const CuaDriverBackend b{"cua-driver-never-started", false};
  EXPECT_EQ(call::call_tool(b, "list_apps", Json::object()).error(), kPoisoned);
  EXPECT_EQ(act::act(b, "click", Json{{"x", 1}, {"y", 2}}).error(), kPoisoned);
  state::reset_for_tests();
  EXPECT_TRUE(state::cell().lock().has_value());
}

TEST(CuaState, SessionNameIsFixedForTheProcess) {
  std::string first;
  {
    auto locked = state::cell().lock();
    ASSERT_TRUE(locked);
    first = (*locked)->session;
  }
  EXPECT_TRUE(first.starts_with("vesk-")) << first;
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef", 5), std::string::npos) << first;
  state::reset_for_tests();
  EXPECT_EQ((*state::cell().lock())->session, first);
}

TEST(CuaAct, NothingBeforeTheFirstCapture) {
  state::reset_for_tests();
  const CuaDriverBackend b{"cua-driver-never-started", false};
  for (const char* action : {"click", "select_text", "no_such_action"}) {
    EXPECT_EQ(act::act(b, action, Json::object()).error(),
              "no active window \u2014 computer.get_app_state first")
        << action;
  }
}

TEST(CuaShot, WritesTheFirstImageUnderASanitisedName) {
  testkit::TempHome home;
  const auto dir = home.path() / ".vesk" / "computer-screenshots";
  EXPECT_EQ(shot::save({}, "App"), std::nullopt);
  EXPECT_EQ(shot::save({"-bad-"}, "App"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir));

  auto png = shot::save({"QUJD", "REVG"}, "Caf\u00e9 Bar.app");
  ASSERT_TRUE(png);
  const std::filesystem::path p(*png);
  EXPECT_EQ(p.parent_path(), dir);
  EXPECT_TRUE(p.filename().string().starts_with("cua-Caf--Bar-app-")) << *png;
  EXPECT_EQ(p.extension(), ".png");
  EXPECT_EQ(testkit::read_file(p), "ABC");

  auto jpg = shot::save({"/9j/2Q=="}, "x", ".jpg");
  ASSERT_TRUE(jpg);
  EXPECT_EQ(std::filesystem::path(*jpg).extension(), ".jpg");
  EXPECT_EQ(testkit::read_file(*jpg), std::string("\xff\xd8\xff\xd9", 4));
}

}  // namespace
}  // namespace vesk::computer::backend::cua
