// Request body and stream parser of the Messages API client.
#include "vesk/provider/anthropic.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "vesk/model_catalog/catalog.h"
#include "vesk/provider/request_settings.h"
#include "vesk/provider/sampling.h"
#include "vesk/provider/text_util.h"

namespace vesk::provider::anthropic {

using json = nlohmann::json;

namespace {

// JSON has no form for NaN or the infinities, so they go out as null. A finite float is widened to
// double, which keeps its exact value: 0.2f is sent as 0.20000000298023224.
json number_or_null(float v) {
  if (!std::isfinite(v)) return nullptr;
  return static_cast<double>(v);
}

// Changes the bytes A to Z alone, whatever the locale, so UTF-8 sequences pass through unharmed.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The API refuses a tool round with thinking on when the assistant message that made the
// calls does not start with its signed thinking block (a session saved without one, an answer
// from another provider); such a request goes out with thinking off.
bool last_tool_round_lacks_thinking(std::span<const ApiMessage> messages) {
  // The latest assistant message decides: the walk starts at the end, passes over the tool results
  // and answers at the first assistant message it meets.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "assistant") continue;
    bool has_tool_use =
        std::any_of(it->content.begin(), it->content.end(),
                    [](const ContentBlock& b) { return b.is<ContentBlock::ToolUse>(); });
    // A last answer without calls closes the tool round, so older rounds that lack thinking no
    // longer matter.
    if (!has_tool_use) return false;
    return it->content.empty() || !it->content.front().is<ContentBlock::Thinking>();
  }
  return false;
}

}  // namespace

// Matches by substring after lowercasing, so prefixes and version suffixes do not matter:
// "Claude-Sonnet-4-5" contains "claude-sonnet-4", while "claude-3-5-sonnet" contains none of the
// needles.
bool is_thinking_model(std::string_view model) {
  std::string m = ascii_lower(model);
  for (const char* needle : {"claude-3-7", "claude-opus-4", "claude-sonnet-4", "claude-4"}) {
    if (m.find(needle) != std::string::npos) return true;
  }
  return false;
}

// The match is exact and case-sensitive: "High", "none" and "" name no budget, and apply_thinking
// then leaves thinking off.
std::optional<std::uint32_t> effort_budget(std::string_view effort) {
  if (effort == "low") return 2000;
  if (effort == "medium") return 8000;
  if (effort == "high") return 16000;
  if (effort == "xhigh" || effort == "max") return 32000;
  return std::nullopt;
}

json prefilled_messages(std::span<const ApiMessage> messages, bool keep_thinking) {
  OutputFormat format = output_format::get();
  json out = json::array();
  for (const auto& m : messages) {
    // j is a fresh JSON value built from the message, so blocks can be moved out of it below
    // without touching the caller's conversation.
    json j = to_json(m);
    if (!keep_thinking) {
      auto& content = j["content"];
      json kept = json::array();
      for (auto& b : content) {
        if (b["type"] != "thinking") kept.push_back(std::move(b));
      }
      // A message that held nothing but reasoning has nothing left to say.
      if (kept.empty() && !m.content.empty()) continue;
      content = std::move(kept);
    }
    out.push_back(std::move(j));
  }
  // The prefill has to be the last message, because the model continues from there. Its content is
  // a plain string, not an array of blocks, and prefill_of recognises it by that.
  if (!format.is_text()) out.push_back(json{{"role", "assistant"}, {"content", "{"}});
  return out;
}

// Every refusal returns before the body is touched, so a false answer leaves the max_tokens that
// build_body wrote.
bool apply_thinking(json& body, std::string_view model, std::span<const ApiMessage> messages) {
  if (!is_thinking_model(model)) return false;
  auto budget = effort_budget(reasoning::effort());
  if (!budget) return false;
  if (last_tool_round_lacks_thinking(messages)) return false;
  // Asks for the budget plus 8192 tokens of answer, and the catalogue may lower that. Effort
  // "high" asks for 16000 + 8192 = 24192.
  std::uint64_t limit =
      model_catalog::request_max_tokens(model, static_cast<std::uint64_t>(*budget) + 8192);
  // The budget must stay below max_tokens, and the answer keeps its share when the catalogue
  // caps the limit: up to 8192 tokens, at most half of it.
  std::uint64_t reserve = std::min<std::uint64_t>(8192, limit / 2);
  // With effort "max" and a catalogue cap of 20000, the reserve is min(8192, 10000) = 8192 and the
  // budget shrinks from 32000 to 11808.
  std::uint64_t fitted = std::min<std::uint64_t>(*budget, limit - reserve);
  // The smallest limit that still allows thinking is 2048: half is reserved, which leaves exactly
  // 1024.
  if (fitted < kMinThinkingBudget) return false;
  body["thinking"] = {{"type", "enabled"}, {"budget_tokens", fitted}};
  // Replaces the value build_body wrote. Both fields are set together because the budget was
  // fitted against this very limit.
  body["max_tokens"] = limit;
  return true;
}

