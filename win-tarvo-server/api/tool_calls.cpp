// Tool-call extraction from reply text: block scan with fallbacks, the XML function form with
// schema-typed values, and the JSON form with its repairs.
#include "win-tarvo-server/api/tool_calls.h"

#include "win-tarvo-server/api/json_writer.h"

namespace quon {
namespace {

// Turns the text a model wrote into ToolCall values, going from strict readings to lenient ones.
// The scan tries each closed tagged block, then the text after the last open tag, then the whole
// text, and stops at the first stage that yields a call. Every candidate goes to the XML reader
// first and to the JSON reader if that finds nothing; the JSON reader repairs text only after
// reading it unchanged has failed. A failed reading is an empty optional, not an exception, so
// callers can move on to the next one. The functions share no mutable state.
constexpr auto npos = std::string_view::npos;

bool trim_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool full_ws(char c) { return trim_ws(c) || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && trim_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && trim_ws(s.back())) s.remove_suffix(1);
  return s;
}

// The scan passes the number of calls found so far, so ids run on without gaps: a block that
// yields no call uses up no number.
std::string call_id(uint64_t index) { return "call_" + std::to_string(index); }

const std::string& str_of(const json::Value& v) {
  // The function returns a reference, so the fallback needs static storage; a local empty string
  // would dangle.
  static const std::string kEmpty;
  return v.is_string() ? v.str : kEmpty;
}

// The function object of a declared tool: the OpenAI form nests it under "function".
const json::Value& tool_function(const json::Value& tool) {
  return tool["function"].is_object() ? tool["function"] : tool;
}

// Compares names exactly and returns the first match as a pointer into `tools`, so the result is
// valid only as long as that value is.
const json::Value* find_tool(const json::Value* tools, std::string_view name) {
  if (!tools || !tools->is_array()) return nullptr;
  for (const auto& t : tools->arr)
    if (str_of(tool_function(t)["name"]) == name) return &tool_function(t);
  return nullptr;
}

// Accepts exactly the JSON number grammar, because typed_value passes accepted text on unchanged
// and any looser spelling would make the arguments invalid JSON.
bool is_json_number(std::string_view s) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero must stand alone: "007" stops after one byte and fails the final length test,
  // while "0.5" goes on to the fraction.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// Goes by spelling, not value: "4.0" and "1e3" are whole numbers but are rejected here.
bool is_json_integer(std::string_view s) {
  return is_json_number(s) && s.find_first_of(".eE") == npos;
}

// Whether the object or array that opens `s` closes at its last byte (skipping over strings), so
// a value followed by more text is not taken for the whole value.
bool single_container(std::string_view s) {
  // Both bracket kinds share one counter, so this finds where the value ends but does not check
  // that brackets pair up; typed_value leaves that to the parser. `s` must start with an opening
  // bracket.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      // Skips the escaped byte, so the quote in \" does not end the string.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // For {"k":1} extra the depth returns to 0 at index 6 of 13 bytes, so the result is false.
      if (--depth == 0) return i + 1 == s.size();
    }
  }
  return false;
}

// The JSON text of a raw parameter value under the schema type `type`, or none when the
// value does not have that type.
std::optional<std::string> typed_value(std::string_view raw, std::string_view type) {
  // Numbers are returned as their own trimmed text rather than converted, so 12345678901234567890
  // keeps all its digits. Objects and arrays are parsed and written out again.
  const std::string_view t = trim(raw);
  if (type == "integer") {
    if (is_json_integer(t)) return std::string(t);
  } else if (type == "number") {
    if (is_json_number(t)) return std::string(t);
  } else if (type == "boolean") {
    if (t.size() == 4 && (t == "true" || t == "True" || t == "TRUE")) return "true";
    if (t.size() == 5 && (t == "false" || t == "False" || t == "FALSE")) return "false";
  } else if (type == "object" || type == "array") {
    const char open = type == "object" ? '{' : '[';
    if (t.empty() || t.front() != open || !single_container(t)) return std::nullopt;
    try {
      const json::Value v = json::parse(t);
      if ((type == "object" && v.is_object()) || (type == "array" && v.is_array()))
        return json_dump(v);
    } catch (...) {
    }
  }
  // Also reached for type names with no branch above, such as "null", so param_json then keeps the
  // value as a string.
  return std::nullopt;
}

