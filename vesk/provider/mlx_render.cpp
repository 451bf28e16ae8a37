// Rendering of messages and tools for chat-completions servers.
#include "vesk/provider/mlx_render.h"

#include <fmt/format.h>

#include <cstdlib>
#include <vector>

#include "vesk/provider/text_util.h"
#include "vesk/util/env_lock.h"

namespace vesk::provider::mlx_render {

using json = nlohmann::json;

bool resolve_vision_decision(bool model_accepts_images) {
  const auto v = vesk::util::env::get("VESK_VISION_INPUT");
  if (v == "On") return true;
  if (v == "Off") return false;
  return model_accepts_images;
}

json tool_json(const ToolDef& tool) {
  return {{"type", "function"},
          {"function",
           {{"name", tool.name},
            {"description", tool.description},
            {"parameters", tool.input_schema}}}};
}

json tools_json(std::span<const ToolDef> tools) {
  json out = json::array();
  for (const auto& t : tools) out.push_back(tool_json(t));
  return out;
}

namespace {

json dump_text(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

json image_part(const std::string& url) {
  return {{"type", "image_url"}, {"image_url", {{"url", url}, {"detail", "high"}}}};
}

}  // namespace

json render_messages(std::string_view system, std::span<const ApiMessage> messages,
                     bool inline_images) {
  json out = json::array();
  std::string_view trimmed = trim_ws(system);
  if (!trimmed.empty()) out.push_back({{"role", "system"}, {"content", trimmed}});
  for (const auto& m : messages) {
    std::string text;
    bool first = true;
    bool has_image = false, has_tool_use = false, has_tool_result = false;
    for (const auto& b : m.content) {
      if (const auto* t = b.get_if<ContentBlock::Text>()) {
        if (!first) text += '\n';
        text += t->text;
        first = false;
      }
      has_image |= b.is<ContentBlock::Image>();
      has_tool_use |= b.is<ContentBlock::ToolUse>();
      has_tool_result |= b.is<ContentBlock::ToolResult>();
    }
    if (inline_images && has_image) {
      json parts = json::array();
      if (!text.empty()) parts.push_back({{"type", "text"}, {"text", text}});
      for (const auto& b : m.content) {
        if (const auto* img = b.get_if<ContentBlock::Image>()) {
          parts.push_back(image_part(
              fmt::format("data:{};base64,{}", img->source.media_type, img->source.data)));
        }
      }
      out.push_back({{"role", "user"}, {"content", std::move(parts)}});
    } else if (has_tool_use) {
      json calls = json::array();
      for (const auto& b : m.content) {
        if (const auto* u = b.get_if<ContentBlock::ToolUse>()) {
          calls.push_back({{"id", u->id},
                           {"type", "function"},
                           {"function", {{"name", u->name}, {"arguments", dump_text(u->input)}}}});
        }
      }
      out.push_back({{"role", "assistant"}, {"content", text}, {"tool_calls", std::move(calls)}});
    } else if (has_tool_result) {
      // Images that tools return travel as user messages after all the tool messages: the
      // answers to one round's calls must come right after the assistant message.
      std::vector<json> image_messages;
      for (const auto& b : m.content) {
        const auto* r = b.get_if<ContentBlock::ToolResult>();
        if (r == nullptr) continue;
        std::string content = r->content;
        json parsed = json::parse(content, nullptr, false);
        if (parsed.is_object()) {
          auto it = parsed.find("image_url");
          if (it != parsed.end() && it->is_string() &&
              it->get_ref<const std::string&>().starts_with("data:")) {
            std::string url = it->get<std::string>();
            parsed.erase(it);
            content = dump_text(parsed);
            image_messages.push_back(
                {{"role", "user"},
                 {"content",
                  json::array({{{"type", "text"}, {"text", "Image returned by the tool."}},
                               image_part(url)})}});
          }
        }
        out.push_back(
            {{"role", "tool"},
             {"tool_call_id", r->tool_use_id},
             {"content", fmt::format("[status={}]\n{}",
                                     r->is_error.value_or(false) ? "error" : "ok", content)}});
      }
      for (auto& im : image_messages) out.push_back(std::move(im));
    } else if (!text.empty()) {
      out.push_back({{"role", m.role == "developer" ? "system" : m.role}, {"content", text}});
    }
  }
  return out;
}

}  // namespace vesk::provider::mlx_render
