/*
 * Builds and reads messages framed by a Content-Length header. FrameReader::next takes header
 * lines from line and then the body, and both call fill when the unread part of buf_, which starts
 * at pos_, is too short. Bytes beyond the current message stay in buf_ for the next call, and one
 * deadline covers the whole message.
 */
#include "vesk/lsp/framing.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "vesk/lsp/config.h"

namespace vesk::lsp {
namespace {

// The result points into the argument, so the string behind it must outlive the view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

std::string frame(const nlohmann::json& message) {
  // With `replace`, invalid UTF-8 in a string becomes U+FFFD; the default handler would throw. The
  // length below counts bytes, not characters.
  const std::string body = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::expected<void, FrameReader::Error> FrameReader::fill(
    std::chrono::steady_clock::time_point deadline) {
  // Only a fully read buffer is emptied, and pos_ must go back to 0 with it.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(Error{Fail::Deadline, "deadline"});
    pollfd p{fd_, POLLIN, 0};
    // The cast above rounds down, so 2.7 ms left gives a wait of 3 ms and not a wake-up just
    // before the deadline. The cap keeps the value within int.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(Error{Fail::Io, std::strerror(errno)});
    // A timeout goes back to the top, where the clock decides whether the deadline has passed.
    if (r == 0) continue;
    char chunk[8192];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error{Fail::Io, std::strerror(errno)});
    if (n == 0) return std::unexpected(Error{Fail::Eof, "the server closed its output"});
    buf_.append(chunk, static_cast<std::size_t>(n));
    return {};
  }
}

std::expected<std::string, FrameReader::Error> FrameReader::line(
    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      std::string l = buf_.substr(pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      return l;
    }
    if (auto f = fill(deadline); !f) return std::unexpected(f.error());
  }
}

std::expected<nlohmann::json, FrameReader::Error> FrameReader::next(
    std::chrono::steady_clock::time_point deadline) {
  std::optional<std::size_t> length;
  for (;;) {
    auto l = line(deadline);
    if (!l) return std::unexpected(l.error());
    const std::string_view text = trim(*l);
    if (text.empty()) break;
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(Error{Fail::Malformed, "malformed header line"});
    }
    // Header names match in any case, and other headers, such as Content-Type, are skipped.
    if (config::ascii_lower(trim(text.substr(0, colon))) != "content-length") continue;
    const std::string_view value = trim(text.substr(colon + 1));
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // The whole value must be a number: `12x` stops at the x, and an empty or negative value does
    // not parse.
    if (ec != std::errc() || end != value.data() + value.size()) {
      return std::unexpected(Error{Fail::Malformed, "invalid Content-Length"});
    }
    length = n;
  }
  if (!length) return std::unexpected(Error{Fail::Malformed, "missing Content-Length"});
  while (buf_.size() - pos_ < *length) {
    if (auto f = fill(deadline); !f) return std::unexpected(f.error());
  }
  std::string body = buf_.substr(pos_, *length);
  pos_ += *length;
  // With exceptions off, bad JSON comes back as a discarded value, which the next check turns into
  // Malformed.
  nlohmann::json msg = nlohmann::json::parse(body, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) {
    return std::unexpected(Error{Fail::Malformed, "the body is not a JSON-RPC message"});
  }
  return msg;
}

}  // namespace vesk::lsp
