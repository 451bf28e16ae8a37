// Rendering, request body and stream parsing of the Ollama native chat client.
#include "vesk/provider/ollama_native.h"

#include <fmt/format.h>

#include <cmath>

#include "vesk/provider/sampling.h"
#include "vesk/provider/text_util.h"
#include "vesk/util/record/record.h"

namespace vesk::provider {

using json = nlohmann::json;

// Flattens a conversation into plain role-and-text messages, puts them into an Ollama chat
// request, and parses the newline-delimited JSON that comes back. On the way out,
// `render_messages` turns the blocks of a message into one string through `render_blocks`, and
// `build_body` wraps the result with the sampling settings of that moment. On the way back, `feed`
// cuts bytes into lines and `line` turns a line into events, while `finish` deals with what is
// left at the end of the stream. The `finished_` flag latches on the first done line or error, and
// later input is ignored.
std::string OllamaNativeProvider::render_blocks(std::span<const ContentBlock> blocks) {
  std::string out;
  bool first = true;
  // Writes the line feed before a piece rather than after it, so the text never ends in a
  // separator.
  auto piece = [&](const std::string& p) {
    if (!first) out += '\n';
    out += p;
    first = false;
  };
  // A block of a kind not tested here, such as Thinking, adds neither text nor a line feed.
  for (const auto& b : blocks) {
    if (const auto* t = b.get_if<ContentBlock::Text>()) {
      if (!t->text.empty()) piece(t->text);
    } else if (const auto* u = b.get_if<ContentBlock::ToolUse>()) {
      piece(fmt::format("[tool_call {}] {}", u->name,
                        u->input.dump(-1, ' ', false, json::error_handler_t::replace)));
    } else if (const auto* r = b.get_if<ContentBlock::ToolResult>()) {
      // An absent `is_error` counts as success, so only an explicit true gives "tool_error".
      piece(fmt::format("[{} {}] {}", r->is_error.value_or(false) ? "tool_error" : "tool_result",
                        r->tool_use_id, r->content));
    } else if (b.is<ContentBlock::Image>()) {
      piece("[image]");
    }
  }
  return out;
}

json OllamaNativeProvider::render_messages(std::string_view system,
                                           std::span<const ApiMessage> messages) {
  json out = json::array();
  std::string_view trimmed = trim_ws(system);
  if (!trimmed.empty()) out.push_back({{"role", "system"}, {"content", trimmed}});
  for (const auto& m : messages) {
    std::string text = render_blocks(m.content);
    // A message that renders to nothing is dropped, for example one holding only an empty Text
    // block.
    if (!text.empty()) out.push_back({{"role", m.role}, {"content", std::move(text)}});
  }
  return out;
}

namespace ollama_native {

json build_body(std::string_view model, json messages) {
  SamplingConfig s = sampling::snapshot();
  // JSON has no NaN or infinity, so a non-finite temperature is sent as null.
  json options = {{"temperature", std::isfinite(s.temperature)
                                      ? json(static_cast<double>(s.temperature))
                                      : json()}};
  if (s.top_p)
    options["top_p"] = std::isfinite(*s.top_p) ? json(static_cast<double>(*s.top_p)) : json();
  if (s.top_k) options["top_k"] = *s.top_k;
  return {{"model", model},
          {"messages", std::move(messages)},
          {"stream", true},
          {"keep_alive", "30m"},
          {"options", std::move(options)}};
}

namespace {

struct ChatMessage {
  std::optional<std::string> content;
  static void describe(record::Fields<ChatMessage>& f) {
    f.name("ChatMessage");
    f.field("content", &ChatMessage::content);
  }
};

// All members are optional, so a line may carry just some of them. A member of the wrong type
// still fails the read: "eval_count":"x" becomes a parse error.
struct ChatResponse {
  std::optional<ChatMessage> message;
  std::optional<std::uint64_t> prompt_eval_count;
  std::optional<std::uint64_t> eval_count;
  std::optional<bool> done;
  static void describe(record::Fields<ChatResponse>& f) {
    f.name("ChatResponse");
    f.field("message", &ChatResponse::message);
    f.field("prompt_eval_count", &ChatResponse::prompt_eval_count);
    f.field("eval_count", &ChatResponse::eval_count);
    f.field("done", &ChatResponse::done);
  }
};

void emit_usage_and_done(const ChatResponse& r, std::string stop, std::vector<EventItem>& out) {
  // Usage needs both counts: {"done":true,"eval_count":3} gives Done alone.
  if (r.prompt_eval_count && r.eval_count) {
    out.emplace_back(Event{Event::Usage{*r.prompt_eval_count, *r.eval_count, 0, 0, 0}});
  }
  out.emplace_back(Event{Event::Done{std::move(stop)}});
}

}  // namespace

void LineParser::line(std::string_view text, bool trailing, std::vector<EventItem>& out) {
  auto r = record::read_json<ChatResponse>(text);
  if (!r) {
    std::string_view what = trailing ? "failed to parse trailing ollama chunk: "
                                     : "failed to parse ollama stream chunk: ";
    out.emplace_back(fail(Error::provider(std::string(what) + r.error().text)));
    // A parse error closes the parser, so neither Done nor a second error can follow it.
    finished_ = true;
    return;
  }
  if (r->message && r->message->content && !r->message->content->empty()) {
    out.emplace_back(Event{Event::TextDelta{*r->message->content}});
  }
  bool done = r->done.value_or(false);
  // A trailing line ends the answer even without "done":true, and the stop reason "incomplete"
  // tells the two apart. Text from the same line has already been emitted, so it precedes Done.
  if (done || trailing) {
    emit_usage_and_done(*r, done ? "stop" : "incomplete", out);
    finished_ = true;
  }
}

void LineParser::feed(std::string_view bytes, std::vector<EventItem>& out) {
  if (finished_) return;
  reader_.feed(bytes);
  // The flag is tested again for each line because one call may carry lines beyond the done line,
  // and those must yield nothing.
  while (!finished_) {
    auto l = reader_.next();
    if (!l) break;
    std::string_view candidate = trim_ws(*l);
    if (candidate.empty()) continue;
    line(candidate, false, out);
  }
}

void LineParser::finish(std::vector<EventItem>& out) {
  if (finished_) return;
  // Held in a named string because `candidate` is a view that `line` still reads.
  std::string rest = reader_.flush().value_or("");
  std::string_view candidate = trim_ws(rest);
  if (candidate.empty()) {
    out.emplace_back(fail(Error::provider("ollama stream ended before a completion was received")));
    finished_ = true;
    return;
  }
  line(candidate, true, out);
}

}  // namespace ollama_native
}  // namespace vesk::provider
