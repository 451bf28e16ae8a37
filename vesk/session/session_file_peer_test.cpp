// Session files read by an independent TOML reader (Python's tomllib): every value we write
// reads back as the same value there, and our own loader returns the same session.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testkit/temp_home.h"
#include "vesk/session/session_file.h"
#include "vesk/session/storage.h"
#include "vesk/util/rt/process.h"

namespace vesk::session {
namespace {

using json = nlohmann::json;
using provider::ApiMessage;
using provider::ContentBlock;

// Runs the file through a Python child and parses the JSON it prints. tomllib.load takes a file
// opened in binary mode, hence 'rb', and json.dumps escapes non-ASCII characters by default, so
// the pipe carries plain ASCII whatever the locale. A child that could not be run gives a null
// document, which then differs from the expected object.
json tomllib_read(const std::filesystem::path& file) {
  rt::Command c;
  c.argv = {"/usr/bin/python3", "-c",
            "import json, sys, tomllib\n"
            "print(json.dumps(tomllib.load(open(sys.argv[1], 'rb'))))\n",
            file.string()};
  auto r = rt::run(c);
  EXPECT_TRUE(r && r->status.success()) << (r ? r->err : "");
  if (!r) return nullptr;
  return json::parse(r->out);
}

TEST(SessionFilePeer, TomllibReadsEveryValue) {
  testkit::TempHome home;
  Session s("s-77", "/work/d\u00e9j\u00e0");
  s.set_title("t\u00eetle \"q\"");
  s.archived = true;
  s.model = "m";
  // Newline, tab, backslash and the control character 0x01 in one string, so the writer's escaping
  // is tested against a parser that shares no code with it.
  s.messages_mut().push_back(ApiMessage::user_text("line1\nline2\t\\ \x01"));
  ApiMessage img;
  img.role = "user";
  img.content.emplace_back(ContentBlock::Text{"see"});
  img.content.emplace_back(ContentBlock::Image{{"base64", "image/png", "QUJD"}});
  s.messages_mut().push_back(img);
  ApiMessage a;
  a.role = "assistant";
  a.content.emplace_back(ContentBlock::Thinking{"hmm", "c2ln"});
  // Holds what TOML has no form for: nulls at two depths and 18446744073709551615, which is 2^64 -
  // 1 and past the signed 64-bit range. The nested arrays, the key with a space and the empty
  // object do fit.
  const json input =
      json::parse(R"({"path":"a.txt","opts":{"deep":{"x":null,"n":1.5,"arr":[[1,2],["a"]]}},)"
                  R"("list":[1,null,{"k":"v","z":null}],"big":18446744073709551615,"neg":-3,)"
                  R"("odd key":true,"empty":{}})");
  a.content.emplace_back(ContentBlock::ToolUse{"tu1", "edit", input});
  a.content.emplace_back(ContentBlock::ToolUse{"tu2", "ls", json::object()});
  s.messages_mut().push_back(a);
  ApiMessage r;
  r.role = "user";
  r.content.emplace_back(ContentBlock::ToolResult{"tu1", "failed", true});
  r.content.emplace_back(ContentBlock::ToolResult{"tu2", "ok", std::nullopt});
  s.messages_mut().push_back(r);

  const auto dir = home.path() / ".vesk" / "sessions";
  ASSERT_TRUE(save_to_dir(s, dir));
  const json doc = tomllib_read(dir / "s-77.toml");
  // Equality covers the whole document, so an extra key fails as surely as a lost one. For tu1,
  // "input" lacks x, z, big and the null list element, while "input_json" carries the full text.
  // The tu2 input lost nothing and has no "input_json"; its result has no "is_error", as none was
  // set. The json::array calls are needed because nlohmann reads a braced list of string-led pairs
  // as an object.
  const json want = {
      {"schema_version", 1},
      {"id", "s-77"},
      {"workdir", "/work/d\u00e9j\u00e0"},
      {"title", "t\u00eetle \"q\""},
      {"archived", true},
      {"model", "m"},
      {"messages",
       json::array(
           {{{"role", "user"},
             {"content", json::array({{{"type", "text"}, {"text", "line1\nline2\t\\ \x01"}}})}},
            {{"role", "user"},
             {"content",
              json::array(
                  {{{"type", "text"}, {"text", "see"}},
                   {{"type", "image"},
                    {"source",
                     {{"type", "base64"}, {"media_type", "image/png"}, {"data", "QUJD"}}}}})}},
            {{"role", "assistant"},
             {"content",
              json::array(
                  {{{"type", "thinking"}, {"thinking", "hmm"}, {"signature", "c2ln"}},
                   {{"type", "tool_use"},
                    {"id", "tu1"},
                    {"name", "edit"},
                    {"input",
                     json::parse(R"({"path":"a.txt","opts":{"deep":{"n":1.5,"arr":[[1,2],["a"]]}},)"
                                 R"("list":[1,{"k":"v"}],"neg":-3,"odd key":true,"empty":{}})")},
                    {"input_json", input.dump()}},
                   {{"type", "tool_use"},
                    {"id", "tu2"},
                    {"name", "ls"},
                    {"input", json::object()}}})}},
            {{"role", "user"},
             {"content",
              json::array(
                  {{{"type", "tool_result"},
                    {"tool_use_id", "tu1"},
                    {"content", "failed"},
                    {"is_error", true}},
                   {{"type", "tool_result"}, {"tool_use_id", "tu2"}, {"content", "ok"}}})}}})}};
  EXPECT_EQ(doc, want) << doc.dump(1);

  auto back = load_from_file(dir / "s-77.toml");
  ASSERT_TRUE(back);
  EXPECT_EQ(SessionFile::from_session(*back), SessionFile::from_session(s));
  // Message 2 is the assistant's, and block 1 follows the thinking block. The nulls and the large
  // integer must come back here although the TOML table dropped them.
  EXPECT_EQ(back->messages()[2].content[1].get_if<ContentBlock::ToolUse>()->input, input);
}

}  // namespace
}  // namespace vesk::session
