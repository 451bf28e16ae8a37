// Running the outside dovk tool: finding it, one command in a directory with both outputs
// drained by reader threads, a deadline for the read-only commands, and one typed operation
// per tool command.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/dovk/types/branch.h"
#include "vesk/dovk/types/diff.h"
#include "vesk/dovk/types/log.h"
#include "vesk/dovk/types/restore.h"
#include "vesk/dovk/types/snapshot.h"
#include "vesk/dovk/types/status.h"
#include "vesk/dovk/types/tag.h"
#include "vesk/dovk/types/verify.h"
#include "vesk/util/error.h"
#include "vesk/util/rt/process.h"

namespace vesk::dovk::functions {

using Args = std::vector<std::string>;

// DOVK_BIN when set and not empty, else ~/.local/bin/dovk when it is a regular file, else
// "dovk" for PATH to find. Looked up for every run.
std::filesystem::path dovk_bin();
// The read-only commands (log, diff, status, verify) get VESK_DOVK_TIMEOUT_SECS seconds, 30 by
// default; the others none.
std::optional<std::chrono::seconds> dovk_timeout(const Args& args);

struct RawResult {
  std::string out;  // whole, lossy UTF-8
  std::string err;  // trimmed
  bool success = false;
};

struct WaitResult {
  rt::ExitStatus status;
  std::string out;
  std::string err;
};

// Polls the child every 20 ms while one thread per pipe drains it; kills it at the deadline
// with the error "timed out after {}s".
Result<WaitResult> wait_with_deadline(rt::Child& child,
                                      std::optional<std::chrono::seconds> deadline);

Result<RawResult> run_raw(const std::filesystem::path& dir, const Args& args);
// Standard output of a run that exited with 0, else "dovk {args} failed: {stderr}".
Result<std::string> run_ok(const std::filesystem::path& dir, const Args& args);

template <types::Report T>
Result<T> parse_toml(std::string_view text) {
  return types::read_report<T>(text);
}
template <types::Report T>
Result<std::string> to_toml(const T& report) {
  return types::write_toml(report);
}
template <types::Report T>
Result<std::string> to_json(const T& report) {
  return types::dump_json(report.to_json_value());
}

inline std::string short_(std::string_view text) { return types::short_id(text); }

Result<types::StatusReport> status(const std::filesystem::path& dir);
Result<types::SnapshotReport> snapshot(const std::filesystem::path& dir,
                                       const std::optional<std::string>& message);
Result<types::DiffReport> diff(const std::filesystem::path& dir);
Result<types::LogReport> log(const std::filesystem::path& dir, std::uint64_t max_entries);
Result<types::VerifyReport> verify(const std::filesystem::path& dir);
// Previews; with `force` and a plan that changes anything, applies it too.
Result<types::RestorePlan> restore(const std::filesystem::path& dir, std::string_view id,
                                   bool force);
Result<types::BranchReport> branch(const std::filesystem::path& dir);
Result<types::TagReport> tag(const std::filesystem::path& dir);

// One report of the tool as compact JSON ("log" keeps 50 entries).
Result<std::string> query_json(const std::filesystem::path& dir, std::string_view query);
// A report text of the named kind re-read and written as compact JSON.
Result<std::string> parse_report_json(std::string_view kind, std::string_view toml_text);

}  // namespace vesk::dovk::functions
