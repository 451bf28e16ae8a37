// Appending to the conversation.
#include "vesk/session/session.h"

#include "vesk/util/utf8.h"

namespace vesk::session {
namespace {

// Long enough to tell sessions apart in a list, short enough for one line.
constexpr std::size_t kTitleBytes = 80;

std::string title_from(std::string_view text) {
  std::string_view first = text.substr(0, text.find('\n'));
  return std::string(util::head_at_boundary(first, kTitleBytes));
}

}  // namespace

void Session::push_user(std::string text) {
  if (!title_) title_ = title_from(text);
  log_.push_back({"user", text});
  messages_.push_back(provider::ApiMessage::user_text(std::move(text)));
}

void Session::push_assistant(std::string text, std::span<const ToolCallRecord> calls,
                             std::span<const provider::ContentBlock::Thinking> thinking) {
  if (text.empty() && calls.empty()) return;
  provider::ApiMessage m;
  m.role = "assistant";
  for (const auto& t : thinking) m.content.emplace_back(t);
  if (!text.empty()) m.content.emplace_back(provider::ContentBlock::Text{std::move(text)});
  for (const auto& c : calls) {
    m.content.emplace_back(provider::ContentBlock::ToolUse{c.id, c.name, c.input});
  }
  messages_.push_back(std::move(m));
}

void Session::push_tool_results(std::span<const ToolResultRecord> results) {
  if (results.empty()) return;
  provider::ApiMessage m;
  m.role = "user";
  for (const auto& r : results) {
    provider::ContentBlock::ToolResult b{r.tool_use_id, r.content, std::nullopt};
    if (r.is_error) b.is_error = true;
    m.content.emplace_back(std::move(b));
  }
  messages_.push_back(std::move(m));
}

}  // namespace vesk::session
