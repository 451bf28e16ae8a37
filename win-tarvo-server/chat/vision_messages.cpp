// The vision expansion of chat messages.
#include "win-tarvo-server/chat/vision_messages.h"

#include <cctype>
#include <string_view>

#include "win-tarvo-server/media/image_process.h"
#include "win-tarvo-server/media/vision_content.h"
#include "win-tarvo-server/media/vision_geometry.h"

namespace quon {
namespace {

// Names nest by repeated use: part_name("messages[1].content", 0) gives "messages[1].content[0]",
// the form VisionPartError carries as its param.
std::string part_name(const std::string& where, size_t index) {
  return where + "[" + std::to_string(index) + "]";
}

// Folds the case of s alone, so the prefix has to be passed in lower case: "DATA:image/png"
// matches "data:", while a prefix of "DATA:" would match nothing.
bool starts_with_nocase(const std::string& s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// What a decoder's or the geometry's message means to the one who sent the image.
std::string user_reason(const std::string& message) {
  // The tests look at endings, so whatever context the thrower puts in front does not matter. The
  // wording here has to stay in step with the messages thrown by the media code: one that matches
  // no ending goes to the sender word for word.
  if (message.ends_with("unsupported or corrupt image data")) {
    return "not a PNG, JPEG, GIF or WebP image";
  }
  if (message.ends_with("pixel conversion failed") || message.ends_with("no such frame") ||
      message.ends_with("scale failed") || message.ends_with("cannot wrap image bytes")) {
    return "the image data is damaged or truncated";
  }
  if (message.ends_with("no comma in data URI") || message.ends_with("base64 decode empty")) {
    return "the data: URL holds no base64 image data";
  }
  return message;
}

// Refuses, before decoding, an image part whose URL the server does not read.
void check_image_part(const json::Value& element, const std::string& param) {
  const json::Value& image_url = element["image_url"];
  if (!image_url.is_object()) {
    throw VisionPartError(param, "image_url must be an object with a \"url\" member");
  }
  const json::Value& url = image_url["url"];
  if (!url.is_string() || url.str.empty()) {
    throw VisionPartError(param, "the image URL is empty; only data: URLs are accepted");
  }
  if (!starts_with_nocase(url.str, "data:")) {
    throw VisionPartError(param, "only data: URLs are accepted");
  }
  // The decoder skips characters outside the standard alphabet, so URL-safe base64 would reach
  // it as other bytes and be reported as a damaged image.
  const size_t comma = url.str.find(',');
  // The search starts at the comma because a "-" in the media type, as in "image/x-png", is
  // legitimate. A URL without a comma passes here and is refused later by the decoder, whose
  // message user_reason turns into "holds no base64 image data".
  if (comma != std::string::npos && url.str.find_first_of("-_", comma) != std::string::npos) {
    throw VisionPartError(param,
                          "the data: URL's base64 is not valid (\"-\" and \"_\" are URL-safe "
                          "base64, not standard base64)");
  }
}

}  // namespace

// Walks messages and their parts in order and throws at the first offender, so the error names the
// earliest one. String contents and parts without a string type are passed over, and no URL is
// looked at.
void refuse_unserved_media(const json::Value& messages, bool takes_images) {
  if (!messages.is_array()) return;
  for (size_t i = 0; i < messages.arr.size(); ++i) {
    const json::Value& content = messages.arr[i]["content"];
    if (!content.is_array()) continue;
    for (size_t j = 0; j < content.arr.size(); ++j) {
      const json::Value& type = content.arr[j]["type"];
      if (!type.is_string()) continue;
      const std::string where = part_name("messages[" + std::to_string(i) + "].content", j);
      if (type.str == "video_url") {
        throw VisionPartError(where, takes_images ? "the model takes no video"
                                                  : "the model takes no images or video");
      }
      if (type.str == "image_url" && !takes_images) {
        throw VisionPartError(where, "the model takes no images or video");
      }
    }
  }
}

bool has_media_content(const json::Value& messages) {
  if (!messages.is_array()) return false;
  for (const json::Value& m : messages.arr) {
    const json::Value& content = m["content"];
    if (!content.is_array()) continue;
    for (const json::Value& part : content.arr) {
      const json::Value& type = part["type"];
      // The order of the two tests matters: an element with no string type already counts as
      // media, and its str is not consulted.
      if (!type.is_string() || type.str != "text") return true;
    }
  }
  return false;
}

std::string expand_prompt_for_image(const json::Value& content, const VisionSpec& spec,
                                    std::vector<ProcessedImage>& images,
                                    std::vector<int32_t>& token_counts, const std::string& where) {
  const VisionContent parts = parse_content(content);
  if (parts.image_count() == 0) return parts.text();
  // The elements of the image parts, in the order parse_content lists them.
  std::vector<size_t> elements;
  // Keeps the position each image had in the request, which the list of URLs no longer shows. For
  // a text followed by an image, elements is {1}, so a fault of image 0 is reported as content[1].
  for (size_t j = 0; j < content.arr.size(); ++j) {
    const json::Value& type = content.arr[j]["type"];
    if (type.is_string() && type.str == "image_url") elements.push_back(j);
  }
  std::vector<int32_t> counts;
  const std::vector<std::string> urls = parts.image_urls();
  // urls[k] and elements[k] must describe the same part. That holds as long as parse_content lists
  // one URL for each part whose type is the string "image_url", malformed ones included; the loop
  // above has to select by the same rule.
  for (size_t k = 0; k < urls.size(); ++k) {
    const std::string param = part_name(where, elements[k]);
    // Stays outside the try block: VisionPartError is itself a runtime_error, and the handler
    // below would wrap it again and put the part's name in the message twice.
    check_image_part(content.arr[elements[k]], param);
    ProcessedImage image;
    int32_t n = 0;
    try {
      image = process_image(urls[k], spec);
      // The count is taken from the image's own size, not from resized_width and resized_height.
      n = vision_token_count(spec, image.width, image.height);
    } catch (const std::runtime_error& e) {
      // Every failure here comes from the bytes the request sent.
      throw VisionPartError(param, user_reason(e.what()));
    }
    // Appended after both calls have succeeded, so images and token_counts keep equal lengths.
    // Images of earlier parts stay in the caller's vectors when a later part throws.
    images.push_back(std::move(image));
    token_counts.push_back(n);
    // token_counts runs on over all messages, while counts covers this content alone, which is
    // what the expansion of its own parts needs.
    counts.push_back(n);
  }
  return expand_vision_prompt(spec, parts, counts);
}

json::Value deep_copy_and_expand(const json::Value& messages, const VisionSpec& spec,
                                 std::vector<ProcessedImage>& images,
                                 std::vector<int32_t>& token_counts) {
  json::Value out;
  out.type = json::Type::Array;
  for (size_t i = 0; i < messages.arr.size(); ++i) {
    const json::Value& m = messages.arr[i];
    json::Value copy;
    copy.type = json::Type::Object;
    json::Value role;
    role.type = json::Type::String;
    // A role that is absent or not a string becomes "", so the copy has a string role in every
    // message.
    if (m["role"].is_string()) role.str = m["role"].str;
    copy.obj["role"] = std::move(role);
    for (const auto& [key, value] : m.obj) {
      // The role is already set above; copying it here would bring a non-string value back.
      if (key == "role") continue;
      if (key == "content" && value.is_array()) {
        json::Value text;
        text.type = json::Type::String;
        text.str = expand_prompt_for_image(value, spec, images, token_counts,
                                           "messages[" + std::to_string(i) + "].content");
        copy.obj["content"] = std::move(text);
      } else {
        // A string or null content lands here and is kept as it is; a message without content gets
        // none.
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
  // When messages is no array there is nothing to walk, and the result is the same as for plain
  // string contents.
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
  // Expands into a local value and assigns it afterwards, so an exception from any part leaves out
  // as the caller had it.
  json::Value copy = deep_copy_and_expand(messages, spec, data.images, data.token_counts);
  out = std::move(copy);
  // Here out already holds the rewritten messages. An empty result therefore does not mean that
  // nothing changed: arrays of text alone were joined into strings, and the caller tells the two
  // cases apart by whether out is null.
  if (data.images.empty()) return std::nullopt;
  return data;
}

}  // namespace quon
