// The text pipeline of one streamed chat completion: the growing decoded text is split into
// reasoning deltas, content deltas held back until no stop string, partial character or partial
// tool-call tag can hide in them, and at the end the last content or the tool calls, the finish
// event, the optional usage event and "[DONE]".
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "win-tarvo-server/api/reply_objects.h"
#include "win-tarvo-server/api/tool_calls.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/sample/generate_request.h"
#include "win-tarvo-server/sample/row_decoder.h"
#include "win-tarvo-server/tokenizer/tokenizer.h"

namespace quon::stream {

inline const std::string OPEN = "<think>";
inline const std::string CLOSE = "</think>";

struct PendingLogprob {
  uint64_t length = 0;  // length of text right after the entry's token was appended
  TokenLogprobInfo info;
};

struct Ctx {
  Ctx(const std::vector<std::string>& stop, httplib::DataSink& sink) : stop(stop), sink(sink) {}

  std::string text;
  uint64_t emitted = 0;
  uint64_t reasoning_emitted = 0;
  bool past_think = false;
  bool think_primed = false;
  bool no_think = false;
  bool in_tool = false;
  bool client_gone = false;
  int32_t pieces = 0;
  int32_t max_tokens = 0;
  bool stop_hit = false;
  std::string tool_choice = "auto";
  std::string tool_name;
  bool structured_output = false;
  bool include_usage = false;
  bool logprobs = false;
  std::vector<PendingLogprob> pending_logprobs;
  GenerateStats stats;
  ReasoningCount reasoning;
  const std::vector<std::string>& stop;
  httplib::DataSink& sink;

  // The request's declared tools for extraction; null when it declared none.
  const json::Value* tools = nullptr;
  ChunkHead head;
  bool role_sent = false;  // the first event of a stream names the role
  // The think block closed and no answer byte has come yet: line breaks that arrive in later
  // pieces still belong to the gap before the answer.
  bool skip_breaks = false;
  // Whether the sink takes more now; while it does not, content and reasoning wait in `text`
  // and go out together once it does. Empty: always.
  std::function<bool()> room;
};

// Copies the request's switches into a fresh context.
void init_from_request(Ctx& ctx, const GenerateRequest& request, const json::Value* tools);

bool client_alive(Ctx& ctx);
void emit_safe(Ctx& ctx);
void emit_reasoning(Ctx& ctx);
void advance_think(Ctx& ctx);
// Moves `emitted` over the line breaks between "</think>" and the answer.
void skip_line_breaks(Ctx& ctx);
void check_tool_start(Ctx& ctx);

// Where the earliest occurrence of a stop string begins in `text`, looking only at occurrences
// that end at or beyond `fresh` (the length before the newest piece); npos for none. An empty
// stop string matches at the end of the text.
size_t find_stop(std::string_view text, size_t fresh, const std::vector<std::string>& stops);
size_t longest_stop(const std::vector<std::string>& stops);

std::string take_ready_logprobs(Ctx& ctx, uint64_t pos);
RowDecoder::OnText make_on_text(Ctx& ctx);
RowDecoder::OnLogprob make_on_lp(Ctx& ctx, const Tokenizer& tokenizer);
Usage build_usage(const Ctx& ctx);
void flush_end(Ctx& ctx);
void flush_sse_chunks(Ctx& ctx, std::string& tail, const ToolChoiceResult& result);

}  // namespace quon::stream
