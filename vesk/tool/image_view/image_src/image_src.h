// The pieces that turn an image file into image data: the image-name test (shared by the
// image_view tool and the image sub-agent's routing), media types, Base64 and image sources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vesk/provider/wire.h"

namespace vesk::tool::image_view {

// The path, lowered to Unicode lower case, ends in "." and one of png, jpg, jpeg, gif, webp,
// svg, bmp, tiff, tif, ico, heic, heif.
bool is_image_path(std::string_view path);

// By the extension, ASCII case ignored; "image/png" for anything unknown.
std::string_view mime_from_path(const std::filesystem::path& path);

// RFC 4648, standard alphabet, "=" padding, no line breaks.
std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
  return base64_encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The whole file as a "base64" image source; nothing when it cannot be read.
std::optional<provider::ImageSource> image_source_from_path(const std::filesystem::path& path);

}  // namespace vesk::tool::image_view
