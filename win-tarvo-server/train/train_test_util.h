// Helpers shared by the fine-tuning tests: running Debian's Python with numpy and torch.
#pragma once

#include <string>
#include <vector>

#include "testkit/shell.h"
#include "win-tarvo-server/foundation/mx.h"

namespace quon::train_test {

// Runs `code` with /usr/bin/python3 and returns what it printed (stderr joined); the wait status
// goes to `status` when given.
inline std::string python(const std::string& code, int* status = nullptr) {
  return testkit::run_shell("/usr/bin/python3 -c " + testkit::shell_quote(code), status);
}

// The elements of `a` as float32, row-major.
inline std::vector<float> to_vec(const mx::array& a) {
  mx::array f = mx::contiguous(mx::astype(a, mx::float32));
  f.eval();
  const float* d = f.data<float>();
  return std::vector<float>(d, d + f.size());
}

}  // namespace quon::train_test
