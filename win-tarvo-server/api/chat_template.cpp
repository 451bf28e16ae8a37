// Prompt rendering: plain string building over the request's JSON values.
#include "win-tarvo-server/api/chat_template.h"

#include "win-tarvo-server/api/json_writer.h"
#include "win-tarvo-server/api/thinking.h"

namespace quon {
namespace {

// Turns a request's messages and tools into one prompt string. apply_chat_template first settles
// the header, which is either the tools header with the leading system text merged in or that
// system message as an ordinary turn, then walks the messages and picks a renderer by role.
// Ordinary turns take their wrappers from the ChatFormat, whereas the tools header and tool
// results carry fixed ChatML markers. Fields of the wrong type read as empty text through str_of,
// whose reference points either into the JSON value or at a static empty string.
const std::string& str_of(const json::Value& v) {
  static const std::string kEmpty;
  return v.is_string() ? v.str : kEmpty;
}

// The text of a message's content: a string as it is, or the text parts of a part list joined
// without separator (image and other parts carry no text).
std::string content_text(const json::Value& content) {
  if (content.is_string()) return content.str;
  std::string out;
  if (content.is_array())
    for (const auto& part : content.arr)
      if (str_of(part["type"]) == "text") out += str_of(part["text"]);
  return out;
}

// Accepts both call shapes: {"function":{"name":...}} and the flat {"name":...}. The result refers
// into the call, so it is valid only as long as the call is.
const json::Value& call_function(const json::Value& call) {
  return call.is_object() && call.obj.count("function") ? call["function"] : call;
}

}  // namespace

std::string tool_choice_directive(std::string_view mode, std::string_view name) {
  // A given name wins over the mode. Without one only "required" adds text, so "auto" gives an
  // empty string. The leading blank line separates the directive from the instructions it is
  // appended to.
  if (!name.empty()) {
    std::string out = "\n\nYou MUST call the function `";
    out += name;
    out += "`. Reply with that <tool_call> and nothing else.";
    return out;
  }
  if (mode == "required")
    return "\n\nYou MUST call at least one of the provided functions. Reply with a <tool_call> and "
           "nothing else.";
  return {};
}

std::string tools_header(const json::Value& messages, const json::Value& tools,
                         std::string_view mode, std::string_view name) {
  if (!tools.is_array() || tools.arr.empty()) return {};
  if (mode == "none") return {};
  std::string out = "<|im_start|>system\n";
  // Only the first message can be merged. apply_chat_template skips that message in its loop for
  // this reason, so the two conditions must stay in step.
  if (messages.is_array() && !messages.arr.empty() && str_of(messages[0]["role"]) == "system") {
    out += str_of(messages[0]["content"]);
    out += "\n\n";
  }
  out += "# Tools\n\nYou may call one or more functions to assist with the user query.\n\n";
  out += "You are provided with function signatures within <tools></tools> XML tags:\n<tools>";
  for (const auto& tool : tools.arr) {
    out += '\n';
    json_dump_to(out, tool);
  }
  out +=
      "\n</tools>\n\nIf you choose to call a function ONLY reply in the following format with NO "
      "suffix:\n\n<tool_call>\n<function=example_function_name>\n<parameter=example_parameter_1>\n"
      "value_1\n</parameter>\n<parameter=example_parameter_2>\nThis is the value for the second "
      "parameter\nthat can span\nmultiple lines\n</parameter>\n</function>\n</tool_call>\n\n"
      "Parameter values are raw text: do not quote or escape them.";
  // The directive has to come before the end marker to remain part of the system turn.
  out += tool_choice_directive(mode, name);
  out += "<|im_end|>\n";
  return out;
}

// Roles other than "system" and "assistant", such as "developer" or a missing role, get the user
// wrappers.
std::string render_basic_message(const json::Value& message, const ChatFormat& f) {
  const std::string& role = str_of(message["role"]);
  const std::string text = content_text(message["content"]);
  if (role == "system") return f.system.open + text + f.system.close;
  if (role == "assistant") return f.assistant_open + text + f.assistant_close;
  return f.user.open + text + f.user.close;
}

// String arguments pass through unchecked, since render_tool_call_xml does the parsing. Absent or
// null arguments become "{}", and other values are written as JSON.
std::string tool_arguments(const json::Value& call) {
  const json::Value& args = call_function(call)["arguments"];
  if (args.is_string()) return args.str;
  if (args.is_null()) return "{}";
  return json_dump(args);
}

std::string render_tool_call_xml(std::string_view name, std::string_view arguments) {
  if (arguments.empty()) arguments = "{}";
  json::Value v;
  try {
    // The empty result for unparsable or non-object arguments, such as [1,2], is the signal on
    // which render_assistant_message switches to the JSON form.
    v = json::parse(arguments);
  } catch (...) {
    return {};
  }
  if (!v.is_object()) return {};
  std::string out = "<tool_call>\n<function=";
  out += name;
  out += ">\n";
  for (const auto& [key, value] : v.obj) {
    out += "<parameter=";
    out += key;
    out += ">\n";
    // Strings go in raw, as the tools header tells the model to write them; other values are
    // written as JSON, so [1, 2] becomes [1,2].
    if (value.is_string())
      out += value.str;
    else
      json_dump_to(out, value);
    out += "\n</parameter>\n";
  }
  out += "</function>\n</tool_call>";
  return out;
}

std::string render_assistant_message(const json::Value& message, const ChatFormat& f) {
  const json::Value& content = message["content"];
  const std::string text = content.is_string() ? strip_thinking(content.str) : std::string();
  std::string body = f.assistant_open + text;
  const json::Value& calls = message["tool_calls"];
  if (calls.is_array()) {
    for (size_t k = 0; k < calls.arr.size(); ++k) {
      const json::Value& call = calls.arr[k];
      // The line feed separates a call from the text or call before it. With no text, the first
      // call follows the assistant opener directly.
      if (k > 0 || !text.empty()) body += '\n';
      const std::string& name = str_of(call_function(call)["name"]);
      const std::string args = tool_arguments(call);
      std::string xml = render_tool_call_xml(name, args);
      if (!xml.empty()) {
        body += xml;
      } else {
        body += "<tool_call>\n{\"name\": \"";
        body += name;
        body += "\", \"arguments\": ";
        body += args;
        body += "}\n</tool_call>";
      }
    }
  }
  body += f.assistant_close;
  return body;
}

// A run of results shares one user turn. The opener has no line feed because each response block
// starts with its own. The caller must pass the position of a tool message; otherwise pos does not
// move and its loop would not advance.
std::string render_tool_group(const json::Value& messages, size_t& pos) {
  std::string out = "<|im_start|>user";
  while (messages.is_array() && pos < messages.arr.size() &&
         str_of(messages.arr[pos]["role"]) == "tool") {
    out += "\n<tool_response>\n";
    out += str_of(messages.arr[pos]["content"]);
    out += "\n</tool_response>";
    ++pos;
  }
  out += "<|im_end|>\n";
  return out;
}

std::string apply_chat_template(const json::Value& messages, const json::Value& tools,
                                std::string_view gp, std::string_view mode, std::string_view name,
                                const ChatFormat& f) {
  std::string header = tools_header(messages, tools, mode, name);
  const bool has_messages = messages.is_array() && !messages.arr.empty();
  // An empty header means there are no tools or they are switched off, so the leading system
  // message is rendered as a normal turn instead.
  if (header.empty() && has_messages && str_of(messages[0]["role"]) == "system")
    header = render_basic_message(messages[0], f);
  std::string body;
  if (messages.is_array()) {
    size_t i = 0;
    while (i < messages.arr.size()) {
      const json::Value& m = messages.arr[i];
      const std::string& role = str_of(m["role"]);
      // This message is already in the header, and rendering it here would write it twice. System
      // messages further down go through render_basic_message.
      if (i == 0 && role == "system") {
        ++i;
      } else if (role == "assistant") {
        body += render_assistant_message(m, f);
        ++i;
      } else if (role == "tool") {
        // No increment here: render_tool_group moves i past the run itself.
        body += render_tool_group(messages, i);
      } else {
        body += render_basic_message(m, f);
        ++i;
      }
    }
  }
  std::string out;
  // The sum is the exact final length, so the four appends need no further allocation.
  out.reserve(f.bos_prefix.size() + header.size() + body.size() + gp.size());
  out += f.bos_prefix;
  out += header;
  out += body;
  out += gp;
  return out;
}

}  // namespace quon
