// Reply objects and server-sent events, written as compact JSON text by concatenation.
#include "win-tarvo-server/api/reply_objects.h"

#include <charconv>
#include <cmath>

#include "win-tarvo-server/api/json_writer.h"
#include "win-tarvo-server/kvcache/cache_telemetry.h"

namespace quon {
namespace {

// Builds reply fragments and whole server-sent events by joining strings, so each function must
// leave brackets and commas exactly as the next one expects. head_members writes the identity
// members and stops inside an open "choices" array; completion_open exposes that for whole
// replies, and chunk_open puts "data: " before it for events. The content, reasoning, tool-call
// and finish events go through choice_chunk, which closes everything, while the usage event closes
// the array itself. Text passes through quoted for escaping; arguments described as JSON are
// inserted as they are.
std::string quoted(std::string_view text) { return "\"" + json_escape(text) + "\""; }

// The object name is inserted without escaping, so it must be plain text such as the two literals
// used here.
std::string head_members(const ChunkHead& head, std::string_view object) {
  return "{\"id\":" + quoted(head.id) + ",\"object\":\"" + std::string(object) +
         "\",\"created\":" + std::to_string(head.created) + ",\"model\":" + quoted(head.model) +
         ",\"choices\":[";
}

std::string chunk_open(const ChunkHead& head) {
  return "data: " + head_members(head, "chat.completion.chunk");
}

// One chunk whose single choice carries `delta_members` (already JSON, may be empty).
std::string choice_chunk(const ChunkHead& head, bool with_role, std::string_view delta_members,
                         std::string_view logprobs, std::string_view finish_reason) {
  std::string out = chunk_open(head);
  out += "{\"index\":0,\"delta\":{";
  if (with_role) {
    out += "\"role\":\"assistant\"";
    // The comma depends on both parts being present; a finish event with a role has no other delta
    // member and would otherwise end in a stray comma.
    if (!delta_members.empty()) out += ",";
  }
  out += delta_members;
  out += "}";
  if (!logprobs.empty()) {
    out += ",\"logprobs\":";
    out += logprobs;
  }
  out += ",\"finish_reason\":";
  // This is raw JSON, either null or a string that already has its quotes.
  out += finish_reason;
  // Closes the choice, the array and the chunk; the blank line is what ends a server-sent event.
  out += "}]}\n\n";
  return out;
}

}  // namespace

std::string completion_open(const ChunkHead& head) { return head_members(head, "chat.completion"); }

std::string logprob_number(float value) {
  // No JSON form exists for these; a very unlikely token reads as a very negative number.
  if (!std::isfinite(value)) return value > 0 ? "0" : "-9999";
  // Fixed form needs the most room: the largest float has 39 digits before the point and the
  // smallest, 1e-45, takes 47 characters, so 64 is enough for both.
  char plain[64];
  char sci[64];
  auto p = std::to_chars(plain, plain + sizeof plain, value, std::chars_format::fixed);
  auto s = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  size_t np = static_cast<size_t>(p.ptr - plain);
  size_t ns = static_cast<size_t>(s.ptr - sci);
  // A tie goes to the plain form. For -0.0001 the plain text has 7 characters and "-1e-04" has 6,
  // so the exponent form is used.
  return ns < np ? std::string(sci, ns) : std::string(plain, np);
}

std::string usage_json(const Usage& usage) {
  // One operand is widened before the addition, so the sum of two large 32-bit counts cannot
  // overflow.
  std::string out =
      "{\"prompt_tokens\":" + std::to_string(usage.prompt_tokens) +
      ",\"completion_tokens\":" + std::to_string(usage.completion_tokens) + ",\"total_tokens\":" +
      std::to_string(static_cast<int64_t>(usage.prompt_tokens) + usage.completion_tokens);
  if (usage.reasoning_tokens > 0) {
    out += ",\"completion_tokens_details\":{\"reasoning_tokens\":" +
           std::to_string(usage.reasoning_tokens) + "}";
  }
  if (usage.cached_tokens > 0) {
    out += ",\"prompt_tokens_details\":{\"cached_tokens\":" + std::to_string(usage.cached_tokens) +
           "}";
  }
  if (usage.cache.filled) out += ",\"cache\":" + cache_telemetry_json(usage.cache);
  out += "}";
  return out;
}

std::string bytes_json(std::string_view token) {
  std::string out = "[";
  for (size_t i = 0; i < token.size(); ++i) {
    if (i) out += ",";
    // Going through unsigned char keeps bytes from 0x80 up positive where char is signed: C3 gives
    // 195, not -61.
    out += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(token[i])));
  }
  out += "]";
  return out;
}

