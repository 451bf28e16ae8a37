// Helpers shared by the fine-tuning tests: running Debian's Python with numpy and torch.
#pragma once

#include <string>

#include "testkit/shell.h"

namespace quon::train_test {

// Runs `code` with /usr/bin/python3 and returns what it printed (stderr joined); the wait status
// goes to `status` when given.
inline std::string python(const std::string& code, int* status = nullptr) {
  return testkit::run_shell("/usr/bin/python3 -c " + testkit::shell_quote(code), status);
}

}  // namespace quon::train_test
