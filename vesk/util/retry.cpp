// Retry classification and hints.
#include "vesk/util/retry.h"

namespace vesk::util::retry {
namespace {

constexpr std::string_view kAuthHint = "check API key / auth (HTTP 401)";
constexpr std::string_view kRateHint = "rate limited (HTTP 429); wait and retry";

// The HTTP client records the response status on its errors; this reads it whatever integral
// or optional form the accessor has, and answers none while Error has no such accessor.
template <class E>
std::optional<int> status_of(const E& e) {
  if constexpr (requires { e.http_status(); }) {
    auto s = e.http_status();
    if constexpr (std::is_arithmetic_v<decltype(s)>) {
      return s > 0 ? std::optional<int>(static_cast<int>(s)) : std::nullopt;
    } else {
      if (!s) return std::nullopt;
      return static_cast<int>(*s);
    }
  } else {
    return std::nullopt;
  }
}

// The code as a number of its own: "HTTP 429:" holds 429, a port such as 45429 or a count
// such as 14010 does not.
bool mentions_status(std::string_view text, std::string_view code) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (auto at = text.find(code); at != std::string_view::npos; at = text.find(code, at + 1)) {
    const auto end = at + code.size();
    if ((at == 0 || !digit(text[at - 1])) && (end == text.size() || !digit(text[end]))) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<int> http_status(const Error& e) {
  if (e.kind() != Error::Kind::Http) return std::nullopt;
  return status_of(e);
}

bool is_retryable(const Error& e) {
  if (e.kind() == Error::Kind::Provider) {
    const std::string& m = e.message();
    // The clients name a refused answer's status with its reason phrase ("API 502 Bad
    // Gateway: …"): a gateway's failure is as passing as the service's own.
    return mentions_status(m, "503") || m.find("overloaded") != std::string::npos ||
           m.find("502 Bad Gateway") != std::string::npos ||
           m.find("504 Gateway Timeout") != std::string::npos;
  }
  if (e.kind() == Error::Kind::Http) {
    auto s = http_status(e);
    return !s || *s == 502 || *s == 503 || *s == 504;
  }
  return false;
}

Error annotate_status(Error e) {
  std::string_view hint;
  if (e.kind() == Error::Kind::Http) {
    auto s = http_status(e);
    if (s == 401) hint = kAuthHint;
    if (s == 429) hint = kRateHint;
  } else if (e.kind() == Error::Kind::Provider) {
    const std::string& m = e.message();
    if (mentions_status(m, "401") || m.find("Unauthorized") != std::string::npos) {
      hint = kAuthHint;
    } else if (mentions_status(m, "429")) {
      hint = kRateHint;
    }
  }
  if (hint.empty()) return e;
  // A provider error keeps its own text: wrapping its display text would print the
  // "provider error: " prefix twice.
  const std::string text = e.kind() == Error::Kind::Provider ? e.message() : e.display();
  return Error::provider(text + " — " + std::string(hint));
}

std::string format_delay(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace vesk::util::retry
