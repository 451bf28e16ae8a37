// Tests of prompt rendering and of the tools header.
#include "win-tarvo-server/api/chat_template.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

// Compares rendered prompts with expected text character by character. Inputs are JSON literals
// parsed by J, and render passes them to apply_chat_template with a fixed generation prompt and,
// unless told otherwise, the default ChatML format. The tools header, assistant messages and tool
// arguments are also tested by direct calls, which keeps the surrounding prompt out of the
// expected strings. Changing a wrapper, separator or fixed instruction text in the renderer
// therefore shows up here as a mismatch.
json::Value J(std::string_view text) { return json::parse(text); }

// The default format has an empty bos prefix, so prompts rendered with it begin directly with the
// header or the first turn.
const ChatFormat kChatMl;
// Short and unlike the other markers, so the expected strings show that the generation prompt is
// appended unchanged at the very end.
const std::string kGp = "<GP>";

std::string render(std::string_view messages, std::string_view tools = "null",
                   std::string_view mode = "auto", std::string_view name = "",
                   const ChatFormat& f = kChatMl) {
  return apply_chat_template(J(messages), J(tools), kGp, mode, name, f);
}

// These texts are repeated here rather than shared with the renderer, so that an accidental change
// of wording there makes the tests fail.
const std::string kIntro =
    "# Tools\n\nYou may call one or more functions to assist with the user query.\n\n";
const std::string kListOpen =
    "You are provided with function signatures within <tools></tools> XML tags:\n<tools>";

TEST(ToolsHeader, FixedTextsHaveTheirLengths) {
  const std::string h = tools_header(J("[]"), J(R"([{"name":"f"}])"), "auto", "");
  EXPECT_EQ(kIntro.size(), 76u);
  EXPECT_EQ(kListOpen.size(), 82u);
  // The line feed in the search text matters: the introduction already mentions "<tools></tools>"
  // in running text, and only the real end of the list stands at the start of a line.
  const size_t at = h.find("\n</tools>");
  ASSERT_NE(at, std::string::npos);
  // Counts from the line feed before "</tools>" up to the closing marker, whose 11 characters are
  // taken off. Mode "auto" without a name adds no directive, so 396 is the length of the fixed
  // instructions alone.
  EXPECT_EQ(h.size() - at - std::string("<|im_end|>\n").size(), 396u);
  EXPECT_EQ(tool_choice_directive("required", "").size(), 98u);
  // The fixed wording is 78 characters, and the one-letter name makes 79.
  EXPECT_EQ(tool_choice_directive("named", "f").size(), 79u);
}

TEST(ToolsHeader, Cases) {
  // The second entry is not shaped like a tool and has its keys out of order. It shows that
  // entries are written without being checked and with sorted keys, as {"a":2,"b":1}.
  const std::string tools =
      R"([{"type":"function","function":{"name":"f","parameters":{}}},{"b":1,"a":2}])";
  // Four ways to get no header: tools null, an empty list, an object where a list is needed, and a
  // filled list with the choice "none".
  EXPECT_EQ(tools_header(J("[]"), J("null"), "auto", ""), "");
  EXPECT_EQ(tools_header(J("[]"), J("[]"), "auto", ""), "");
  EXPECT_EQ(tools_header(J("[]"), J(R"({"name":"f"})"), "auto", ""), "");
  EXPECT_EQ(tools_header(J("[]"), J(tools), "none", ""), "");

  std::string h = tools_header(J("[]"), J(tools), "auto", "");
  EXPECT_TRUE(h.starts_with("<|im_start|>system\n" + kIntro + kListOpen +
                            "\n{\"function\":{\"name\":\"f\",\"parameters\":{}},\"type\":"
                            "\"function\"}\n{\"a\":2,\"b\":1}\n</tools>"))
      << h;
  EXPECT_TRUE(h.ends_with("do not quote or escape them.<|im_end|>\n"));

  // The system text goes in front of "# Tools" with a blank line between, and the directive for
  // "required" is the last thing before the end marker.
  h = tools_header(J(R"([{"role":"system","content":"Sys."}])"), J(tools), "required", "");
  EXPECT_TRUE(h.starts_with("<|im_start|>system\nSys.\n\n# Tools"));
  EXPECT_TRUE(h.ends_with("Reply with a <tool_call> and nothing else.<|im_end|>\n"));

  h = tools_header(J(R"([{"role":"system","content":[{"type":"text","text":"x"}]}])"), J(tools),
                   "named", "f");
  EXPECT_TRUE(h.starts_with("<|im_start|>system\n\n\n# Tools"));
  EXPECT_TRUE(
      h.ends_with("You MUST call the function `f`. Reply with that <tool_call> and "
                  "nothing else.<|im_end|>\n"));

  // A system message in second place is not merged, so "# Tools" follows the opener directly.
  h = tools_header(J(R"([{"role":"user","content":"u"},{"role":"system","content":"S"}])"),
                   J(tools), "auto", "");
  EXPECT_TRUE(h.starts_with("<|im_start|>system\n# Tools"));
}

