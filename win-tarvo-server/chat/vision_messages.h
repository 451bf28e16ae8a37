// Images inside chat messages: whether a conversation carries non-text content, and the vision
// expansion that decodes every image part and replaces it, in a copy of the messages, by the
// model's placeholder text (start marker, one pad marker per vision token, end marker).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/media/processed_image.h"
#include "win-tarvo-server/media/vision_registry.h"

namespace quon {

// A fault of the request's own content in one part: `param` names the part
// ("messages[1].content[0]") and what() is "<param>: <reason>", the reason in the words of the
// one who sent it.
class VisionPartError : public std::runtime_error {
 public:
  VisionPartError(const std::string& param, const std::string& reason)
      : std::runtime_error(param + ": " + reason), param_(param) {}
  const std::string& param() const { return param_; }

 private:
  std::string param_;
};

// The first "image_url" or "video_url" part the model cannot take, refused: images when
// `takes_images` is false, videos always (no encoder path of the server reads them).
void refuse_unserved_media(const json::Value& messages, bool takes_images);

// True when some message has an array content with an element that is not a "text" part
// (an image, a video, an unknown type, an element without a type or not an object). String
// contents never count.
bool has_media_content(const json::Value& messages);

// Without any array content: `out` becomes null and the result is none. Otherwise `out`
// becomes the expanded copy of the messages, and the result holds the decoded images with
// their pad counts when there was at least one image. A part that is no image the server can
// read raises VisionPartError (an image_url that is not an object with a data: URL, bytes that
// are no PNG, JPEG, GIF or WebP image, a damaged image, one larger than the server decodes or
// that the model's position table cannot hold) and leaves `out` as it was.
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
// placeholder between the texts. `where` names the content ("messages[1].content") in errors.
std::string expand_prompt_for_image(const json::Value& content, const VisionSpec& spec,
                                    std::vector<ProcessedImage>& images,
                                    std::vector<int32_t>& token_counts,
                                    const std::string& where = "content");

}  // namespace quon
