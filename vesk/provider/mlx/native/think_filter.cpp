// The reasoning and tool-call text filter of local model answers.
#include "vesk/provider/mlx/native/think_filter.h"

#include <fmt/format.h>

#include <algorithm>

namespace vesk::provider::mlx_stream::think {

using json = nlohmann::json;

namespace {

// Turns the npos sentinel into an empty optional, so that a missing tag can't be compared as if it
// were a very large position.
std::optional<std::size_t> find(std::string_view text, std::string_view tag) {
  std::size_t at = text.find(tag);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

// Drops empty text, so a tag at the very start of the buffer or right after another tag yields no
// blank delta.
void text_event(std::vector<Event>& out, std::string text) {
  if (!text.empty()) out.emplace_back(Event::TextDelta{std::move(text)});
}

}  // namespace

TagPositions TagPositions::scan(std::string_view text) {
  return TagPositions{find(text, kThinkOpen), find(text, kThinkClose), find(text, kToolOpen),
                      find(text, kToolClose)};
}

std::optional<std::size_t> TagPositions::first() const {
  std::optional<std::size_t> best;
  // An absent tag is skipped rather than compared. For "a</think>b<think>" the positions are 1 for
  // the closing tag and 10 for the opening one, so 1 wins.
  for (const auto& p : {think_open, think_close, tool_open, tool_close}) {
    if (p && (!best || *p < *best)) best = p;
  }
  return best;
}

bool could_be_partial(std::string_view text, std::string_view tag) {
  if (tag.size() < 2) return false;
  // Stops one byte short of the whole tag, because a complete tag is handled by the position scan.
  // With "<think>" the prefixes tried run from "<" to "<think", so "a <" matches at k = 1 and "a <
  // b" doesn't match.
  for (std::size_t k = 1; k < tag.size(); ++k) {
    if (text.ends_with(tag.substr(0, k))) return true;
  }
  return false;
}

// Appends the chunk and lets the handler of the current state work on the buffer until one returns
// false, meaning it needs more input or has emptied the buffer. True means that a tag was consumed
// or the state changed, so the remainder must be read again under the new state. The loop ends
// because each tag taken shortens the buffer and no handler enters PendingClose. The single chunk
// "<think>a</think>b" thus passes through Normal, InThink and Normal, giving thinking "a" and text
// "b".
std::vector<Event> ThinkFilter::process(std::string_view text) {
  buffer_.append(text);
  std::vector<Event> out;
  for (;;) {
    bool go_on = false;
    switch (state_) {
      case State::Normal:
        go_on = normal(out);
        break;
      case State::InThink:
        go_on = in_think(out);
        break;
      case State::InToolCall:
        go_on = in_tool_call(out);
        break;
      case State::PendingClose:
        go_on = pending_close();
        break;
    }
    if (!go_on) return out;
  }
}

// Handles one tag per call, the earliest, since that tag decides how everything after it must be
// read. With no tag present, the buffer goes out at once unless its end could be the start of one.
bool ThinkFilter::normal(std::vector<Event>& out) {
  const TagPositions tags = TagPositions::scan(buffer_);
  const auto first = tags.first();
  if (!first) {
    if (buffer_.empty()) return false;
    for (std::string_view tag : {kThinkOpen, kThinkClose, kToolOpen, kToolClose}) {
      // The start of a tag cut by the chunk boundary waits for the rest.
      if (could_be_partial(buffer_, tag)) return false;
    }
    // The exchange leaves the buffer empty, so the next chunk can't send the same text twice.
    text_event(out, std::exchange(buffer_, {}));
    return false;
  }
  const std::size_t at = *first;
  // Copied before the erasures below, which remove this text together with the tag.
  std::string before = buffer_.substr(0, at);
  // Comparing positions is enough to tell which tag came first: no tag is a prefix of another, so
  // two can't start at the same place. This case must precede the text event below, because here
  // the leading text is discarded. Text from earlier chunks has already gone out and is not
  // affected.
  if (first == tags.tool_close) {
    // A closing tag with no block open: what precedes it is the tail of a call we never saw.
    buffer_.erase(0, at + kToolClose.size());
    return true;
  }
  text_event(out, std::move(before));
  if (first == tags.think_open) {
    buffer_.erase(0, at + kThinkOpen.size());
    state_ = State::InThink;
  } else if (first == tags.tool_open) {
    buffer_.erase(0, at + kToolOpen.size());
    state_ = State::InToolCall;
  } else {
    // A closing think tag with no block open loses only the tag. "one</think>two" gives "one" here
    // and "two" on the next round, and the state stays Normal.
    buffer_.erase(0, at + kThinkClose.size());
  }
  return true;
}

// Sends reasoning on as it arrives instead of waiting for the closing tag. Only that tag is
// searched for, so other tags inside the block are plain reasoning text.
bool ThinkFilter::in_think(std::vector<Event>& out) {
  if (auto at = find(buffer_, kThinkClose)) {
    if (*at > 0) out.emplace_back(Event::ThinkingDelta{buffer_.substr(0, *at)});
    buffer_.erase(0, *at + kThinkClose.size());
    state_ = State::Normal;
    return true;
  }
  // The whole buffer waits, not just the suspicious end: "still </th" is held until the next chunk
  // or flush settles what it is.
  if (!buffer_.empty() && could_be_partial(buffer_, kThinkClose)) return false;
  // Also runs on an empty buffer, so a chunk that ends right after "<think>" yields one empty
  // thinking delta.
  out.emplace_back(Event::ThinkingDelta{std::exchange(buffer_, {})});
  return false;
}

bool ThinkFilter::in_tool_call(std::vector<Event>& out) {
  if (auto at = find(buffer_, kToolClose)) {
    std::string block = buffer_.substr(0, *at);
    buffer_.erase(0, *at + kToolClose.size());
    state_ = State::Normal;
    // The counter moves by the number of calls really found. A block with two calls starting at 0
    // uses ids 0 and 1 and leaves 2 for the next block; an unreadable block emits nothing and uses
    // no id.
    next_call_ += filter::in_tool_call::emit_parsed(out, block, next_call_);
    return true;
  }
  // A call streams token by token: its pieces are not calls on their own, so the block is
  // held whole until its closing tag (or the end of the answer, see flush).
  return false;
}

// Decides whether the answer opens with a leftover closing tag. If the tag is in the buffer, it's
// dropped with everything before it. For the chunks "\n</th" and "ink>Answer", the first call
// waits and the second leaves "Answer" to the Normal state.
bool ThinkFilter::pending_close() {
  if (auto at = find(buffer_, kThinkClose)) {
    buffer_.erase(0, *at + kThinkClose.size());
    state_ = State::Normal;
    return true;
  }
  std::string_view rest = buffer_;
  // On blank-only text the search returns npos. The min clamps it to the length, since removing
  // more than the view holds is undefined.
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t\r\n\f\v"), rest.size()));
  // Seven is one byte less than the closing tag, so only an incomplete tag can wait here.
  if (!rest.empty() && rest.size() <= 7 && kThinkClose.starts_with(rest)) return false;
  // The buffer stays as it is, leading blanks included, and returning true makes the process loop
  // read it again as ordinary text.
  state_ = State::Normal;
  return true;
}

// Takes the buffer out first, so a second flush returns nothing. A held partial tag comes out as
// literal text or reasoning, and an unclosed tool block is parsed as if it had ended here. The
// state and the id counter aren't reset.
std::vector<Event> ThinkFilter::flush() {
  std::vector<Event> out;
  std::string text = std::exchange(buffer_, {});
  if (text.empty()) return out;
  switch (state_) {
    case State::InThink:
      out.emplace_back(Event::ThinkingDelta{std::move(text)});
      break;
    case State::InToolCall:
      next_call_ += filter::in_tool_call::emit_parsed(out, text, next_call_);
      break;
    case State::Normal:
    case State::PendingClose:
      out.emplace_back(Event::TextDelta{std::move(text)});
      break;
  }
  return out;
}

void ThinkFilter::saw_server_reasoning() {
  // An open think or tool block keeps its state, because its own closing tag is still expected.
  if (state_ == State::Normal) state_ = State::PendingClose;
}

void ThinkEventFilter::push(Event event, std::vector<EventItem>& out) {
  // The pointer looks into the event, so this branch returns before the event can be moved from.
  if (const auto* t = event.get_if<Event::TextDelta>()) {
    for (auto& e : filter_.process(t->text)) out.emplace_back(std::move(e));
    return;
  }
  if (event.is<Event::ThinkingDelta>()) filter_.saw_server_reasoning();
  out.emplace_back(std::move(event));
}

void ThinkEventFilter::flush(std::vector<EventItem>& out) {
  for (auto& e : filter_.flush()) out.emplace_back(std::move(e));
}

namespace filter {
namespace parse_text_tool {

// Reads the first object in the text and accepts it only with a string "name". "arguments" wins
// over "parameters", its value is taken whatever its JSON type, and a call with neither gets an
// empty object.
std::optional<NamedArgs> parse_object(std::string_view text) {
  auto value = parse::parse_embedded_json_value(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto name = value->find("name");
  if (name == value->end() || !name->is_string()) return std::nullopt;
  json args = json::object();
  if (auto a = value->find("arguments"); a != value->end()) {
    args = *a;
  } else if (auto p = value->find("parameters"); p != value->end()) {
    args = *p;
  }
  return NamedArgs{name->get<std::string>(), std::move(args)};
}

std::optional<NamedArgs> parse_one(std::string_view text) {
  const std::size_t b = text.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return std::nullopt;
  text = text.substr(b, text.find_last_not_of(" \t\r\n\f\v") - b + 1);
  if (auto call = parse_object(text)) return call;
  // Tries each later brace as a new start, so a leading object that isn't a call doesn't hide one.
  // In {"x":{"name":"ls"}} the outer object has no name, and the inner brace then yields the call.
  for (std::size_t at = text.find('{'); at != std::string_view::npos; at = text.find('{', at + 1)) {
    if (auto call = parse_object(text.substr(at))) return call;
  }
  return std::nullopt;
}

std::vector<NamedArgs> parse_all(std::string_view text) {
  std::vector<NamedArgs> calls;
  // Every call in its own pair of tags counts; reading only the last opening tag would lose
  // all calls but the last.
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = text.find(kToolOpen, at);
    if (open == std::string_view::npos) break;
    const std::size_t body = open + kToolOpen.size();
    const std::size_t close = text.find(kToolClose, body);
    // Leaves `at` before the unclosed tag, so the tail below still contains it.
    if (close == std::string_view::npos) break;
    if (auto call = parse_one(text.substr(body, close - body))) calls.push_back(std::move(*call));
    at = close + kToolClose.size();
  }
  // A last opening tag that was never closed still leads a call.
  const std::string_view tail = text.substr(at);
  if (const std::size_t open = tail.rfind(kToolOpen); open != std::string_view::npos) {
    if (auto call = parse_one(tail.substr(open + kToolOpen.size()))) {
      calls.push_back(std::move(*call));
    }
  }
  // The usual path for a block from ThinkFilter, which has already cut off the surrounding tags.
  if (calls.empty()) {
    if (auto call = parse_one(text)) calls.push_back(std::move(*call));
  }
  return calls;
}

}  // namespace parse_text_tool

namespace in_tool_call {

std::size_t emit_parsed(std::vector<Event>& events, std::string_view block, std::size_t first) {
  std::size_t i = first;
  for (auto& [name, args] : parse_text_tool::parse_all(block)) {
    events.emplace_back(
        Event::ToolCall{fmt::format("text_call_{}", i++), std::move(name), std::move(args)});
  }
  return i - first;
}

}  // namespace in_tool_call
}  // namespace filter
}  // namespace vesk::provider::mlx_stream::think

namespace vesk::provider::mlx_stream::parse {

using json = nlohmann::json;

// Strict JSON rejects raw tabs and line breaks inside strings, though not between tokens, so
// quotes are tracked and only string content is rewritten.
std::string escape_raw_newlines_in_json_strings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\\':
        out.push_back(c);
        // Copies the escaped byte along with its backslash, so that \" doesn't end the string.
        if (i + 1 < text.size()) out.push_back(text[++i]);
        break;
      case '"':
        in_string = false;
        out.push_back(c);
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::vector<std::string> repair_xml_json_closings(std::string_view text) {
  std::vector<std::string> out{std::string(text)};
  if (text.find("</arguments>") == std::string_view::npos &&
      text.find("</parameters>") == std::string_view::npos) {
    return out;
  }
  // Each ending assumes a different amount is missing: an open string and two objects, two
  // objects, or one. For {"name":"w","arguments":{"text":"hi</arguments> the first ending
  // completes the call.
  for (std::string_view with : {"\"}}", "}}", "}"}) {
    std::string s(text);
    for (std::string_view tag : {"</arguments>", "</parameters>"}) {
      // The search resumes after the inserted ending, so every occurrence is replaced in turn.
      for (std::size_t at = s.find(tag); at != std::string::npos;
           at = s.find(tag, at + with.size())) {
        s.replace(at, tag.size(), with);
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<json> brace_walk_parse(std::string_view text) {
  const std::size_t start = text.find('{');
  if (start == std::string_view::npos) return std::nullopt;
  // An object ends exactly at its matching brace, so of all the slices from the first '{' to
  // a later '}' at most this one can read; finding it with one scan keeps long blocks linear.
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped byte, so an escaped quote can't end the string and expose its braces
        // to the count.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      json v = json::parse(text.substr(start, i - start + 1), nullptr, false);
      if (v.is_discarded()) return std::nullopt;
      return v;
    }
  }
  return std::nullopt;
}

std::optional<json> parse_embedded_json_value(std::string_view text) {
  // Candidates run from untouched to most speculative, and the first that parses wins. Escaping
  // comes after the repair, since a repair can move where a string ends.
  for (const std::string& candidate : repair_xml_json_closings(text)) {
    if (auto v = brace_walk_parse(escape_raw_newlines_in_json_strings(candidate))) return v;
  }
  return std::nullopt;
}

json parse_tool_arguments(std::string_view text) {
  json v = json::parse(text, nullptr, false);
  if (!v.is_discarded()) {
    if (v.is_string()) {
      // Arguments are sometimes JSON encoded inside a JSON string. Only an object is unwrapped,
      // because the embedded reader starts at a '{'; a string holding "[1,2]" stays a string.
      if (auto inner = parse_embedded_json_value(v.get_ref<const std::string&>())) return *inner;
    }
    return v;
  }
  if (auto inner = parse_embedded_json_value(text)) return *inner;
  return json(std::string(text));
}

}  // namespace vesk::provider::mlx_stream::parse