TEST(ChatTemplate, Conversations) {
  // In the row with two system messages, the first is written as the header and the second by the
  // message loop, with the same wrappers. In the row with choice "none", tools are given but yield
  // no header, so the system message falls back to its ordinary turn. Consecutive tool results end
  // up in one user turn, and the user message after them opens a new one.
  const struct {
    const char* what;
    std::string messages, tools, mode, want;
  } cases[] = {
      {"no messages", "null", "null", "auto", kGp},
      {"system and user", R"([{"role":"system","content":"S"},{"role":"user","content":"U"}])",
       "null", "auto", "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nU<|im_end|>\n" + kGp},
      {"two systems",
       R"([{"role":"system","content":"A"},{"role":"system","content":"B"},{"role":"user","content":"U"}])",
       "null", "auto",
       "<|im_start|>system\nA<|im_end|>\n<|im_start|>system\nB<|im_end|>\n<|im_start|>user\nU<|im_"
       "end|>\n" +
           kGp},
      {"developer and missing roles", R"([{"role":"developer","content":"D"},{"content":"N"}])",
       "null", "auto", "<|im_start|>user\nD<|im_end|>\n<|im_start|>user\nN<|im_end|>\n" + kGp},
      {"content parts",
       R"([{"role":"user","content":[{"type":"text","text":"a"},{"type":"image_url","image_url":{"url":"u"}},{"type":"text","text":"b"}]}])",
       "null", "auto", "<|im_start|>user\nab<|im_end|>\n" + kGp},
      {"reasoning dropped", R"([{"role":"assistant","content":"<think>plan</think>\n\nAnswer"}])",
       "null", "auto", "<|im_start|>assistant\nAnswer<|im_end|>\n" + kGp},
      {"tool choice none keeps the system turn", R"([{"role":"system","content":"S"}])",
       R"([{"name":"f"}])", "none", "<|im_start|>system\nS<|im_end|>\n" + kGp},
      {"three tool results",
       R"([{"role":"tool","content":"a"},{"role":"tool","content":[1]},{"role":"tool","content":"c"},{"role":"user","content":"U"}])",
       "null", "auto",
       "<|im_start|>user\n<tool_response>\na\n</tool_response>\n<tool_response>\n\n</"
       "tool_response>\n<tool_response>\nc\n</tool_response><|im_end|>\n<|im_start|>user\nU<|im_"
       "end|>\n" +
           kGp},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.messages, c.tools, c.mode), c.want) << c.what;
}

TEST(ChatTemplate, SystemMessageOnlyInsideToolsHeader) {
  const std::string p = render(
      R"([{"role":"system","content":"SYS"},{"role":"user","content":"U"}])", R"([{"name":"f"}])");
  // Equal first and last positions rule out a second copy of the system text outside the tools
  // header.
  EXPECT_EQ(p.find("SYS"), p.rfind("SYS"));
  // The user turn must follow the header's end marker at once, with no separate system turn
  // between them.
  EXPECT_TRUE(p.ends_with("<|im_end|>\n<|im_start|>user\nU<|im_end|>\n" + kGp));
}

TEST(ChatTemplate, BosPrefixAndFormatWrappers) {
  // Wrappers unlike ChatML prove that the user and assistant turns use the format they are given
  // and not fixed markers.
  ChatFormat f;
  f.bos_prefix = "<s>";
  f.user = {"[U]", "[/U]"};
  f.assistant_open = "[A]";
  f.assistant_close = "[/A]";
  // Without messages the prompt is just the bos prefix followed by the generation prompt.
  EXPECT_EQ(render("[]", "null", "auto", "", f), "<s>" + kGp);
  EXPECT_EQ(render(R"([{"role":"user","content":"x"},{"role":"assistant","content":"y"}])", "null",
                   "auto", "", f),
            "<s>[U]x[/U][A]y[/A]" + kGp);
}

