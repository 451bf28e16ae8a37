// The arena: one prompt sent to several providers and models at once, and the report box that
// compares their answers.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::arena {

namespace types {
struct ArenaCandidate {
  std::string provider;
  std::string model;  // "" when the candidate text names none
  // The answer, or "ERROR: {message}" when the candidate failed.
  std::string output;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t elapsed_ms = 0;
};
struct ArenaResult {
  std::string prompt;
  // In the order the candidates finished.
  std::vector<ArenaCandidate> candidates;
};
}  // namespace types
using types::ArenaCandidate;
using types::ArenaResult;

namespace runner {
// "a/m, b" → (a, m), (b, ""): pieces at every comma, trimmed, split at their first "/".
std::vector<std::pair<std::string, std::string>> parse_specs(std::string_view specs);
// Runs every candidate at once; each failure stays in its own result.
ArenaResult run(std::string_view prompt, std::string_view specs);
// One candidate's run, as a task of run() makes it.
ArenaCandidate run_one(const std::string& provider, const std::string& model,
                       const std::string& prompt);
}  // namespace runner

namespace report {
// At most `max` characters (Unicode scalar values): a longer text keeps max − 1 and "…".
std::string truncate(std::string_view text, std::size_t max);
std::string render(const ArenaResult& result);
// The report box on `out`.
void print_report(const ArenaResult& result, std::ostream& out);
}  // namespace report

}  // namespace vesk::arena
