// Request-settings files: location, reading and atomic replacement.
#include "vesk/sampling/settings_file.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "vesk/util/atomic.h"
#include "vesk/util/platform.h"
#include "vesk/util/utf8.h"

namespace vesk::settings_file {

// Locates the request-settings files, reads them as checked text and replaces them on disk. A load
// takes the path from path_of, gives it to read_text and parses the result, with reader_message
// shortening a parse failure; a save ends in save_text. Nothing is cached here, so the file itself
// is the state shared between calls, and failures travel back as text for the caller to show.
std::expected<std::filesystem::path, std::string> path_of(std::string_view file_name) {
  auto home = platform::home_dir();
  if (!home) return std::unexpected("home directory not found");
  return *home / ".vesk" / std::filesystem::path(std::string(file_name));
}

std::expected<std::optional<std::string>, std::string> read_text(
    const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // The type is tested before ec because status() may set ec for a missing file too; the other
  // order would report absence as an error.
  if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  if (ec) return std::unexpected(ec.message());
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::error_code(errno, std::generic_category()).message());
  std::ostringstream buf;
  // An empty file sets failbit on buf, not on in, so it returns an empty string, distinct from the
  // nullopt of a missing file.
  buf << in.rdbuf();
  if (in.bad()) return std::unexpected("read failed");
  std::string text = buf.str();
  if (!util::is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
  return text;
}

std::string reader_message(const record::ReadError& error) {
  // The TOML reader's text spans lines: a position line, the source line and a caret mark.
  const auto lf = error.text.find('\n');
  if (lf == std::string::npos) return error.text;
  // Text "P\nsource\n^" with message "m" becomes "P: m", which fits on one line.
  return error.text.substr(0, lf) + ": " + error.message;
}

std::expected<void, std::string> save_text(const std::filesystem::path& path,
                                           std::string_view text) {
  const auto dir = path.parent_path();
  std::error_code ec;
  // An existing directory is no error here, so repeated saves pass through.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("create " + dir.string() + ": " + ec.message());
  auto written = util::atomic_write(path, text);
  if (!written) return std::unexpected("write " + path.string() + ": " + written.error().message());
  return {};
}

}  // namespace vesk::settings_file
