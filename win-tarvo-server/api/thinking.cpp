// The thinking switch's text operations.
#include "win-tarvo-server/api/thinking.h"

namespace quon {
namespace {

// Plain string operations around the literal tags "<think>" and "</think>" and the command
// "/no_think". Each function works on its arguments alone and returns a new string, or for
// wants_no_think a bool, so they can be called in any order.
constexpr auto npos = std::string_view::npos;

bool full_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool line_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view skip_full_ws(std::string_view s) {
  while (!s.empty() && full_ws(s.front())) s.remove_prefix(1);
  return s;
}

// Only a real JSON false counts; the string "false" and the number 0 do not.
bool is_false(const json::Value& v) { return v.is_bool() && !v.b; }

}  // namespace

bool wants_no_think(const json::Value& body, std::string_view last_user_text) {
  if (is_false(body["chat_template_kwargs"]["enable_thinking"])) return true;
  if (is_false(body["enable_thinking"])) return true;
  // A prefix test, so "/no_thinking" matches too, while the command later in the text does not.
  return skip_full_ws(last_user_text).starts_with("/no_think");
}

std::string no_think_generation_prompt(std::string_view gp) {
  if (gp.size() < 7) return std::string(gp);
  // The last opener decides: if nothing closes it the block is closed here, and if it is already
  // closed the prompt stays unchanged.
  const size_t open = gp.rfind("<think>");
  if (open != npos) {
    if (gp.find("</think>", open) != npos) return std::string(gp);
    return std::string(gp) + "\n</think>\n\n";
  }
  if (gp.find("<|im_start|>assistant") != npos) return std::string(gp) + "<think>\n\n</think>\n\n";
  return std::string(gp);
}

std::string strip_thinking(std::string_view text) {
  const size_t at = text.find("</think>");
  if (at == npos) return std::string(text);
  // Eight is the length of "</think>".
  size_t i = at + 8;
  while (i < text.size() && (text[i] == '\n' || text[i] == '\r')) ++i;
  return std::string(text.substr(i));
}

std::string strip_no_think_opener(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && line_ws(text[i])) ++i;
  // Text of white space alone is returned untouched, not trimmed.
  if (i == text.size()) return std::string(text);
  const std::string_view rest = text.substr(i);
  if (!rest.starts_with("<think>")) return std::string(text);
  // The search starts behind the seven characters of the opener.
  if (rest.find("</think>", 7) != npos) return strip_thinking(rest);
  return {};
}

std::string strip_no_think_tag(std::string_view text) {
  std::string_view s = skip_full_ws(text);
  if (s.starts_with("/no_think")) return std::string(skip_full_ws(s.substr(9)));
  return std::string(s);
}

}  // namespace quon
