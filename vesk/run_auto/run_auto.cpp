#include "vesk/run_auto/run_auto.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "vesk/engine/engine.h"
#include "vesk/engine/guards.h"
#include "vesk/session/session.h"
#include "vesk/util/platform.h"
#include "vesk/util/utf8.h"

namespace vesk::run_auto {

namespace fs = std::filesystem;

namespace {

bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

std::string io_text(const std::error_code& ec) { return Error::io(ec).message(); }

}  // namespace

namespace task {

Result<std::string> resolve(const std::optional<fs::path>& task_file,
                            const std::optional<std::string>& prompt, std::istream& in) {
  if (task_file) {
    std::ifstream f(*task_file, std::ios::binary);
    if (!f) {
      const std::error_code ec(errno, std::generic_category());
      return fail(Error::cli(fmt::format("--task {}: {}", task_file->string(), io_text(ec))));
    }
    std::ostringstream ss;
    ss << f.rdbuf();
    if (f.bad()) {
      return fail(Error::cli(fmt::format("--task {}: {}", task_file->string(),
                                         io_text(std::make_error_code(std::errc::io_error)))));
    }
    return ss.str();
  }
  if (prompt && !blank(*prompt)) return *prompt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad())
    return fail(Error::cli(fmt::format("reading task from stdin: {}",
                                       io_text(std::make_error_code(std::errc::io_error)))));
  std::string text = ss.str();
  if (blank(text)) return fail(Error::cli("no task: pass --task FILE, a prompt, or pipe stdin"));
  return text;
}

}  // namespace task

namespace emit {

std::string line(std::string_view type, std::string_view status, std::string_view run_id,
                 const std::optional<std::string>& tombstone) {
  nlohmann::json j = {{"type", type},
                      {"status", status},
                      {"run_id", run_id},
                      {"tombstone", tombstone ? nlohmann::json(*tombstone) : nullptr}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void emit(std::ostream& out, std::string_view type, std::string_view status,
          std::string_view run_id, const std::optional<std::string>& tombstone) {
  out << line(type, status, run_id, tombstone);
  out.flush();
}

}  // namespace emit

namespace tombstone {

std::string truncate(std::string_view text, std::size_t max) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == max) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

std::uint64_t epoch_secs() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string task_line(std::string_view task) {
  std::string_view first = task.substr(0, task.find('\n'));
  if (first.ends_with('\r')) first.remove_suffix(1);
  std::string s = util::to_utf8_lossy(first);
  for (char& c : s)
    if (c == '"') c = '\'';
  s = truncate(s, 200);
  // What else a TOML basic string cannot hold as it is: the backslash and control characters.
  std::string out;
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

std::string text(std::string_view run_id, std::string_view status, std::int32_t exit_code,
                 std::uint64_t epoch, std::string_view task) {
  return fmt::format(
      "run_id = \"{}\"\nstatus = \"{}\"\nexit_code = {}\nepoch_secs = {}\ntask = \"{}\"\n", run_id,
      status, exit_code, epoch, task_line(task));
}

Result<fs::path> write(std::string_view run_id, std::string_view status, std::int32_t exit_code,
                       std::string_view task) {
  const fs::path dir = platform::home_dir().value_or(fs::path()) / ".vesk" / "runs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path path = dir / fmt::format("{}.toml", run_id);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return fail(Error::io(errno ? errno : EIO));
  f << text(run_id, status, exit_code, epoch_secs(), task);
  f.flush();
  if (!f) return fail(Error::io(EIO));
  return path;
}

}  // namespace tombstone

Result<void> run(const std::optional<fs::path>& task_file, const std::optional<std::string>& prompt,
                 engine::Engine& engine, session::Session& session, std::istream& in,
                 std::ostream& out) {
  auto task = task::resolve(task_file, prompt, in);
  if (!task) return fail(std::move(task.error()));
  session.push_user(*task);
  engine::truth_guard::autonomous::enable();
  const std::string run_id = session.id();
  emit::emit(out, "status", "run --auto: starting", run_id, std::nullopt);
  Result<void> turn = engine.run_turn_json(session);
  const bool ok = turn.has_value();
  std::optional<std::string> path;
  if (auto written = tombstone::write(run_id, ok ? "ok" : "error", ok ? 0 : 1, *task))
    path = written->string();
  emit::emit(out, "result", ok ? "ok" : "error", run_id, path);
  return turn;
}

}  // namespace vesk::run_auto
