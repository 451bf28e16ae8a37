/*
 * Refuses each `vesk desktop` call with a command-line error; the system named in the message is
 * fixed when the program is compiled.
 */
#include "vesk/desktop_ctl/client.h"

namespace vesk::desktop_ctl::client::run_windows {

Result<void> run(const std::vector<std::string>& words) {
  (void)words;
#if defined(_WIN32)
  constexpr const char* kSystem = "Windows";
#else
  constexpr const char* kSystem = "Linux";
#endif
  return fail(Error::cli(std::string("vesk desktop: the Vesk desktop app is macOS-only; not "
                                     "available on ") +
                         kSystem + "."));
}

}  // namespace vesk::desktop_ctl::client::run_windows
