// Image names, media types and Base64.
#include "vesk/tool/image_view/image_src/image_src.h"

#include <array>
#include <fstream>
#include <sstream>

#include "vesk/util/text_case.h"

namespace vesk::tool::image_view {

bool is_image_path(std::string_view path) {
  const std::string lower = util::lower_full(path);
  constexpr std::array<std::string_view, 12> kExtensions = {".png",  ".jpg", ".jpeg", ".gif",
                                                            ".webp", ".svg", ".bmp",  ".tiff",
                                                            ".tif",  ".ico", ".heic", ".heif"};
  // The test is on the end of the whole string, so "a.png.txt" and "dir.png/file" both fail.
  for (auto e : kExtensions)
    if (lower.ends_with(e)) return true;
  return false;
}

std::string_view mime_from_path(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // extension() keeps its dot and the table has none: "photo.JPEG" gives ".JPEG", then "jpeg",
  // then image/jpeg.
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  struct Row {
    std::string_view ext, type;
  };
  // Holds the same twelve extensions as is_image_path. One added only there would pass as an image
  // but be labelled image/png by the fallback.
  constexpr Row kTable[] = {
      {"png", "image/png"},     {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},     {"webp", "image/webp"}, {"bmp", "image/bmp"},
      {"svg", "image/svg+xml"}, {"tif", "image/tiff"},  {"tiff", "image/tiff"},
      {"ico", "image/x-icon"},  {"heic", "image/heic"}, {"heif", "image/heif"}};
  for (const auto& r : kTable)
    if (r.ext == ext) return r.type;
  return "image/png";
}

std::string base64_encode(std::span<const std::uint8_t> in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The exact output size, rounded up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes become 24 bits, read as four 6-bit indexes: "foo" gives 25, 38, 61, 47, which is
    // "Zm9v".
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over gives two characters and "==", two give three and "=". The missing low bits
  // are zero: "f" gives 25 and 32, "Zg==".
  if (std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t v = in[i] << 16;
    if (rest == 2) v |= in[i + 1] << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<provider::ImageSource> image_source_from_path(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buf;
  buf << in.rdbuf();
  // Tests the input, not buf: copying an empty file sets the fail bit on buf, yet an empty file is
  // a valid result with empty data.
  if (in.bad()) return std::nullopt;
  return provider::ImageSource{"base64", std::string(mime_from_path(path)),
                               base64_encode(buf.view())};
}

}  // namespace vesk::tool::image_view
