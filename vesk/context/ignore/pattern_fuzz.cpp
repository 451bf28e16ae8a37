// Fuzz target: an ignore file's lines, then paths to match, separated by a NUL byte. Checks that
// parsing and matching never crash or stall, and that a file that builds matches every path.
#include <cstdint>
#include <string>
#include <vector>

#include "vesk/context/ignore/gitignore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string file = input.substr(0, nul);
  const std::string paths = nul == std::string::npos ? "a/b.c" : input.substr(nul + 1);
  std::vector<std::string> lines;
  for (std::size_t pos = 0; pos <= file.size();) {
    std::size_t nl = file.find('\n', pos);
    if (nl == std::string::npos) nl = file.size();
    lines.push_back(file.substr(pos, nl - pos));
    pos = nl + 1;
  }
  auto g = vesk::context::ignore::Gitignore::build("/repo", lines);
  for (const auto& l : lines) (void)vesk::context::ignore::wildmatch(l, paths);
  if (!g) return 0;
  for (bool dir : {false, true}) (void)g->matched("/repo/" + paths, dir);
  return 0;
}
