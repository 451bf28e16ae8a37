// The chat-completions dialect of the conversation, shared by the OpenAI-compatible client
// and the local inference server's client.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "vesk/provider/wire.h"

namespace vesk::provider::mlx_render {

// Whether images go inline: VESK_VISION_INPUT "On" or "Off" decides, else the catalogue flag.
bool resolve_vision_decision(bool model_accepts_images);

// The chat messages: a system message when the trimmed prompt is not empty, then each
// conversation message in the dialect's form.
nlohmann::json render_messages(std::string_view system, std::span<const ApiMessage> messages,
                               bool inline_images);

// A tool in the function-tool form.
nlohmann::json tool_json(const ToolDef& tool);
nlohmann::json tools_json(std::span<const ToolDef> tools);

}  // namespace vesk::provider::mlx_render