std::string entry_json(std::string_view token, float logprob) {
  return "{\"token\":" + quoted(token) + ",\"logprob\":" + logprob_number(logprob) +
         ",\"bytes\":" + bytes_json(token) + "}";
}

// Each entry has the members of entry_json plus its own "top_logprobs" list; the alternatives in
// that list do not nest further. The list is written even when it is empty.
std::string logprobs_content_json(const std::vector<TokenLogprobInfo>& entries) {
  std::string out = "{\"content\":[";
  for (size_t i = 0; i < entries.size(); ++i) {
    const TokenLogprobInfo& e = entries[i];
    if (i) out += ",";
    out += "{\"token\":" + quoted(e.token) + ",\"logprob\":" + logprob_number(e.logprob) +
           ",\"bytes\":" + bytes_json(e.token) + ",\"top_logprobs\":[";
    for (size_t j = 0; j < e.top_logprobs.size(); ++j) {
      if (j) out += ",";
      out += entry_json(e.top_logprobs[j].first, e.top_logprobs[j].second);
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

// Used for the streamed delta as well, so each call carries its position as "index". The arguments
// are JSON text sent as a string and are therefore escaped: {"a":1} becomes "{\"a\":1}".
std::string message_tool_calls_json(const std::vector<ToolCall>& calls) {
  std::string out = "[";
  for (size_t i = 0; i < calls.size(); ++i) {
    const ToolCall& c = calls[i];
    if (i) out += ",";
    // The id is built by extraction from "call_" and digits.
    out += "{\"index\":" + std::to_string(i) + ",\"id\":\"" + c.id +
           "\",\"type\":\"function\",\"function\":{\"name\":" + quoted(c.name) +
           ",\"arguments\":" + quoted(c.arguments) + "}}";
  }
  out += "]";
  return out;
}

std::string sse_content_chunk(const ChunkHead& head, std::string_view content,
                              std::string_view logprobs, bool with_role) {
  return choice_chunk(head, with_role, "\"content\":" + quoted(content), logprobs, "null");
}

std::string sse_reasoning_chunk(const ChunkHead& head, std::string_view reasoning,
                                std::string_view logprobs, bool with_role) {
  return choice_chunk(head, with_role, "\"reasoning_content\":" + quoted(reasoning), logprobs,
                      "null");
}

std::string sse_tool_calls_chunk(const ChunkHead& head, const std::vector<ToolCall>& calls,
                                 bool with_role) {
  return choice_chunk(head, with_role, "\"tool_calls\":" + message_tool_calls_json(calls), "",
                      "null");
}

// The reason is quoted but not escaped, so it must hold no quotes, backslashes or control
// characters.
std::string sse_finish_chunk(const ChunkHead& head, std::string_view reason, bool with_role) {
  return choice_chunk(head, with_role, "", "", "\"" + std::string(reason) + "\"");
}

// Closes the "choices" array while it is still empty, so this event carries usage and no choice.
std::string sse_usage_chunk(const ChunkHead& head, const Usage& usage) {
  return chunk_open(head) + "],\"usage\":" + usage_json(usage) + "}\n\n";
}

std::string sse_terminator() { return "data: [DONE]\n\n"; }

// Both events come back as one string, so a stream that sends a usage event before the terminator
// has to call the separate functions.
std::string sse_done(const ChunkHead& head, std::string_view reason, bool with_role) {
  return sse_finish_chunk(head, reason, with_role) + sse_terminator();
}

}  // namespace quon
