/*
 * Turns paths into file URIs and brings URIs from elsewhere to the same spelling. Both directions
 * end in percent_encode, so their results can be compared as plain strings.
 */
#include "vesk/lsp/uri.h"

#include <fmt/format.h>

#include "vesk/util/percent.h"
#include "vesk/util/utf8.h"

namespace vesk::lsp {
namespace fs = std::filesystem;

namespace {

bool kept(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // A plain char may be signed; the cast keeps a byte such as 0xC3 from turning negative, so it
    // is written as "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (kept(c)) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string path_to_uri(const fs::path& path) {
  std::error_code ec;
  fs::path p = fs::canonical(path, ec);
  if (ec) p = path;
  std::string out = "file://";
  for (const fs::path& part : p) {
    const std::string& s = part.native();
    if (s == "/") {
      out += "/";
    } else if (s == "." || s == ".." || s.empty()) {
      continue;
    } else {
      if (!out.ends_with('/') && out != "file://") out += "/";
      out += percent_encode(util::to_utf8_lossy(s));
    }
  }
  return out;
}

std::string file_uri(const fs::path& root, const fs::path& path) {
  return path_to_uri(path.is_absolute() ? path : root / path);
}

std::string normal_uri(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return percent_encode(util::percent_decode(uri));
  // Skips the three characters of "://", which must stay unencoded. After them "a%3ab" and "a:b"
  // both become "a%3Ab".
  const std::size_t rest = scheme_end + 3;
  return std::string(uri.substr(0, rest)) + percent_encode(util::percent_decode(uri.substr(rest)));
}

}  // namespace vesk::lsp
