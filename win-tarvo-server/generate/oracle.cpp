/*
 * Compares a produced token or logit sequence with a reference and returns a report that starts as
 * passing and is marked failed at the first bad position. The token comparison stops there, while
 * the logit comparison reads on to find the largest difference.
 */
#include "win-tarvo-server/generate/oracle.h"

#include <charconv>
#include <cmath>

namespace quon {

OracleReport compare_tokens(const std::vector<int32_t>& candidate,
                            const std::vector<int32_t>& oracle) {
  OracleReport r;
  const size_t m = std::min(candidate.size(), oracle.size());
  for (size_t i = 0; i < m; ++i) {
    if (candidate[i] != oracle[i]) {
      r.ok = false;
      r.first_mismatch = static_cast<int32_t>(i);
      r.detail = "token[" + std::to_string(i) + "] candidate=" + std::to_string(candidate[i]) +
                 " oracle=" + std::to_string(oracle[i]);
      return r;
    }
  }
  if (candidate.size() == oracle.size()) return r;
  r.ok = false;
  // The shared prefix matched, so the mismatch is the first index only one side has: 2 for lengths
  // 2 and 3.
  r.first_mismatch = static_cast<int32_t>(m);
  r.detail = "length mismatch: candidate=" + std::to_string(candidate.size()) +
             " oracle=" + std::to_string(oracle.size());
  return r;
}

OracleReport compare_logits(const std::vector<float>& candidate, const std::vector<float>& oracle,
                            float tol) {
  OracleReport r;
  if (candidate.size() != oracle.size()) {
    r.ok = false;
    r.first_mismatch = 0;
    r.detail = "logit count mismatch";
    return r;
  }
  for (size_t i = 0; i < candidate.size(); ++i) {
    const float d = std::fabs(candidate[i] - oracle[i]);
    if (d > r.max_abs_diff) r.max_abs_diff = d;
    // Testing r.ok keeps the first failure while the maximum still grows: differences 0, 1, 3 with
    // tolerance 0.5 report index 1 and maximum 3.
    if (d > tol && r.ok) {
      r.ok = false;
      r.first_mismatch = static_cast<int32_t>(i);
      // The shortest text that reads back as the same float.
      char buf[32];
      auto res = std::to_chars(buf, buf + sizeof(buf), d);
      r.detail = "logit[" + std::to_string(i) + "] diff=" + std::string(buf, res.ptr) + " > tol";
    }
  }
  return r;
}

bool oracle_fixture_ok(bool ok) { return ok; }

}  // namespace quon
