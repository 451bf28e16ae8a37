// The per-piece operations and the final flush of a streamed chat completion.
#include "win-tarvo-server/reply/stream_pipeline.h"

#include <algorithm>

#include "win-tarvo-server/api/thinking.h"
#include "win-tarvo-server/kvcache/cache_telemetry.h"
#include "win-tarvo-server/sample/response_format.h"
#include "win-tarvo-server/sample/tool_gate.h"
#include "win-tarvo-server/tokenizer/utf8.h"

namespace quon::stream {
namespace {

constexpr std::string_view kToolTag = "<tool_call>";
constexpr size_t npos = std::string::npos;

bool has_room(const Ctx& ctx) { return !ctx.room || ctx.room(); }

// Every event goes out the moment it is built; the first one names the role.
bool write_event(Ctx& ctx, const std::string& event) {
  ctx.role_sent = true;
  return ctx.sink.write(event.data(), event.size());
}

void write_content(Ctx& ctx, std::string_view content, std::string_view logprobs) {
  if (!write_event(ctx, sse_content_chunk(ctx.head, content, logprobs, !ctx.role_sent))) {
    ctx.client_gone = true;
  }
}

}  // namespace

void skip_line_breaks(Ctx& ctx) {
  if (!ctx.skip_breaks) return;
  const std::string& text = ctx.text;
  while (ctx.emitted < text.size() && (text[ctx.emitted] == '\n' || text[ctx.emitted] == '\r')) {
    ++ctx.emitted;
  }
  // "</think>" and the line breaks after it usually come as separate tokens.
  if (ctx.emitted < text.size()) ctx.skip_breaks = false;
}

void init_from_request(Ctx& ctx, const GenerateRequest& request, const json::Value* tools) {
  ctx.think_primed = request.policy.think_primed;
  ctx.no_think = request.policy.no_think;
  ctx.max_tokens = request.max_tokens;
  ctx.tool_choice = request.policy.tool_choice;
  ctx.tool_name = request.policy.tool_name;
  ctx.structured_output = request.has_response_format;
  ctx.include_usage = request.include_usage;
  ctx.logprobs = request.logprobs;
  ctx.reasoning.primed = request.policy.think_primed;
  ctx.stats.telemetry.tier = "none";
  ctx.tools = tools;
}

bool client_alive(Ctx& ctx) {
  if (ctx.client_gone) return false;
  if (!ctx.sink.is_writable) return true;
  if (!ctx.sink.is_writable()) {
    ctx.client_gone = true;
    return false;
  }
  return true;
}

void advance_think(Ctx& ctx) {
  const std::string& text = ctx.text;
  // Once a tool-call tag was seen the tool phase owns `emitted`; the think phase only ends.
  size_t close = text.find(CLOSE);
  if (close != npos) {
    ctx.past_think = true;
    if (ctx.in_tool) return;
    ctx.emitted = close + CLOSE.size();
    ctx.skip_breaks = true;
    skip_line_breaks(ctx);
    return;
  }
  if (ctx.think_primed || text.size() <= 6) return;
  if (text.find(OPEN) != npos) return;
  // A think block must open within the first 12 bytes; past them the text is all answer.
  if (text.size() > 12) ctx.past_think = true;
}

void emit_reasoning(Ctx& ctx) {
  const std::string& text = ctx.text;
  size_t start = 0;
  if (!ctx.think_primed) {
    if (text.size() < OPEN.size()) return;
    size_t open = text.find(OPEN);
    if (open == npos) return;
    start = open + OPEN.size();
  }
  ctx.reasoning_emitted = std::max<uint64_t>(ctx.reasoning_emitted, start);
  // Held back by the closing tag's length, so a tag in arrival is never sent as reasoning.
  uint64_t limit = text.size() > CLOSE.size() ? text.size() - CLOSE.size() : ctx.reasoning_emitted;
  // A closing tag not found before would end past the old limit, so the search resumes there.
  size_t close = text.find(CLOSE, ctx.reasoning_emitted);
  // While the sink is full the reasoning waits, except for its last part: once the block has
  // closed no later call would send it.
  if (close == npos && !has_room(ctx)) return;
  uint64_t end = close != npos ? close : limit;
  uint64_t cut = utf8_prefix_boundary(text, end);
  if (cut <= ctx.reasoning_emitted) return;
  std::string logprobs = take_ready_logprobs(ctx, cut);
  std::string_view part(text.data() + ctx.reasoning_emitted, cut - ctx.reasoning_emitted);
  if (!write_event(ctx, sse_reasoning_chunk(ctx.head, part, logprobs, !ctx.role_sent))) {
    ctx.client_gone = true;
  }
  ctx.reasoning_emitted = cut;
}

void check_tool_start(Ctx& ctx) {
  const std::string& text = ctx.text;
  if (text.size() < ctx.emitted + kToolTag.size()) return;
  // Inside an open think block the tag is reasoning text: cutting there would send the
  // reasoning, "<think>" included, once more as content.
  if (!ctx.past_think && (ctx.think_primed || text.find(OPEN) != npos)) return;
  size_t at = text.find(kToolTag, ctx.emitted);
  if (at == npos) return;
  if (at > ctx.emitted) {
    write_content(ctx, std::string_view(text.data() + ctx.emitted, at - ctx.emitted), "");
  }
  ctx.in_tool = true;
  ctx.emitted = at;
}

void emit_safe(Ctx& ctx) {
  if (!has_room(ctx)) return;
  const std::string& text = ctx.text;
  uint64_t hold = std::max<uint64_t>(longest_stop(ctx.stop), kToolTag.size());
  uint64_t candidate = text.size() > hold ? text.size() - hold : ctx.emitted;
  uint64_t cut = utf8_prefix_boundary(text, candidate);
  if (cut <= ctx.emitted) return;
  std::string logprobs = take_ready_logprobs(ctx, cut);
  write_content(ctx, std::string_view(text.data() + ctx.emitted, cut - ctx.emitted), logprobs);
  ctx.emitted = cut;
}

size_t find_stop(std::string_view text, size_t fresh, const std::vector<std::string>& stops) {
  size_t best = npos;
  for (const std::string& stop : stops) {
    if (stop.empty()) {
      best = std::min(best, text.size());
      continue;
    }
    if (text.size() < stop.size()) continue;
    // Occurrences that lie wholly inside the old text were looked for with earlier pieces.
    size_t from = fresh + 1 > stop.size() ? fresh + 1 - stop.size() : 0;
    best = std::min(best, text.find(stop, from));
  }
  return best;
}

size_t longest_stop(const std::vector<std::string>& stops) {
  size_t longest = 0;
  for (const std::string& stop : stops) longest = std::max(longest, stop.size());
  return longest;
}

std::string take_ready_logprobs(Ctx& ctx, uint64_t pos) {
  if (!ctx.logprobs || ctx.pending_logprobs.empty()) return {};
  size_t ready = 0;
  while (ready < ctx.pending_logprobs.size() && ctx.pending_logprobs[ready].length <= pos) {
    ++ready;
  }
  if (ready == 0) return {};
  std::vector<TokenLogprobInfo> entries;
  entries.reserve(ready);
  for (size_t i = 0; i < ready; ++i) entries.push_back(std::move(ctx.pending_logprobs[i].info));
  ctx.pending_logprobs.erase(ctx.pending_logprobs.begin(),
                             ctx.pending_logprobs.begin() + static_cast<ptrdiff_t>(ready));
  return logprobs_content_json(entries);
}

RowDecoder::OnText make_on_text(Ctx& ctx) {
  return [&ctx](const std::string& piece) {
    if (!client_alive(ctx)) return false;
    size_t fresh = ctx.text.size();
    ctx.text += piece;
    ctx.pieces += 1;
    ctx.reasoning.feed(ctx.text);
    // A stop string may arrive inside one piece or across several: the text ends where it
    // first begins, and nothing from there on is ever sent.
    size_t stop_at = find_stop(ctx.text, fresh, ctx.stop);
    if (stop_at != npos) {
      ctx.text.resize(stop_at);
      ctx.stop_hit = true;
      return false;
    }
    if (!ctx.past_think) {
      if (!ctx.no_think) emit_reasoning(ctx);
      advance_think(ctx);
    } else if (!ctx.in_tool) {
      skip_line_breaks(ctx);
    }
    check_tool_start(ctx);
    if (!ctx.in_tool && ctx.past_think) emit_safe(ctx);
    return !ctx.client_gone;
  };
}

RowDecoder::OnLogprob make_on_lp(Ctx& ctx, const Tokenizer& tokenizer) {
  if (!ctx.logprobs) return {};
  return [&ctx, &tokenizer](const std::string& piece, const LogprobResult& result) {
    if (ctx.in_tool) return;
    PendingLogprob entry;
    entry.length = ctx.text.size();
    entry.info.token = piece;
    entry.info.logprob = result.logprob;
    for (const auto& [id, logprob] : result.top) {
      entry.info.top_logprobs.emplace_back(tokenizer.decode({id}), logprob);
    }
    ctx.pending_logprobs.push_back(std::move(entry));
  };
}

// The generator's count when it keeps one: its last piece may hold no token.
int32_t generated_tokens(const Ctx& ctx) {
  return ctx.stats.completion_tokens >= 0 ? ctx.stats.completion_tokens : ctx.pieces;
}

Usage build_usage(const Ctx& ctx) {
  Usage usage;
  usage.prompt_tokens = static_cast<int32_t>(ctx.stats.prompt_tokens);
  usage.completion_tokens = generated_tokens(ctx);
  usage.reasoning_tokens = ctx.reasoning.reasoning_tokens;
  usage.cached_tokens = ctx.stats.restored_tokens;
  usage.cache = ctx.stats.telemetry;
  return usage;
}

void flush_sse_chunks(Ctx& ctx, std::string& tail, const ToolChoiceResult& result) {
  if (result.calls.empty()) {
    if (!ctx.structured_output) tail = strip_tool_call_blocks(std::move(tail));
    // An owed call that the limit cut inside its opener is no text for the reply either.
    if (tool_gate_forces_call(ctx.tool_choice, ctx.tool_name) && is_opener_prefix(tail)) {
      tail.clear();
    }
    // Entries of the tokens that formed a cut-off stop string lie beyond the text.
    std::string logprobs = take_ready_logprobs(ctx, ctx.text.size());
    if (!tail.empty())
      write_event(ctx, sse_content_chunk(ctx.head, tail, logprobs, !ctx.role_sent));
    bool length = !ctx.stop_hit && ctx.max_tokens > 0 && generated_tokens(ctx) >= ctx.max_tokens;
    // A reply that owed a tool call and holds none did not finish, whatever ended the row.
    length = length || tool_gate_forces_call(ctx.tool_choice, ctx.tool_name);
    // JSON output is finished exactly when its value is whole: one that never came to a whole
    // value was cut short, whatever ended the row, and one that closed on the last token the
    // limit allowed was not.
    if (ctx.structured_output) {
      const std::string answer =
          ctx.no_think ? strip_no_think_opener(ctx.text) : strip_thinking(ctx.text);
      length = !json_prefix(answer).complete;
    }
    write_event(ctx, sse_finish_chunk(ctx.head, length ? "length" : "stop", !ctx.role_sent));
    return;
  }
  write_event(ctx, sse_tool_calls_chunk(ctx.head, result.calls, !ctx.role_sent));
  write_event(ctx, sse_finish_chunk(ctx.head, "tool_calls", !ctx.role_sent));
}

void flush_end(Ctx& ctx) {
  CacheTelemetryHub::instance().turn(ctx.stats.telemetry);
  if (ctx.client_gone) {
    if (ctx.sink.done) ctx.sink.done();
    return;
  }
  // A stop string cut the text back, possibly to before line breaks already skipped.
  ctx.emitted = std::min<uint64_t>(ctx.emitted, ctx.text.size());
  std::string tail = ctx.text.substr(ctx.emitted);
  tail = ctx.no_think ? strip_no_think_opener(tail) : strip_thinking(tail);
  ToolChoiceResult result;
  if (!ctx.structured_output) {
    const json::Value& tools = ctx.tools ? *ctx.tools : json::kNull;
    ToolCallContext tool_ctx = ToolCallContext::for_request(tools, ctx.tool_choice, ctx.tool_name);
    result =
        enforce_tool_choice(extract_tool_calls(tail, tool_ctx), ctx.tool_choice, ctx.tool_name);
  }
  flush_sse_chunks(ctx, tail, result);
  if (ctx.include_usage) write_event(ctx, sse_usage_chunk(ctx.head, build_usage(ctx)));
  write_event(ctx, sse_terminator());
  if (ctx.sink.done) ctx.sink.done();
}

}  // namespace quon::stream