// The value as JSON text: converted when the tool's schema declares a non-string type for the
// key and the text reads as that type, else a JSON string.
std::string param_json(const json::Value* fn, const std::string& key, const std::string& value) {
  if (fn) {
    const json::Value& type = (*fn)["parameters"]["properties"][key]["type"];
    std::vector<std::string_view> types;
    if (type.is_string()) types.push_back(type.str);
    if (type.is_array())
      for (const auto& t : type.arr)
        if (t.is_string()) types.push_back(t.str);
    // Types are tried in the order declared, and "string" ends the search. The text 3 becomes "3"
    // under ["string","integer"] but 3 under ["integer","null"].
    for (std::string_view t : types) {
      if (t == "string") break;
      if (auto v = typed_value(value, t)) return *v;
    }
  }
  std::string out = "\"";
  out += json_escape(value);
  out += '"';
  return out;
}

// Requires an object with a non-empty string "name". The arguments may be any JSON type: a string
// stays a quoted literal and null becomes the text null.
std::optional<ToolCall> object_to_call(std::string_view text, uint64_t index) {
  auto v = parse_embedded_json_value(text);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value& name = (*v)["name"];
  if (!name.is_string() || name.str.empty()) return std::nullopt;
  ToolCall call{call_id(index), name.str, "{}"};
  // Tests for the key rather than its value, so an explicit null under "arguments" still wins over
  // "parameters".
  if (v->obj.count("arguments"))
    call.arguments = json_dump((*v)["arguments"]);
  else if (v->obj.count("parameters"))
    call.arguments = json_dump((*v)["parameters"]);
  return call;
}

// Reads the value at the start of `text`. On failure `fail_at` is where the reader stopped.
bool try_parse(std::string_view text, json::Value& out, size_t& fail_at) {
  // Declared outside the try block so that its position can still be read after a throw.
  json::Parser p(text);
  try {
    out = p.value();
    return true;
  } catch (...) {
    fail_at = p.pos;
    return false;
  }
}

}  // namespace

ToolCallContext ToolCallContext::for_request(const json::Value& tools, std::string_view mode,
                                             std::string_view name) {
  ToolCallContext ctx;
  ctx.tools = &tools;
  // A function name opens the fallback whatever the mode says; without one, only "required" does.
  ctx.declared_only_fallback = !(mode == "required" || !name.empty());
  return ctx;
}

// ---- XML function form ----------------------------------------------------------------------

std::optional<toolxml::Param> toolxml::next_param(std::string_view text, uint64_t pos) {
  constexpr std::string_view kParam = "<parameter=", kEnd = "</parameter>";
  // The first test keeps the subtraction from wrapping. It also ends the caller's loop after an
  // unclosed value, which sets `next` to the text size.
  if (pos >= text.size() || text.size() - pos < kParam.size()) return std::nullopt;
  const size_t tag = text.find(kParam, pos);
  if (tag == npos) return std::nullopt;
  const size_t gt = text.find('>', tag + kParam.size());
  if (gt == npos) return std::nullopt;
  Param p;
  p.key = std::string(text.substr(tag + kParam.size(), gt - tag - kParam.size()));
  const size_t vstart = gt + 1;
  // Without a closing tag the value runs to the end of the text. If a later parameter is closed,
  // the value runs up to that tag and swallows the parameter tag in between.
  size_t vend = text.size();
  p.next = text.size();
  if (text.size() - vstart >= kEnd.size()) {
    const size_t end = text.find(kEnd, vstart);
    if (end != npos) {
      vend = end;
      p.next = end + kEnd.size();
    }
  }
  std::string_view v = text.substr(vstart, vend - vstart);
  // Removes at most one line feed from each end, so further blank lines and carriage returns stay
  // in the value. The second test sees the shortened view, so a lone line feed becomes an empty
  // value.
  if (!v.empty() && v.front() == '\n') v.remove_prefix(1);
  if (!v.empty() && v.back() == '\n') v.remove_suffix(1);
  p.value = std::string(v);
  return p;
}

