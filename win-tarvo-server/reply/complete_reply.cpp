// The non-streaming chat reply.
#include "win-tarvo-server/reply/complete_reply.h"

#include <cstdio>
#include <cstdlib>

#include "win-tarvo-server/api/json_writer.h"
#include "win-tarvo-server/api/reply_objects.h"
#include "win-tarvo-server/api/thinking.h"
#include "win-tarvo-server/api/tool_calls.h"
#include "win-tarvo-server/foundation/shutdown.h"
#include "win-tarvo-server/kvcache/cache_telemetry.h"
#include "win-tarvo-server/reply/stream_pipeline.h"
#include "win-tarvo-server/sample/response_format.h"
#include "win-tarvo-server/sample/tool_gate.h"

namespace quon {

// Builds one chat completion body in a single pass: the generator runs to its end while callbacks
// gather text, counts and log-probabilities in locals, and the JSON is put together afterwards.
// The order matters: reasoning is stripped first, tool calls are looked for in what remains, and
// the finish reason is judged on that result. The callbacks hold references to those locals, so
// they are valid only during the run. send_complete wraps this function and turns a shutdown cut
// into a 503, while other exceptions pass through both.
std::string complete_reply_body(const ChatRequest& request, ReplyGenerator& generator,
                                const ChunkHead& head) {
  const GenerateRequest& gen = request.generate;
  const std::vector<std::string>& stops = gen.policy.stop;
  std::string text;
  int32_t pieces = 0;
  bool stop_hit = false;
  ReasoningCount reasoning;
  reasoning.primed = gen.policy.think_primed;
  GenerateStats stats;
  stats.telemetry.tier = "none";
  std::vector<TokenLogprobInfo> entries;

  // The callback can only answer false, for a stop string and for a shutdown alike; this flag
  // tells the two apart after the run.
  bool cut = false;
  RowDecoder::OnText on_text = [&](const std::string& piece) {
    if (shutdown_requested()) {
      cut = true;
      return false;
    }
    // Offset where the new piece begins. With "Hi E", "N", "D!" it is 5 at the last piece, yet the
    // match for "END" starts at 3, so the text is cut back to "Hi ".
    size_t fresh = text.size();
    text += piece;
    // Counted before the stop check, so the piece that completes a stop string is included: "Hi",
    // "END" counts as 2.
    pieces += 1;
    reasoning.feed(text);
    // Cut at the first place a stop string begins, also inside a piece or across pieces.
    size_t at = stream::find_stop(text, fresh, stops);
    if (at == std::string::npos) return true;
    text.resize(at);
    stop_hit = true;
    return false;
  };
  RowDecoder::OnLogprob on_lp;
  if (gen.logprobs) {
    const Tokenizer& tokenizer = generator.tokenizer();
    on_lp = [&entries, &tokenizer](const std::string& piece, const LogprobResult& result) {
      TokenLogprobInfo info;
      info.token = piece;
      info.logprob = result.logprob;
      // Alternatives arrive as token ids, so each is decoded on its own to give its text.
      for (const auto& [id, logprob] : result.top) {
        info.top_logprobs.emplace_back(tokenizer.decode({id}), logprob);
      }
      entries.push_back(std::move(info));
    };
  }
  generator.run(gen, on_text, on_lp, stats);
  // Thrown before parsing and telemetry, so a partial text never reaches the client as a reply.
  if (cut) throw ReplyCutByShutdown();

  if (std::getenv("QETA_DEBUG_RAW_OUTPUT")) {
    std::fprintf(stderr, "[mlx-tarvo] RAW OUTPUT (%zu bytes) >>>%s<<<\n", text.size(),
                 text.c_str());
  }
  // Reasoning tokens were already counted from the unstripped text, so removing the block here
  // does not change usage.
  text = gen.policy.no_think ? strip_no_think_opener(text) : strip_thinking(text);

  std::vector<ToolCall> calls;
  if (!gen.has_response_format) {
    ToolCallContext ctx =
        ToolCallContext::for_request(request.tools, gen.policy.tool_choice, gen.policy.tool_name);
    calls = enforce_tool_choice(extract_tool_calls(text, ctx), gen.policy.tool_choice,
                                gen.policy.tool_name)
                .calls;
    if (calls.empty()) {
      text = strip_tool_call_blocks(std::move(text));
      // An owed call that the limit cut inside its opener is no text for the reply either.
      if (tool_gate_forces_call(gen.policy.tool_choice, gen.policy.tool_name) &&
          is_opener_prefix(text)) {
        text.clear();
      }
    }
  }
  std::string content = calls.empty() ? json_escape(text) : std::string();
  // JSON output is finished exactly when its value is whole: one that never came to a whole
  // value was cut short, whatever ended the row, and one that closed on the last token the
  // limit allowed was not.
  const int32_t tokens = stats.completion_tokens >= 0 ? stats.completion_tokens : pieces;
  // A reply that owed a tool call and holds none did not finish, whatever ended the row.
  const bool finished = gen.has_response_format ? json_prefix(text).complete
                                                : (stop_hit || tokens < gen.max_tokens) &&
                                                      !tool_gate_forces_call(gen.policy.tool_choice,
                                                                             gen.policy.tool_name);
  // A found call wins even when the token limit was reached.
  const char* finish = !calls.empty() ? "tool_calls" : finished ? "stop" : "length";
  Usage usage;
  usage.prompt_tokens = static_cast<int32_t>(stats.prompt_tokens);
  usage.completion_tokens = tokens;
  usage.reasoning_tokens = reasoning.reasoning_tokens;
  usage.cached_tokens = stats.restored_tokens;
  usage.cache = stats.telemetry;
  CacheTelemetryHub::instance().turn(stats.telemetry);

  std::string body = completion_open(head) +
                     "{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"" + content +
                     "\"";
  if (!calls.empty()) body += ",\"tool_calls\":" + message_tool_calls_json(calls);
  body += "}";
  // Entries are kept per generated piece, so they still list reasoning that was stripped from the
  // content.
  if (gen.logprobs) body += ",\"logprobs\":" + logprobs_content_json(entries);
  body +=
      ",\"finish_reason\":\"" + std::string(finish) + "\"}],\"usage\":" + usage_json(usage) + "}";
  return body;
}

void send_complete(const ChatRequest& request, ReplyGenerator& generator,
                   httplib::Response& response, const ChunkHead& head) {
  std::string body;
  try {
    body = complete_reply_body(request, generator, head);
  } catch (const ReplyCutByShutdown& e) {
    response.status = 503;
    response.set_header("x-should-retry", "false");
    // The message is inserted without escaping, so the exception's fixed text must stay free of
    // quotes and backslashes.
    body = std::string("{\"error\":{\"message\":\"") + e.what() +
           "\",\"type\":\"server_error\",\"code\":\"server_shutdown\"}}";
  }
  response.set_content(body, "application/json");
}

}  // namespace quon