TEST(ChatTemplate, AssistantToolCalls) {
  // The city comes before the unit although the arguments name the unit first, because parameters
  // are written in the key order of the parsed object.
  const std::string xml_a =
      "<tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n<parameter="
      "unit>\nC\n</parameter>\n</function>\n</tool_call>";
  // The second call of the first row has neither a "function" wrapper nor arguments, so it is read
  // as the flat form and gives a call without parameters. An array or the bare word oops cannot be
  // written as parameters and lands unchanged in the JSON form. An object with text after it still
  // counts as an object, and the tail is dropped.
  const struct {
    const char* what;
    std::string message, want;
  } cases[] = {
      {"null content, two calls",
       R"({"role":"assistant","content":null,"tool_calls":[{"function":{"name":"get_weather","arguments":"{\"unit\":\"C\",\"city\":\"Paris\"}"}},{"name":"g"}]})",
       "<|im_start|>assistant\n" + xml_a +
           "\n<tool_call>\n<function=g>\n</function>\n</tool_call><|im_end|>\n"},
      {"text before the call",
       R"({"role":"assistant","content":"Checking.","tool_calls":[{"function":{"name":"g","arguments":{}}}]})",
       "<|im_start|>assistant\nChecking.\n<tool_call>\n<function=g>\n</function>\n</"
       "tool_call><|im_end|>\n"},
      {"non-string parameter written as JSON",
       R"({"role":"assistant","tool_calls":[{"function":{"name":"s","arguments":"{\"a\":[1, 2]}"}}]})",
       "<|im_start|>assistant\n<tool_call>\n<function=s>\n<parameter=a>\n[1,2]\n</parameter>\n</"
       "function>\n</tool_call><|im_end|>\n"},
      {"array arguments fall back to the JSON form",
       R"({"role":"assistant","tool_calls":[{"function":{"name":"s","arguments":"[1,2]"}}]})",
       "<|im_start|>assistant\n<tool_call>\n{\"name\": \"s\", \"arguments\": [1,2]}\n</"
       "tool_call><|im_end|>\n"},
      {"arguments that are not JSON",
       R"({"role":"assistant","tool_calls":[{"function":{"name":"s","arguments":"oops"}}]})",
       "<|im_start|>assistant\n<tool_call>\n{\"name\": \"s\", \"arguments\": oops}\n</"
       "tool_call><|im_end|>\n"},
      {"object followed by text",
       R"({"role":"assistant","tool_calls":[{"function":{"name":"s","arguments":"{\"k\":\"v\"} tail"}}]})",
       "<|im_start|>assistant\n<tool_call>\n<function=s>\n<parameter=k>\nv\n</parameter>\n</"
       "function>\n</tool_call><|im_end|>\n"},
      {"tool_calls not an array", R"({"role":"assistant","content":"t","tool_calls":{"name":"x"}})",
       "<|im_start|>assistant\nt<|im_end|>\n"},
  };
  // Calling the message renderer directly leaves out the header and the generation prompt, so the
  // expected text is a single assistant turn.
  for (const auto& c : cases)
    EXPECT_EQ(render_assistant_message(J(c.message), kChatMl), c.want) << c.what;
}

TEST(ChatTemplate, ToolArguments) {
  EXPECT_EQ(tool_arguments(J(R"({"function":{"arguments":"raw"}})")), "raw");
  // A missing key and an explicit null both give "{}", so later steps see a call without
  // parameters.
  EXPECT_EQ(tool_arguments(J(R"({"function":{}})")), "{}");
  EXPECT_EQ(tool_arguments(J(R"({"arguments":null})")), "{}");
  // Arguments given as an object are written as compact JSON with sorted keys.
  EXPECT_EQ(tool_arguments(J(R"({"arguments":{"b":1,"a":"x"}})")), R"({"a":"x","b":1})");
  // An empty argument text is treated like "{}", while "[1]" is valid JSON but no object and gives
  // the empty result.
  EXPECT_EQ(render_tool_call_xml("f", ""), "<tool_call>\n<function=f>\n</function>\n</tool_call>");
  EXPECT_EQ(render_tool_call_xml("f", "[1]"), "");
  // The argument text holds a real line feed inside the JSON string, which the parser accepts. The
  // value is written unescaped, so its line feed and quotation marks appear as they are.
  EXPECT_EQ(render_tool_call_xml("f", "{\"m\":\"two\nlines \\\"q\\\"\"}"),
            "<tool_call>\n<function=f>\n<parameter=m>\ntwo\nlines \"q\"\n</parameter>\n</"
            "function>\n</tool_call>");
}

}  // namespace
}  // namespace quon
