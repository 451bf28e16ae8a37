// Build information, filled in by the build system through compile definitions.
#include "vesk/build_info/build_info.h"

#ifndef VESK_VERSION
// These fallbacks let the code compile and the reports keep their shape when the build passes no
// definitions.
#define VESK_VERSION "0.1.0"
#endif
#ifndef VESK_REVISION
#define VESK_REVISION ""
#endif
#ifndef VESK_BUILD_TIME
#define VESK_BUILD_TIME "1970-01-01T00:00:00Z"
#endif

namespace vesk::app {

const BuildInfo& build_info() {
  // Looks at the first character of the literal, so an empty revision is reported as "unknown".
  // The object is built once, on the first call.
  static const BuildInfo info{VESK_VERSION, *VESK_REVISION ? VESK_REVISION : "unknown",
                              VESK_BUILD_TIME};
  return info;
}

std::string full_report() {
  const BuildInfo& b = build_info();
  return "vesk " + b.version + "\n  commit : " + b.revision + "\n  built  : " + b.build_time;
}

std::string version_line() {
  const BuildInfo& b = build_info();
  return "vesk " + b.version + " (" + b.revision + ", built " + b.build_time + ")";
}

}  // namespace vesk::app
