// Hints on the final failure of a model request.
#include "vesk/util/retry.h"

#include <gtest/gtest.h>

namespace vesk::util::retry {
namespace {

// Tables of provider messages go through annotate_status and is_retryable to pin down which texts
// count as naming a status. The hints are spelled out again here, with the separator that
// annotate_status inserts, so a change of wording in retry.cpp must be repeated in these
// constants.
constexpr std::string_view kAuth = " — check API key / auth (HTTP 401)";
constexpr std::string_view kRate = " — rate limited (HTTP 429); wait and retry";

// With both codes present the 401 hint wins, because that code is tested first. In "4010 bytes,
// then HTTP 429" the 401 is followed by a digit and is passed over.
TEST(AnnotateStatus, StatusCodesCountOnlyAsWholeNumbers) {
  struct Case {
    std::string message;
    std::string_view hint;  // empty: the error comes back unchanged
  };
  const Case cases[] = {
      {"401", kAuth},
      {"HTTP 401: invalid x-api-key", kAuth},
      {"status=429;", kRate},
      {"Too Many Requests (429)", kRate},
      {"Unauthorized", kAuth},
      {"401 and then 429", kAuth},
      {"connect to 127.0.0.1:45429 failed", {}},
      {"read 14010 bytes", {}},
      {"port 4290 refused", {}},
      {"id a401 gone", kAuth},  // letters are no digits: the code stands on its own
      {"1401 then 4291", {}},
      {"sent 4010 bytes, then HTTP 429", kRate},
      {"", {}},
  };
  for (const Case& c : cases) {
    const Error in = Error::provider(c.message);
    const Error out = annotate_status(in);
    if (c.hint.empty()) {
      EXPECT_EQ(out.display(), in.display()) << c.message;
    } else {
      EXPECT_EQ(out.kind(), Error::Kind::Provider) << c.message;
      // Compares message() because display() would add the provider prefix.
      EXPECT_EQ(out.message(), c.message + std::string(c.hint)) << c.message;
    }
  }
}

// A lone 503 is enough, but 502 and 504 need their reason phrase, so "read 502 bytes" is not
// retried.
TEST(IsRetryable, ServiceUnavailableOnlyAsAWholeNumber) {
  struct Case {
    const char* message;
    bool retryable;
  };
  const Case cases[] = {
      {"HTTP 503: busy", true},    {"503", true},
      {"model overloaded", true},  {"connect to 127.0.0.1:45031 failed", false},
      {"read 15030 bytes", false}, {"Overloaded", false},
      {"API 502 Bad Gateway: ", true}, {"MLX 504 Gateway Timeout: x", true},
      {"API 500 Internal Server Error: ", false}, {"read 502 bytes", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_retryable(Error::provider(c.message)), c.retryable) << c.message;
}

// The text of these kinds is not searched: a config error reading "401" gets no hint.
TEST(AnnotateStatus, OtherKindsAreUnchanged) {
  for (const Error& e : {Error::http("HTTP 500"), Error::config("401"), Error::io_message("429")}) {
    EXPECT_EQ(annotate_status(e).display(), e.display());
    EXPECT_EQ(annotate_status(e).kind(), e.kind());
  }
}

}  // namespace
}  // namespace vesk::util::retry
