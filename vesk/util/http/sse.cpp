// Server-sent-event framing over arbitrary byte chunks.
#include "vesk/util/http/sse.h"

#include "vesk/util/http/line_cut.h"
#include "vesk/util/utf8.h"

namespace vesk::http {

// Turns fed bytes into server-sent-event frames. next() cuts terminated lines from the buffer and
// passes them to apply_line(), which gathers raw field bytes until a blank line; take_frame() then
// decodes them and clears the state. flush() treats the unterminated rest as a last line.
void SseReader::feed(std::string_view bytes) {
  detail::compact(buf_, pos_, scan_);
  buf_.append(bytes);
}

std::optional<SseFrame> SseReader::next() {
  while (auto line = detail::next_line(buf_, pos_, scan_)) {
    if (apply_line(*line)) return take_frame();
  }
  return std::nullopt;
}

std::optional<SseFrame> SseReader::flush() {
  if (auto frame = next()) return frame;
  std::string_view rest = detail::take_rest(buf_, pos_);
  if (!rest.empty()) apply_line(rest);
  buf_.clear();
  pos_ = scan_ = 0;
  if (!has_fields_) return std::nullopt;
  return take_frame();
}

bool SseReader::apply_line(std::string_view line) {
  // A blank line with no field before it, such as a doubled one, ends nothing.
  if (line.empty()) return has_fields_;
  if (line.front() == ':') return false;
  std::string_view name = line;
  std::string_view value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    name = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (name == "data") {
    // Tests has_data_ rather than whether data_ is empty: "data" followed by "data: x" must give
    // "\nx".
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  } else if (name == "event") {
    event_.assign(value);
  } else if (name == "id") {
    id_.emplace(value);
  } else {
    return false;
  }
  has_fields_ = true;
  return false;
}

SseFrame SseReader::take_frame() {
  SseFrame f;
  f.event = util::to_utf8_lossy(event_);
  f.data = util::to_utf8_lossy(data_);
  if (id_) f.id = util::to_utf8_lossy(*id_);
  event_.clear();
  data_.clear();
  id_.reset();
  has_fields_ = has_data_ = false;
  return f;
}

}  // namespace vesk::http
