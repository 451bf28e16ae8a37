// Fuzz target: arbitrary argument vectors (NUL-separated) through the command-line parser.
// Checks that it never crashes, fails only with its two texts, and hands out valid UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "vesk/cli/cli.h"
#include "vesk/util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args{"vesk"};
  std::size_t start = 0;
  for (std::size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      args.push_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  const auto r = vesk::Cli::parse(args);
  if (!r) {
    const std::string& m = r.error().message();
    if (m.rfind("unknown argument: ", 0) != 0 && m.rfind("missing value for ", 0) != 0)
      std::abort();
    if (!vesk::util::is_valid_utf8(m)) std::abort();
    return 0;
  }
  if (r->prompt && !vesk::util::is_valid_utf8(*r->prompt)) std::abort();
  if (r->model && !vesk::util::is_valid_utf8(*r->model)) std::abort();
  for (const auto& a : r->agent_args)
    if (!vesk::util::is_valid_utf8(a)) std::abort();
  // Valid text survives repair unchanged; a cut never ends inside a character.
  const std::string fixed = vesk::util::to_utf8_lossy(input);
  if (!vesk::util::is_valid_utf8(fixed) || vesk::util::to_utf8_lossy(fixed) != fixed) std::abort();
  if (!vesk::util::is_valid_utf8(vesk::util::head_at_boundary(fixed, size / 2))) std::abort();
  return 0;
}