// The key is left out when there are no tools, since the API accepts a tool choice only together
// with tools.
void apply_tool_choice(json& body, std::span<const ToolDef> tools, bool thinking) {
  if (tools.empty()) return;
  ToolChoice choice = tool_choice::get();
  // With thinking on, the API takes only "auto" and "none". A forced choice is therefore weakened
  // to auto, while None passes through unchanged.
  if (thinking && (std::holds_alternative<ToolChoice::Required>(choice.value) ||
                   std::holds_alternative<ToolChoice::Tool>(choice.value))) {
    choice = ToolChoice{ToolChoice::Auto{}};
  }
  body["tool_choice"] = choice.anthropic_value();
}

// The API does not accept a changed temperature or top_k alongside thinking, so none of the three
// sampling keys is written then.
void apply_sampling(json& body, bool thinking) {
  if (thinking) return;
  SamplingConfig s = sampling::snapshot();
  // The API's range ends at 1.0, so 1.3 becomes 1.0. NaN is tested first because std::min would
  // hand it back and number_or_null would turn it into null.
  float t = std::isnan(s.temperature) ? 1.0f : std::min(s.temperature, 1.0f);
  body["temperature"] = number_or_null(t);
  if (s.top_p) body["top_p"] = number_or_null(*s.top_p);
  if (s.top_k) body["top_k"] = *s.top_k;
}

json build_body(std::string_view model, std::string_view system,
                std::span<const ApiMessage> messages, std::span<const ToolDef> tools,
                std::optional<std::uint32_t> max_tokens) {
  json body = json::object();
  body["model"] = model;
  // The caller's limit, or 8192 without one, is capped by the catalogue. This is the final value
  // unless apply_thinking replaces it.
  body["max_tokens"] =
      model_catalog::request_max_tokens(model, max_tokens.value_or(kDefaultMaxTokens));
  body["stream"] = true;
  body["system"] = system;
  json tool_list = json::array();
  for (const auto& t : tools) {
    tool_list.push_back(
        {{"name", t.name}, {"description", t.description}, {"input_schema", t.input_schema}});
  }
  body["tools"] = std::move(tool_list);
  // Has to run before the three calls below: its answer decides whether thinking blocks are kept,
  // whether a forced tool choice survives and whether sampling keys are sent.
  bool thinking = apply_thinking(body, model, messages);
  body["messages"] = prefilled_messages(messages, thinking);
  apply_tool_choice(body, tools, thinking);
  apply_sampling(body, thinking);
  return body;
}

// Reads the prefill back from the finished body instead of asking the output format again, so the
// parser restores exactly what was sent. A body without "messages" makes at() throw.
std::string prefill_of(const json& body) {
  const auto& messages = body.at("messages");
  if (messages.empty()) return {};
  const auto& last = messages.back();
  if (last.value("role", "") == "assistant" && last["content"].is_string()) {
    return last["content"].get<std::string>();
  }
  return {};
}

// --- stream parser ---------------------------------------------------------------------------

