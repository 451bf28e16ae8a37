// Images inside chat messages: whether a conversation carries non-text content, and the vision
// expansion that decodes every image part and replaces it, in a copy of the messages, by the
// model's placeholder text (start marker, one pad marker per vision token, end marker).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/media/processed_image.h"
#include "win-tarvo-server/media/vision_registry.h"

namespace quon {

// True when some message has an array content with an element that is not a "text" part
// (an image, a video, an unknown type, an element without a type or not an object). String
// contents never count.
bool has_media_content(const json::Value& messages);

// Without any array content: `out` becomes null and the result is none. Otherwise `out`
// becomes the expanded copy of the messages, and the result holds the decoded images with
// their pad counts when there was at least one image. Decoding failures raise with their
// message and leave `out` as it was.
std::optional<VisionForwardData> process_vision_messages(const json::Value& messages,
                                                         const VisionSpec& spec,
                                                         json::Value& out);

// The copy: every message as an object with its "role" (empty when absent), array contents
// replaced by their expanded text, every other member copied unchanged.
json::Value deep_copy_and_expand(const json::Value& messages, const VisionSpec& spec,
                                 std::vector<ProcessedImage>& images,
                                 std::vector<int32_t>& token_counts);

// One array content to its text: the text parts joined when it holds no image; otherwise each
// image is decoded (appended to `images`, its count to `token_counts`) and written as its
// placeholder between the texts.
std::string expand_prompt_for_image(const json::Value& content, const VisionSpec& spec,
                                    std::vector<ProcessedImage>& images,
                                    std::vector<int32_t>& token_counts);

}  // namespace quon
