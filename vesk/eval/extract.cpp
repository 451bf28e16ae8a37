/*
 * Cuts the code out of an answer by narrowing a view over it, and copies only the final piece into
 * the returned string.
 */
#include "vesk/eval/extract.h"

#include "vesk/util/plain_text.h"
#include "vesk/util/utf8.h"

namespace vesk::eval::extract {

namespace {

constexpr std::string_view kFence = "```";

// Unicode white space for well-formed text; ASCII white space otherwise.
std::string_view trim_both(std::string_view text) {
  return util::is_valid_utf8(text) ? util::trim_white_space(text) : util::trim_space(text);
}

std::string_view trim_end(std::string_view text) {
  const std::string_view both = trim_both(text);
  // Nothing but white space is left, so there is no end position to compute from `both`.
  if (both.empty()) return {};
  // Keeps everything up to where the trimmed view ends: for "  x " that view starts at 2 with size
  // 1, so the first 3 characters stay.
  return text.substr(0, static_cast<std::size_t>(both.data() - text.data()) + both.size());
}

}  // namespace

std::string extract_code(std::string_view answer) {
  const std::size_t open = answer.find(kFence);
  if (open == std::string_view::npos) return std::string(trim_both(answer));
  std::string_view rest = answer.substr(open + kFence.size());
  if (const std::size_t nl = rest.find('\n'); nl != std::string_view::npos) {
    rest.remove_prefix(nl + 1);
  }
  if (const std::size_t close = rest.find(kFence); close != std::string_view::npos) {
    rest = rest.substr(0, close);
  }
  return std::string(trim_end(rest));
}

}  // namespace vesk::eval::extract
