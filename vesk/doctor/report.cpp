// The doctor's framed report and the runner that prints it.
#include <cstdlib>
#include <iostream>
#include <vector>

#include "vesk/doctor/checks.h"
#include "vesk/doctor/doctor.h"

namespace vesk::doctor {

// Turns a list of check results into a framed terminal report and an outcome for the process. run
// calls run_checks, which gathers the results in one vector, prints them through print_report and
// counts the failures; a count above zero then ends the process with status 1. word and mark give
// the text and the symbol for a status, and both return an empty string for a value outside the
// four listed.
std::string_view word(CheckStatus s) {
  switch (s) {
    case CheckStatus::Pass:
      return "PASS";
    case CheckStatus::Fail:
      return "FAIL";
    case CheckStatus::Warn:
      return "WARN";
    case CheckStatus::Skip:
      return "SKIP";
  }
  return "";
}

std::string_view mark(CheckStatus s) {
  switch (s) {
    case CheckStatus::Pass:
      return "[+]";
    case CheckStatus::Fail:
      return "[x]";
    case CheckStatus::Warn:
      return "[!]";
    case CheckStatus::Skip:
      return "[-]";
  }
  return "";
}

// Width is counted in UTF-8 code points by skipping continuation bytes (10xxxxxx), so "é" is two
// bytes but one column. Text already at or over the width comes back whole, never cut.
std::string pad_right(std::string_view text, std::size_t width) {
  std::size_t scalars = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++scalars;
  std::string out(text);
  if (scalars < width) out.append(width - scalars, ' ');
  return out;
}

void print_report(std::ostream& out, std::span<const Check> checks) {
  std::string rule;
  for (int i = 0; i < 78; ++i) rule += "═";
  out << "╔" << rule << "╗\n";
  out << "║" << std::string(25, ' ') << "VESK DOCTOR — Gate Self-Test" << std::string(26, ' ')
      << "║\n";
  out << "╠" << rule << "╣\n";
  for (const Check& c : checks) {
    out << "║ Gate " << pad_right(c.gate, 2) << ' ' << pad_right(c.name, 45) << ' '
        << pad_right(word(c.status), 6) << ' ' << mark(c.status) << " ║\n";
    out << "║" << std::string(9, ' ') << pad_right(c.detail, 68) << "\n";
  }
  out << "╚" << rule << "╝\n";
}

void print_report(std::span<const Check> checks) {
  print_report(std::cout, checks);
  std::cout.flush();
}

Result<std::uint32_t> run_checks() {
  using namespace checks;
  std::vector<Check> list;
  list.push_back(test_build_and_tests());
  list.push_back(test_binary_not_stale());
  list.push_back(test_no_source_newer_than_binary());
  list.push_back(test_memory_dirs_sane());
  list.push_back(test_no_hardcoded_lists());
  list.push_back(test_yaml_config());
  list.push_back(test_toml_config_presence());
  list.push_back(test_vesk_env_vs_config());
  list.push_back(test_backup_system());
  list.push_back(test_no_tilde_paths());
  list.push_back(test_self_contained());
  list.push_back(test_vesk_dirs_present());
  list.push_back(test_bash_timeouts());
  list.push_back(test_provider_errors());
  list.push_back(test_orvat_vs_mlx_tarvo_port());
  list.push_back(test_cua_driver_ready());
  // This call yields a range of checks, not one, so its results are moved in one at a time and
  // keep their place before the last check.
  for (Check& c : test_desktop_ready()) list.push_back(std::move(c));
  list.push_back(test_codex_ready());
  print_report(list);
  // Only Fail counts here; Warn and Skip appear in the report but leave the exit status alone.
  std::uint32_t failed = 0;
  for (const Check& c : list)
    if (c.status == CheckStatus::Fail) ++failed;
  return failed;
}

Result<void> run() {
  auto failed = run_checks();
  if (!failed) return std::unexpected(std::move(failed.error()));
  if (*failed > 0) {
    std::cerr << "\n" << *failed << " check(s) failed. Fix before claiming the build works.\n";
    std::cerr.flush();
    // std::exit does not return, so a caller gets control back only when no check failed or
    // run_checks gave an error.
    std::exit(1);
  }
  return {};
}

}  // namespace vesk::doctor
