// Anthropic Messages streams for tests that script a model: the server-sent event frames a
// real stream is made of, and the two common whole answers (a text, one tool call).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testkit::anthropic_sse {

std::string frame(const char* event, const nlohmann::json& data);

std::string message_start(int input_tokens = 5, const std::string& model = "claude-test");
std::string message_end(const char* stop_reason, int output_tokens = 3);

// A text block of the given deltas; a tool-use block whose input arrives as one JSON delta.
std::string text_block(int index, const std::vector<std::string>& deltas);
std::string tool_block(int index, const std::string& id, const std::string& name,
                       const nlohmann::json& input);

// Whole messages: a text answer ("end_turn"), or one tool call ("tool_use").
std::string text_round(const std::string& text, const std::string& model = "claude-test");
std::string tool_round(const std::string& id, const std::string& name, const nlohmann::json& input,
                       const std::string& model = "claude-test");

}  // namespace testkit::anthropic_sse