std::optional<ToolCall> parse_xml_tool_call(std::string_view text, uint64_t index,
                                            const json::Value* tools) {
  constexpr std::string_view kFunction = "<function=";
  if (text.size() <= 9) return std::nullopt;
  const size_t tag = text.find(kFunction);
  if (tag == npos) return std::nullopt;
  const size_t name_start = tag + kFunction.size();
  if (name_start >= text.size()) return std::nullopt;
  const size_t gt = text.find('>', name_start);
  const size_t param = text.find("<parameter=", name_start);
  if (gt == npos && param == npos) return std::nullopt;
  const bool ends_at_gt = gt != npos && (param == npos || gt < param);
  const size_t name_end = ends_at_gt ? gt : param;
  std::string_view name = text.substr(name_start, name_end - name_start);
  if (name.empty()) return std::nullopt;
  if (name.back() == '\n') name.remove_suffix(1);
  // Checked again because a name of a single line feed is empty only after the removal above.
  if (name.empty()) return std::nullopt;

  const json::Value* fn = find_tool(tools, name);
  std::string args = "{";
  // When the parameter tag ended the name, the search starts on that tag so that next_param still
  // finds it.
  uint64_t pos = ends_at_gt ? gt + 1 : param;
  bool first = true;
  // Looks only for parameter tags, not for "</function>" or another "<function=", so parameters of
  // a second function in the same text join the first call.
  while (auto p = toolxml::next_param(text, pos)) {
    if (!first) args += ',';
    first = false;
    args += '"';
    args += json_escape(p->key);
    args += "\":";
    args += param_json(fn, p->key, p->value);
    pos = p->next;
  }
  args += '}';
  return ToolCall{call_id(index), std::string(name), std::move(args)};
}

// ---- JSON form ------------------------------------------------------------------------------

