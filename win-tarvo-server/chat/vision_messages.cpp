// The vision expansion of chat messages.
#include "win-tarvo-server/chat/vision_messages.h"

#include "win-tarvo-server/media/image_process.h"
#include "win-tarvo-server/media/vision_content.h"
#include "win-tarvo-server/media/vision_geometry.h"

namespace quon {

bool has_media_content(const json::Value& messages) {
  if (!messages.is_array()) return false;
  for (const json::Value& m : messages.arr) {
    const json::Value& content = m["content"];
    if (!content.is_array()) continue;
    for (const json::Value& part : content.arr) {
      const json::Value& type = part["type"];
      if (!type.is_string() || type.str != "text") return true;
    }
  }
  return false;
}

std::string expand_prompt_for_image(const json::Value& content, const VisionSpec& spec,
                                    std::vector<ProcessedImage>& images,
                                    std::vector<int32_t>& token_counts) {
  const VisionContent parts = parse_content(content);
  if (parts.image_count() == 0) return parts.text();
  std::vector<int32_t> counts;
  for (const std::string& url : parts.image_urls()) {
    ProcessedImage image = process_image(url, spec);
    const int32_t n = vision_token_count(spec, image.width, image.height);
    images.push_back(std::move(image));
    token_counts.push_back(n);
    counts.push_back(n);
  }
  return expand_vision_prompt(spec, parts, counts);
}

json::Value deep_copy_and_expand(const json::Value& messages, const VisionSpec& spec,
                                 std::vector<ProcessedImage>& images,
                                 std::vector<int32_t>& token_counts) {
  json::Value out;
  out.type = json::Type::Array;
  for (const json::Value& m : messages.arr) {
    json::Value copy;
    copy.type = json::Type::Object;
    json::Value role;
    role.type = json::Type::String;
    if (m["role"].is_string()) role.str = m["role"].str;
    copy.obj["role"] = std::move(role);
    for (const auto& [key, value] : m.obj) {
      if (key == "role") continue;
      if (key == "content" && value.is_array()) {
        json::Value text;
        text.type = json::Type::String;
        text.str = expand_prompt_for_image(value, spec, images, token_counts);
        copy.obj["content"] = std::move(text);
      } else {
        copy.obj[key] = value;
      }
    }
    out.arr.push_back(std::move(copy));
  }
  return out;
}

std::optional<VisionForwardData> process_vision_messages(const json::Value& messages,
                                                         const VisionSpec& spec,
                                                         json::Value& out) {
  bool any_array = false;
  for (const json::Value& m : messages.arr) {
    if (m["content"].is_array()) {
      any_array = true;
      break;
    }
  }
  if (!any_array) {
    out = json::Value();
    return std::nullopt;
  }
  VisionForwardData data;
  json::Value copy = deep_copy_and_expand(messages, spec, data.images, data.token_counts);
  out = std::move(copy);
  if (data.images.empty()) return std::nullopt;
  return data;
}

}  // namespace quon
