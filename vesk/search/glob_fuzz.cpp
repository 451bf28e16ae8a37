// Fuzz target: a glob pattern, then a name to match, separated by a NUL byte. Checks that
// parsing and component matching never crash or stall.
#include <cstdint>
#include <string>

#include "vesk/search/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string pattern = input.substr(0, nul);
  const std::string name = nul == std::string::npos ? "name.txt" : input.substr(nul + 1);
  (void)vesk::search::GlobPattern::parse("/nonexistent-root/" + pattern);
  if (pattern.find('/') == std::string::npos)
    (void)vesk::search::GlobPattern::match_component(pattern, name);
  return 0;
}
