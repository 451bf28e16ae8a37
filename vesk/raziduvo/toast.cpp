#include "vesk/raziduvo/toast.h"

#include <chrono>

#include "vesk/util/rt/process.h"

namespace vesk::raziduvo::ops::toast {
namespace toast_sanitize {
std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '"' && c != '\\') out.push_back(c);
  }
  return out;
}
}  // namespace toast_sanitize

namespace macos_note {
void macos_note(std::string_view title, std::string_view body) {
  rt::Command cmd;
  cmd.argv = {"notify-send", toast_sanitize::sanitize(title), toast_sanitize::sanitize(body)};
  cmd.out = rt::Stdio::Null;
  cmd.err = rt::Stdio::Null;
  cmd.timeout = std::chrono::seconds(2);
  (void)rt::run(cmd);
}
}  // namespace macos_note
}  // namespace vesk::raziduvo::ops::toast
