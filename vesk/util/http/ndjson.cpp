// Newline-delimited JSON framing over arbitrary byte chunks.
#include "vesk/util/http/ndjson.h"

#include "vesk/util/http/line_cut.h"
#include "vesk/util/utf8.h"

namespace vesk::http {
namespace {
// Cuts fed bytes into lines and decodes the non-blank ones. feed() drops consumed bytes before
// appending, next() takes terminated lines, and flush() ends with the unterminated rest and resets
// the reader.
bool blank(std::string_view line) {
  return line.find_first_not_of(" \t\r\f\v") == std::string_view::npos;
}
}  // namespace

void NdjsonReader::feed(std::string_view bytes) {
  detail::compact(buf_, pos_, scan_);
  buf_.append(bytes);
}

std::optional<std::string> NdjsonReader::next() {
  while (auto line = detail::next_line(buf_, pos_, scan_)) {
    if (!blank(*line)) return util::to_utf8_lossy(*line);
  }
  return std::nullopt;
}

std::optional<std::string> NdjsonReader::flush() {
  // Buffered complete lines go first; the reset below is reached only when none are left.
  if (auto line = next()) return line;
  std::string_view rest = detail::take_rest(buf_, pos_);
  std::optional<std::string> out;
  if (!blank(rest)) out = util::to_utf8_lossy(rest);
  buf_.clear();
  pos_ = scan_ = 0;
  return out;
}

}  // namespace vesk::http
