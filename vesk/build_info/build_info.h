// What this build of vesk is: version, source revision and build time.
#pragma once

#include <string>

namespace vesk::app {

struct BuildInfo {
  std::string version;     // the package version, "0.1.0"
  std::string revision;    // the source revision, "unknown" when the build recorded none
  std::string build_time;  // UTC, "2026-11-14T01:50:31Z"
};

const BuildInfo& build_info();

// "vesk {version}\n  commit : {revision}\n  built  : {build time}", printed by --version.
std::string full_report();

// "vesk {version} ({revision}, built {build time})".
std::string version_line();

}  // namespace vesk::app