namespace {

// The JSON parser stores non-negative integers as unsigned, so -1, 1.0 and "1" all count as no
// index.
std::optional<std::uint64_t> index_of(const json& p) {
  auto it = p.find("index");
  if (it == p.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// The pointer refers into o and is valid only while o lives unchanged. Null stands for both an
// absent member and one that is not a string.
const std::string* text_member(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// An optional count: absent or null is none; anything but an unsigned integer is refused.
bool count(const json& usage, const char* key, std::optional<std::uint64_t>& out) {
  auto it = usage.find(key);
  if (it == usage.end() || it->is_null()) return true;
  if (!it->is_number_unsigned()) return false;
  out = it->get<std::uint64_t>();
  return true;
}

// The optionals keep "not reported" apart from a reported 0. message_delta relies on this to avoid
// wiping cache counts that message_start gave.
struct UsageRead {
  std::optional<std::uint64_t> input, output, cache_read, cache_write;
};

// Reads the optional "usage" member; false when it is malformed.
bool read_usage(const json& o, std::optional<UsageRead>& out) {
  auto it = o.find("usage");
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  // Filled locally and copied out at the end, so one bad count leaves the caller's value unset
  // instead of half read.
  UsageRead u;
  if (!count(*it, "input_tokens", u.input) || !count(*it, "output_tokens", u.output) ||
      !count(*it, "cache_read_input_tokens", u.cache_read) ||
      !count(*it, "cache_creation_input_tokens", u.cache_write)) {
    return false;
  }
  out = u;
  return true;
}

}  // namespace

void SseParser::feed(std::string_view bytes, std::vector<EventItem>& out) {
  if (finished_) return;
  reader_.feed(bytes);
  // One read can complete several frames, or none. The check on finished_ stops decoding right
  // after the frame that ended the answer, even when more frames are already buffered.
  while (!finished_) {
    auto f = reader_.next();
    if (!f) break;
    frame(*f, out);
  }
}

void SseParser::frame(const http::SseFrame& f, std::vector<EventItem>& out) {
  std::string_view data = trim_ws(f.data);
  // Tested before the data is parsed, so a message_stop frame needs no valid payload. It only
  // notes completion; finish() later turns that into a Done event if message_delta never came.
  if (data == "[DONE]" || trim_ws(f.event) == "message_stop") {
    tally_.completed = true;
    return;
  }
  if (data.empty()) return;
  // With exceptions off, bad JSON comes back as a discarded value. It is counted and the stream
  // goes on.
  json p = json::parse(data, nullptr, false);
  if (p.is_discarded() || !p.is_object()) {
    ++tally_.malformed;
    return;
  }
  payload(p, out);
}

// Dispatches on the "type" inside the data, not on the SSE event name. A malformed payload raises
// the tally and emits nothing, and later frames are still handled.
void SseParser::payload(const json& p, std::vector<EventItem>& out) {
  const std::string* type = text_member(p, "type");
  auto malformed = [&] { ++tally_.malformed; };
  if (type == nullptr) return malformed();
  const std::string& t = *type;
  if (t == "message_start") {
    auto m = p.find("message");
    if (m == p.end() || !m->is_object() || text_member(*m, "id") == nullptr) return malformed();
    std::optional<UsageRead> u;
    if (!read_usage(*m, u)) return malformed();
    if (u) {
      usage_.input_tokens = u->input.value_or(0);
      usage_.cache_read_tokens = u->cache_read.value_or(0);
      usage_.cache_write_tokens = u->cache_write.value_or(0);
    }
  } else if (t == "content_block_start") {
    // open_blocks_ remembers the kind of each block by its index, because content_block_stop
    // carries only the index. Kinds not listed here, such as redacted_thinking, are passed over
    // without being counted as malformed.
    auto index = index_of(p);
    auto b = p.find("content_block");
    if (!index || b == p.end() || !b->is_object()) return malformed();
    const std::string* kind = text_member(*b, "type");
    if (kind == nullptr) return malformed();
    if (*kind == "text") {
      open_blocks_[*index] = "text";
    } else if (*kind == "tool_use") {
      const std::string* id = text_member(*b, "id");
      const std::string* name = text_member(*b, "name");
      if (id == nullptr || name == nullptr) return malformed();
      open_blocks_[*index] = "tool_use";
      // The input starts empty and grows with each input_json_delta until the block stops.
      pending_[*index] = PendingCall{*id, *name, {}};
    } else if (*kind == "thinking") {
      const std::string* signature = text_member(*b, "signature");
      if (signature == nullptr) return malformed();
      open_blocks_[*index] = "thinking";
      thinking_[*index] = PendingThinking{{}, *signature};
    }
  } else if (t == "content_block_delta") {
    auto index = index_of(p);
    auto d = p.find("delta");
    if (!index || d == p.end() || !d->is_object()) return malformed();
    const std::string* kind = text_member(*d, "type");
    if (kind == nullptr) return malformed();
    if (*kind == "text_delta") {
      const std::string* text = text_member(*d, "text");
      if (text == nullptr) return malformed();
      // The model continues after the prefill and does not repeat it, so it is put in front of the
      // first text delta only: prefill "{" and text "hi" give "{hi".
      if (!text_started_) {
        text_started_ = true;
        out.emplace_back(Event{Event::TextDelta{prefill_ + *text}});
      } else {
        out.emplace_back(Event{Event::TextDelta{*text}});
      }
    } else if (*kind == "thinking_delta") {
      const std::string* text = text_member(*d, "thinking");
      if (text == nullptr) return malformed();
      // The delta is shown at once and also gathered for the ThinkingBlock. Without an open block
      // at this index it is still shown but not gathered.
      if (auto it = thinking_.find(*index); it != thinking_.end()) it->second.thinking += *text;
      out.emplace_back(Event{Event::ThinkingDelta{*text}});
    } else if (*kind == "input_json_delta") {
      const std::string* part = text_member(*d, "partial_json");
      if (part == nullptr) return malformed();
      // A fragment need not be valid JSON by itself, so nothing is parsed before the block stops.
      // Fragments for an unknown index are dropped.
      if (auto it = pending_.find(*index); it != pending_.end()) it->second.input += *part;
    } else if (*kind == "signature_delta") {
      const std::string* sig = text_member(*d, "signature");
      if (sig == nullptr) return;
      // Replaces the signature given at the block's start; unlike the text deltas, it is not
      // appended.
      if (auto it = thinking_.find(*index); it != thinking_.end()) it->second.signature = *sig;
    }
  } else if (t == "content_block_stop") {
    auto index = index_of(p);
    if (!index) return malformed();
    auto open = open_blocks_.find(*index);
    if (open != open_blocks_.end() && open->second == "tool_use") {
      if (auto it = pending_.find(*index); it != pending_.end()) {
        json input = json::parse(it->second.input, nullptr, false);
        // A tool without arguments may send no fragments, and an empty string does not parse, so
        // the call goes out with {} as its input.
        if (input.is_discarded()) input = json::object();
        out.emplace_back(Event{Event::ToolCall{it->second.id, it->second.name, std::move(input)}});
        pending_.erase(it);
      }
    } else if (open != open_blocks_.end() && open->second == "thinking") {
      if (auto it = thinking_.find(*index); it != thinking_.end()) {
        // Without a signature the block could not be sent back anyway.
        if (!it->second.signature.empty()) {
          out.emplace_back(Event{Event::ThinkingBlock{std::move(it->second.thinking),
                                                      std::move(it->second.signature)}});
        }
        thinking_.erase(it);
      }
    }
    // The iterator is still valid here, since the branches above erase only from pending_ and
    // thinking_.
    if (open != open_blocks_.end()) open_blocks_.erase(open);
  } else if (t == "message_delta") {
    auto d = p.find("delta");
    if (d == p.end() || !d->is_object()) return malformed();
    std::optional<std::string> stop;
    if (auto s = d->find("stop_reason"); s != d->end() && !s->is_null()) {
      if (!s->is_string()) return malformed();
      stop = s->get<std::string>();
    }
    std::optional<UsageRead> u;
    // Here the usage sits beside "delta" at the top level, while message_start carries it inside
    // "message".
    if (!read_usage(p, u)) return malformed();
    if (u) {
      usage_.output_tokens = u->output.value_or(0);
      // A cache count missing here keeps the value from message_start; a missing output count
      // becomes 0.
      if (u->cache_read) usage_.cache_read_tokens = *u->cache_read;
      if (u->cache_write) usage_.cache_write_tokens = *u->cache_write;
    }
    // Usage goes out before Done, so a consumer that stops at Done already has the counts. It is
    // sent even when this payload carried no usage.
    out.emplace_back(Event{usage_});
    out.emplace_back(Event{Event::Done{stop.value_or("end_turn")}});
    // Ends the answer without waiting for message_stop. The malformed returns above come earlier,
    // so a broken message_delta leaves the stream open.
    finished_ = true;
  } else if (t == "message_stop" || t == "ping") {
    // nothing to do
  } else if (t == "error") {
    auto e = p.find("error");
    const std::string* message =
        (e != p.end() && e->is_object()) ? text_member(*e, "message") : nullptr;
    if (message == nullptr) return malformed();
    out.emplace_back(fail(Error::provider(*message)));
    finished_ = true;
  } else {
    malformed();
  }
}

void SseParser::finish(std::vector<EventItem>& out) {
  if (finished_) return;
  // A last frame whose blank line never came still counts.
  while (!finished_) {
    auto f = reader_.flush();
    if (!f) break;
    frame(*f, out);
  }
  if (finished_) return;
  // Set before the outcome is chosen, so a second finish() or a late feed() adds nothing.
  finished_ = true;
  // Reached only when neither message_delta nor an error payload ended the answer. The tally's own
  // error, which can name the malformed events, takes precedence over the plain message for a cut
  // stream.
  if (auto e = tally_.end_error()) {
    out.emplace_back(fail(Error::provider(*e)));
  } else if (!tally_.completed) {
    // A body cut before the answer's end is a failed answer, not a finished one.
    out.emplace_back(fail(Error::provider("SSE stream ended without a completion frame")));
  } else {
    out.emplace_back(Event{Event::Done{"end_turn"}});
  }
}

}  // namespace vesk::provider::anthropic
