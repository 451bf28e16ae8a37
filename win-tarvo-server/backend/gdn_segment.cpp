// Segment length from the environment or a small TOML file, and the segmented loop.
#include "win-tarvo-server/backend/gdn_segment.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <vector>

namespace mx = ::tensor;

namespace quon {
namespace {

constexpr int32_t kDefaultSegment = 4096;

// strtol's reading: leading white space and a sign, digits up to the first other character;
// nothing when no digit was consumed. The value is clamped to int32.
std::optional<int32_t> leading_number(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(begin, &end, 10);
  if (end == begin) return std::nullopt;
  // Where long has 64 bits, "5000000000" becomes 2147483647. A text too long even for long is
  // first saturated by strtol and then clamped to the same limit.
  return static_cast<int32_t>(std::clamp<long>(v, std::numeric_limits<int32_t>::min(),
                                               std::numeric_limits<int32_t>::max()));
}

std::string trim(const std::string& s) {
  const char* ws = "\t\n\r ";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(ws);
  // b is the index of the last character kept, hence the + 1: "  ab " gives a = 2, b = 3 and a
  // length of 2.
  return s.substr(a, b - a + 1);
}

}  // namespace

int32_t gdn_segment_len_from_toml(const std::string& path, int32_t fallback) {
  std::ifstream in(path);
  if (!in) return fallback;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    // Table headers are skipped, not remembered, so a key under [gdn] counts the same as one at
    // the top.
    if (line.empty() || line[0] == '[' || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // The whole key is compared, so "segments" does not match.
    if (trim(line.substr(0, eq)) != "segment") continue;
    std::string value = trim(line.substr(eq + 1));
    const size_t hash = value.find('#');
    if (hash != std::string::npos) value = trim(value.substr(0, hash));
    // The first matching key decides, even when its value is unusable: a later one is not read. A
    // quoted value begins with a quote, not a digit, and so gives the fallback.
    return leading_number(value).value_or(fallback);
  }
  return fallback;
}

namespace detail {
int32_t gdn_segment_len_from(const char* segment, const char* file) {
  // A variable that is set wins even without digits: "abc" gives 4096 and the file is not opened.
  if (segment != nullptr) return leading_number(segment).value_or(kDefaultSegment);
  if (file != nullptr) return gdn_segment_len_from_toml(file, kDefaultSegment);
  return kDefaultSegment;
}
}  // namespace detail

int32_t gdn_segment_len() {
  static const int32_t len = detail::gdn_segment_len_from(std::getenv("QETA_GDN_SEGMENT"),
                                                          std::getenv("QETA_GDN_SEGMENT_FILE"));
  return len;
}

mx::array gdn_slice_time(const mx::array& x, int32_t t0, int32_t t1) {
  mx::Shape start(static_cast<size_t>(x.ndim()), 0);
  mx::Shape stop = x.shape();
  start[1] = t0;
  stop[1] = t1;
  return mx::slice(x, start, stop);
}

std::pair<mx::array, mx::array> gated_delta_segmented(const GdnStepFn& step, const mx::array& q,
                                                      const mx::array& k, const mx::array& v,
                                                      const mx::array& g, const mx::array& beta,
                                                      const mx::array& state, int32_t segment) {
  const int32_t T = q.shape(1);
  // Besides skipping needless slicing, this keeps a segment of 0 or less out of the loop below,
  // where t0 would not advance.
  if (segment < 1 || T <= segment) return step(q, k, v, g, beta, state, T);
  mx::array s = state;
  std::vector<mx::array> ys;
  // T = 10 with segment = 4 gives [0, 4), [4, 8) and [8, 10), so the last call gets 2 steps.
  for (int32_t t0 = 0; t0 < T; t0 += segment) {
    const int32_t t1 = std::min(t0 + segment, T);
    // The state has no time dimension and is passed whole. Each call needs the state returned by
    // the one before, so the calls cannot be reordered.
    auto [y, next] =
        step(gdn_slice_time(q, t0, t1), gdn_slice_time(k, t0, t1), gdn_slice_time(v, t0, t1),
             gdn_slice_time(g, t0, t1), gdn_slice_time(beta, t0, t1), s, t1 - t0);
    ys.push_back(std::move(y));
    s = std::move(next);
  }
  return {mx::concatenate(std::move(ys), 1), s};
}

}  // namespace quon
