// The objects that both forms of a chat-completion reply share (usage, log-probabilities, tool
// calls) and the exact text of every server-sent event of a streamed reply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win-tarvo-server/api/tool_calls.h"
#include "win-tarvo-server/kvcache/request_cache_telemetry.h"

namespace quon {

struct Usage {
  int32_t prompt_tokens = 0;
  int32_t completion_tokens = 0;
  int32_t reasoning_tokens = 0;
  int32_t cached_tokens = 0;
  RequestCacheTelemetry cache;
};

struct TokenLogprobInfo {
  std::string token;  // bytes as decoded; may be part of a character
  float logprob = 0.0f;
  std::vector<std::pair<std::string, float>> top_logprobs;  // in the sampler's order
};

// What every chunk of one stream repeats, so that clients can tie the chunks together.
struct ChunkHead {
  std::string id;  // "chatcmpl-..."
  int64_t created = 0;
  std::string model;
};

// The opening of a whole reply up to its "choices" array: the same identity members a stream's
// chunks carry, with the object "chat.completion".
std::string completion_open(const ChunkHead& head);

// Shortest text that reads back as the same float, plain or exponent form, whichever is shorter.
std::string logprob_number(float value);

std::string usage_json(const Usage& usage);
std::string bytes_json(std::string_view token);
std::string entry_json(std::string_view token, float logprob);
std::string logprobs_content_json(const std::vector<TokenLogprobInfo>& entries);
std::string message_tool_calls_json(const std::vector<ToolCall>& calls);

// Each returns one whole event ("data: ...\n\n"). `with_role` puts "role":"assistant" at the
// front of the delta; a stream sets it on its first event only. An empty `logprobs` leaves the
// member out.
std::string sse_content_chunk(const ChunkHead& head, std::string_view content,
                              std::string_view logprobs, bool with_role = false);
std::string sse_reasoning_chunk(const ChunkHead& head, std::string_view reasoning,
                                std::string_view logprobs, bool with_role = false);
std::string sse_tool_calls_chunk(const ChunkHead& head, const std::vector<ToolCall>& calls,
                                 bool with_role = false);
std::string sse_finish_chunk(const ChunkHead& head, std::string_view reason,
                             bool with_role = false);
std::string sse_usage_chunk(const ChunkHead& head, const Usage& usage);
std::string sse_terminator();
std::string sse_done(const ChunkHead& head, std::string_view reason, bool with_role = false);

}  // namespace quon