std::vector<std::string> repair_xml_json_closings(std::string_view text) {
  // Element 0 is the unchanged text; the repaired variants follow from index 1.
  std::vector<std::string> out{std::string(text)};
  if (text.find("</arguments>") == npos && text.find("</parameters>") == npos) return out;
  // The first closing also ends an open string, the second closes the arguments and the call, the
  // third a single object. For {"a":"v</parameters> the first one fits; for {"a":"v"</arguments>
  // the second does.
  for (std::string_view with :
       {std::string_view("\"}}"), std::string_view("}}"), std::string_view("}")}) {
    std::string s(text);
    for (std::string_view tag :
         {std::string_view("</arguments>"), std::string_view("</parameters>")}) {
      std::string r;
      size_t from = 0;
      for (size_t at; (at = s.find(tag, from)) != std::string::npos; from = at + tag.size()) {
        r.append(s, from, at - from);
        r += with;
      }
      r.append(s, from, std::string::npos);
      s = std::move(r);
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string repair_bare_tool_name(std::string text) {
  constexpr std::string_view kKey = "\"name\"";
  const auto is_ident = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  };
  size_t from = 0;
  for (size_t at; (at = text.find(kKey, from)) != std::string::npos;) {
    size_t i = at + kKey.size();
    while (i < text.size() && full_ws(text[i])) ++i;
    if (i >= text.size() || text[i] != ':') {
      // `i` is already past the key, so the search moves forward even when nothing is repaired.
      from = i;
      continue;
    }
    ++i;
    while (i < text.size() && full_ws(text[i])) ++i;
    if (i >= text.size()) break;
    const char c = text[i];
    // Leaves quoted names and other value starts such as digits and braces alone. A bare null
    // would be quoted, but parse_embedded_json_value reads the text unrepaired first, so
    // {"name":null} keeps its null.
    if (c == '"' || !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) {
      from = i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && is_ident(text[end])) ++end;
    // The closing quote goes in first so that `i` still marks the start of the name. In "name":d,
    // `i` is 7 and `end` is 8; after both insertions the search resumes at 10, just past the
    // closing quote.
    text.insert(end, 1, '"');
    text.insert(i, 1, '"');
    from = end + 2;
  }
  return text;
}

std::optional<json::Value> brace_walk_parse(std::string_view text) {
  const size_t start = text.find('{');
  if (start == npos) return std::nullopt;
  // At least one "}" is needed: {"name":"f" without any is not repaired.
  const size_t last = text.rfind('}');
  if (last == npos || last < start) return std::nullopt;
  const std::string_view slice = text.substr(start, last - start + 1);
  json::Value v;
  size_t fail_at = 0;
  // The reader takes the value at the start of its input and never looks past its end, so a
  // slice that ends at an earlier "}" is a prefix of this one and reads the same bytes: when
  // this read fails, every shorter one fails too, and the walk goes straight to the repairs.
  if (try_parse(slice, v, fail_at)) return v;
  // Appended braces only help a reader that ran out of input; one that stopped well inside the
  // slice sees the same bytes there and fails the same way.
  if (fail_at + 2 <= slice.size()) return std::nullopt;
  std::string fixed(slice);
  // Adds at most two braces. {"name":"f","arguments":{"a":{"b":1} needs both; one more open level
  // fails.
  fixed += '}';
  if (try_parse(fixed, v, fail_at)) return v;
  fixed += '}';
  if (try_parse(fixed, v, fail_at)) return v;
  return std::nullopt;
}

std::optional<json::Value> parse_embedded_json_value(std::string_view text) {
  const auto attempt = [](std::string_view cand) -> std::optional<json::Value> {
    if (auto v = brace_walk_parse(cand)) return v;
    // Without a quoted "name" key the bare-name repair changes nothing.
    if (cand.find("\"name\"") == npos) return std::nullopt;
    return brace_walk_parse(repair_bare_tool_name(std::string(cand)));
  };
  if (auto v = attempt(text)) return v;
  if (text.find("</arguments>") == npos && text.find("</parameters>") == npos) return std::nullopt;
  const std::vector<std::string> cands = repair_xml_json_closings(text);
  // Starts at 1 because the unchanged text was tried above.
  for (size_t i = 1; i < cands.size(); ++i)
    if (auto v = attempt(cands[i])) return v;
  return std::nullopt;
}

// Retries from each later "{" because the first object may not be a call. This skips {"name":5}
// ahead of a good object, and reaches the inner object when the name sits under "function".
std::optional<ToolCall> parse_one_json_tool(std::string_view text, uint64_t index) {
  const std::string_view t = trim(text);
  if (auto call = object_to_call(t, index)) return call;
  // A suffix with no "}" after its first "{" holds no object, nor does any later one.
  const size_t last_close = t.rfind('}');
  for (size_t i = t.find('{'); i != npos && last_close != npos && i < last_close;
       i = t.find('{', i + 1))
    if (auto call = object_to_call(t.substr(i), index)) return call;
  return std::nullopt;
}

// ---- extraction -----------------------------------------------------------------------------

std::optional<ToolCall> parse_one_tool_call(std::string_view text, uint64_t index,
                                            const ToolCallContext& ctx) {
  if (auto call = parse_xml_tool_call(text, index, ctx.tools)) return call;
  return parse_one_json_tool(text, index);
}

std::vector<ToolCall> scan_tool_call_tags(std::string_view text, const ToolCallContext& ctx) {
  std::vector<ToolCall> calls;
  size_t pos = 0;
  while (true) {
    const size_t open = text.find(kOpen, pos);
    if (open == npos) break;
    const size_t body = open + kOpen.size();
    const size_t close = text.find(kClose, body);
    if (close == npos) break;
    // A block that does not parse is passed over without ending the scan.
    if (auto call = parse_one_tool_call(text.substr(body, close - body), calls.size(), ctx))
      calls.push_back(std::move(*call));
    pos = close + kClose.size();
  }
  if (!calls.empty()) return calls;

  // Reads on to the end of the text, past any closing tag. That covers an unclosed block, and also
  // a string value containing the closing tag, where the scan above cut the body short.
  const size_t last_open = text.rfind(kOpen);
  if (last_open != npos) {
    if (auto call = parse_one_tool_call(text.substr(last_open + kOpen.size()), 0, ctx)) {
      calls.push_back(std::move(*call));
      return calls;
    }
  }
  if (auto call = parse_one_tool_call(text, 0, ctx)) {
    // Only this last stage checks for a declared tool; calls from tagged text are returned whether
    // declared or not.
    if (!ctx.declared_only_fallback || find_tool(ctx.tools, call->name))
      calls.push_back(std::move(*call));
  }
  return calls;
}

std::vector<ToolCall> extract_tool_calls(std::string_view text) {
  return scan_tool_call_tags(text);
}

std::vector<ToolCall> extract_tool_calls(std::string_view text, const ToolCallContext& ctx) {
  return scan_tool_call_tags(text, ctx);
}

std::string strip_tool_call_blocks(std::string text) {
  size_t open = text.find(kOpen);
  // Text without an open tag comes back untouched, outer whitespace included; trimming happens
  // only once something was removed.
  if (open == std::string::npos) return text;
  while (open != std::string::npos) {
    const size_t close = text.find(kClose, open + kOpen.size());
    if (close == std::string::npos) {
      text.erase(open);
      break;
    }
    text.erase(open, close + kClose.size() - open);
    // Searches from the same offset, since the erase moved the following text there.
    open = text.find(kOpen, open);
  }
  const std::string_view t = trim(text);
  return std::string(t);
}

// "none" drops everything, even when a name is given. Otherwise a name keeps only its own calls,
// with their original ids, and without a name all calls pass. An empty list under "required" is
// not reported as an error.
ToolChoiceResult enforce_tool_choice(std::vector<ToolCall> calls, std::string_view mode,
                                     std::string_view name) {
  ToolChoiceResult r;
  if (mode == "none") return r;
  if (!name.empty()) {
    for (auto& c : calls)
      if (c.name == name) r.calls.push_back(std::move(c));
    return r;
  }
  r.calls = std::move(calls);
  return r;
}

}  // namespace quon
