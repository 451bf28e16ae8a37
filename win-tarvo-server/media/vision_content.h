// The parts of one chat message's content (text, image and video parts in the OpenAI form) and
// the prompt text that stands for the message in a vision model's prompt.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/media/vision_registry.h"

namespace quon {

enum class ContentKind : uint32_t { text = 0, image = 1, video = 2 };

struct ContentPart {
  ContentKind kind = ContentKind::text;
  std::string text;  // text parts only
  std::string url;   // image and video parts only
};

struct VisionContent {
  std::vector<ContentPart> parts;

  std::string text() const;  // the text parts joined with nothing between them
  uint64_t image_count() const;
  uint64_t video_count() const;
  uint64_t visual_count() const;
  std::vector<std::string> image_urls() const;
  std::vector<std::string> video_urls() const;
};

// A string gives one text part; an array one part per element of type "text", "image_url" or
// "video_url" (other elements are skipped); any other value no parts. Never fails: members that
// are missing or not strings read as empty.
VisionContent parse_content(const json::Value& content);

// The parts in order: text as it is, each visual as the start text, the pad text repeated by
// its count (the i-th visual takes counts[i]) and the end text. Throws std::runtime_error when
// there are fewer counts than visuals.
std::string expand_vision_prompt(const VisionSpec& spec, const VisionContent& content,
                                 const std::vector<int32_t>& counts);

// Every index at which `id` occurs in `ids`.
std::vector<int32_t> image_token_positions(const std::vector<int32_t>& ids, int32_t id);

}  // namespace quon
