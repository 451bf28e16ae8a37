/*
 * Builds scripted model streams by joining strings; nothing is sent and no state is kept between
 * calls. Every event is made by frame, which pairs an event name with one JSON payload. A whole
 * message is message_start, then its content blocks, then message_end, and the two round functions
 * join them in that order with a single block at index 0. A caller who joins the pieces by hand
 * has to keep that order and number the blocks itself.
 */
#include "testkit/anthropic_sse.h"

namespace testkit::anthropic_sse {

using nlohmann::json;

// dump() without an indent gives one line and escapes newlines inside strings, so the payload fits
// a single data line and the blank line ends the event. It throws on invalid UTF-8, so a delta
// must not cut a character in half.
std::string frame(const char* event, const json& data) {
  return std::string("event: ") + event + "\ndata: " + data.dump() + "\n\n";
}

std::string message_start(int input_tokens, const std::string& model) {
  return frame("message_start",
               {{"type", "message_start"},
                {"message",
                 {{"id", "msg"},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"content", json::array()},
                  {"model", model},
                  {"usage", {{"input_tokens", input_tokens}, {"output_tokens", 1}}}}}});
}

std::string message_end(const char* stop_reason, int output_tokens) {
  return frame("message_delta", {{"type", "message_delta"},
                                 {"delta", {{"stop_reason", stop_reason}}},
                                 {"usage", {{"output_tokens", output_tokens}}}}) +
         frame("message_stop", {{"type", "message_stop"}});
}

// Two deltas give four events; an empty list gives just the start and the stop.
std::string text_block(int index, const std::vector<std::string>& deltas) {
  std::string s =
      frame("content_block_start", {{"type", "content_block_start"},
                                    {"index", index},
                                    {"content_block", {{"type", "text"}, {"text", ""}}}});
  for (const std::string& d : deltas) {
    s += frame("content_block_delta", {{"type", "content_block_delta"},
                                       {"index", index},
                                       {"delta", {{"type", "text_delta"}, {"text", d}}}});
  }
  return s + frame("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
}

// The input is dumped twice, here and again inside frame, so {"a":1} travels as the string
// "{\"a\":1}".
std::string tool_block(int index, const std::string& id, const std::string& name,
                       const json& input) {
  return frame("content_block_start",
               {{"type", "content_block_start"},
                {"index", index},
                {"content_block",
                 {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", json::object()}}}}) +
         frame("content_block_delta",
               {{"type", "content_block_delta"},
                {"index", index},
                {"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}}) +
         frame("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
}

std::string text_round(const std::string& text, const std::string& model) {
  return message_start(5, model) + text_block(0, {text}) + message_end("end_turn");
}

std::string tool_round(const std::string& id, const std::string& name, const json& input,
                       const std::string& model) {
  return message_start(5, model) + tool_block(0, id, name, input) + message_end("tool_use");
}

}  // namespace testkit::anthropic_sse
