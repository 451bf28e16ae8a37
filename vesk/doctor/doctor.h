// The doctor: seventeen fixed self-checks of the installed program, ~/.vesk, the configuration,
// the tools and the local back ends, printed as one framed report.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "vesk/util/error.h"

namespace vesk::doctor {

enum class CheckStatus { Pass, Fail, Warn, Skip };

std::string_view word(CheckStatus s);  // "PASS", "FAIL", "WARN", "SKIP"
std::string_view mark(CheckStatus s);  // "[+]", "[x]", "[!]", "[-]"

// The result of one check. Gate numbers repeat (two "1", two "16", two "18"): a label only.
struct Check {
  std::string_view gate;
  std::string_view name;
  CheckStatus status = CheckStatus::Pass;
  std::string detail;
};

// Runs the checks in their fixed order, prints the report to standard output and returns how
// many failed.
Result<std::uint32_t> run_checks();

// The `doctor` subcommand: the report, and when a check failed the count on standard error and
// exit status 1 at once.
Result<void> run();

void print_report(std::span<const Check> checks);
void print_report(std::ostream& out, std::span<const Check> checks);

// The text padded with spaces to `width` Unicode scalar values; never cut.
std::string pad_right(std::string_view text, std::size_t width);

}  // namespace vesk::doctor
