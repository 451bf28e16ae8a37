/*
 * Turns a finished run and an optional gate result into a TOML file. build copies the values into
 * one record, to_toml serializes it, and write creates the directory, derives the file name from
 * the record and stores the text. Errors come back as strings whose prefix tells which step
 * failed.
 */
#include "vesk/eval/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>

#include "vesk/util/error.h"

namespace vesk::eval::report {

EvalReport build::build(const RunResult& run, const std::optional<std::string>& quant,
                        const std::optional<gate::GateResult>& gate) {
  EvalReport r;
  r.model = run.model;
  r.quant = quant;
  r.eval_set = run.eval_set;
  r.set_version = run.set_version;
  r.seed = run.seed;
  r.score = run.score;
  // The three gate fields are set together or not at all, so a report never shows a verdict
  // without its scores.
  if (gate) {
    r.reference_score = gate->reference_score;
    r.delta = gate->delta;
    r.verdict = gate->verdict;
  }
  r.task = run.task;
  return r;
}

std::expected<std::string, std::string> to_toml::to_toml(const EvalReport& report) {
  auto text = record::write_toml(report);
  if (!text) return std::unexpected("report serialize error: " + text.error());
  return std::move(*text);
}

std::string write::file_name(const EvalReport& report) {
  std::string name = report.model + "-" + report.quant.value_or("base") + "-" + report.eval_set +
                     "-seed" + std::to_string(report.seed) + ".toml";
  // Runs over the whole name, so a slash in the model, label or set name cannot turn into a
  // subdirectory.
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

std::expected<std::filesystem::path, std::string> write::write(const EvalReport& report,
                                                               const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create report dir: " + Error::io(ec).message());
  const std::filesystem::path path = dir / file_name(report);
  // Serialized before the file is opened: O_TRUNC empties an existing report, which should not
  // happen for a record that cannot be written.
  auto text = to_toml::to_toml(report);
  if (!text) return std::unexpected(text.error());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected("cannot write report: " + Error::io(errno).message());
  std::string_view rest = *text;
  int err = 0;
  // write may take only part of the text, so the loop goes on with the rest; a call interrupted by
  // a signal is repeated.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // close can report a late write error, but an earlier one is kept, as it names the first cause.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return std::unexpected("cannot write report: " + Error::io(err).message());
  return path;
}

}  // namespace vesk::eval::report
