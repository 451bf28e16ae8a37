// Comparisons of what the engine produced with a reference result, as one-line reports a test
// can print.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quon {

struct OracleReport {
  bool ok = true;
  int32_t first_mismatch = -1;
  float max_abs_diff = 0.0f;
  std::string detail;
};

OracleReport compare_tokens(const std::vector<int32_t>& candidate,
                            const std::vector<int32_t>& oracle);
// A position fails when its difference is strictly above `tol`; NaN differences never fail.
OracleReport compare_logits(const std::vector<float>& candidate, const std::vector<float>& oracle,
                            float tol);
bool oracle_fixture_ok(bool ok);

}  // namespace quon
