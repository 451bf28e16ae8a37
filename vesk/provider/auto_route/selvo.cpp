// Running the routing helper and reading its answer.
#include "vesk/provider/auto_route/selvo.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <limits>

#include "vesk/provider/text_util.h"
#include "vesk/util/env_lock.h"
#include "vesk/util/rt/process.h"
#include "vesk/util/utf8.h"

namespace vesk::provider::auto_route::selvo {
namespace {

std::atomic<std::int64_t> g_limit_ms{
    std::chrono::duration_cast<std::chrono::milliseconds>(kRouteTimeLimit).count()};

std::filesystem::path helper_dir(const std::string& home) {
  return std::filesystem::path(home) / ".claude" / "skills" / "selvo";
}

rt::Command python_command(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  rt::Command cmd;
  cmd.argv.push_back("python3");
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.cwd = dir;
  cmd.in = rt::Stdio::Null;
  cmd.out = rt::Stdio::Pipe;
  cmd.err = rt::Stdio::Pipe;
  cmd.output_cap = std::numeric_limits<std::size_t>::max();
  cmd.kill_on_exit = true;
  return cmd;
}

// The name on the first "✓ Switched vesk to " line with a non-blank remainder.
std::optional<std::string> chosen_provider(std::string_view out) {
  while (!out.empty()) {
    const auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(kSwitchedPrefix)) continue;
    const std::string_view name = trim_ws(line.substr(kSwitchedPrefix.size()));
    if (!name.empty()) return std::string(name);
  }
  return std::nullopt;
}

}  // namespace

std::chrono::milliseconds route_time_limit() {
  return std::chrono::milliseconds(g_limit_ms.load());
}
void set_route_time_limit(std::chrono::milliseconds limit) { g_limit_ms.store(limit.count()); }

Result<ProcessOutput> run_with_timeout(const std::filesystem::path& dir,
                                       const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit) {
  rt::Command cmd = python_command(dir, args);
  // The runner waits on the child and its pipes together, reading as it goes, so a chatty
  // helper never blocks on a full pipe; at the limit the whole group is killed and reaped,
  // children the helper started included.
  cmd.timeout = limit;
  auto ran = rt::run(cmd);
  if (!ran) return fail(Error::config(fmt::format("auto-route failed: {}", ran.error().message())));
  if (ran->timed_out) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    return fail(Error::config(fmt::format("selvo auto-route timed out after {}s", secs)));
  }
  ProcessOutput out;
  out.exit_code = ran->status.code.value_or(-1);
  out.out = std::move(ran->out);
  out.err = std::move(ran->err);
  return out;
}

Result<std::pair<std::string, std::string>> run_auto_route_with_output(bool next) {
  const auto home = vesk::util::env::get("HOME");
  if (!home) return fail(Error::config("auto-route: HOME not set"));
  std::vector<std::string> args = {"-m", "selvo", "auto-route", "vesk"};
  if (next) args.push_back("--next");
  auto ran = run_with_timeout(helper_dir(*home), args, route_time_limit());
  if (!ran) return fail(std::move(ran.error()));
  std::string out = vesk::util::to_utf8_lossy(ran->out);
  if (ran->exit_code != 0) {
    std::string_view why = trim_ws(out);
    const std::string err = vesk::util::to_utf8_lossy(ran->err);
    if (why.empty()) why = trim_ws(err);
    if (why.empty()) why = "selvo auto-route failed";
    return fail(Error::config(std::string(why)));
  }
  auto name = chosen_provider(out);
  if (!name) return fail(Error::config("auto-route: could not detect chosen provider from output"));
  return std::pair{std::move(*name), std::move(out)};
}

Result<std::string> run_auto_route(bool next) {
  auto r = run_auto_route_with_output(next);
  if (!r) return fail(std::move(r.error()));
  return std::move(r->first);
}

std::string python_string_literal(std::string_view name) {
  std::string lit = "'";
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    // C1 controls arrive as two UTF-8 bytes, U+0080..U+009F.
    if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(name[i + 1]) <= 0x9f) {
      lit += fmt::format("\\x{:02x}", static_cast<unsigned char>(name[i + 1]));
      i += 2;
      continue;
    }
    switch (c) {
      case '\\':
        lit += "\\\\";
        break;
      case '\'':
        lit += "\\'";
        break;
      case '"':
        lit += "\\\"";
        break;
      case '\n':
        lit += "\\n";
        break;
      case '\r':
        lit += "\\r";
        break;
      case '\t':
        lit += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          lit += fmt::format("\\x{:02x}", c);
        } else {
          lit += static_cast<char>(c);
        }
    }
    ++i;
  }
  lit += "'";
  return lit;
}

void mark_provider_limited(std::string_view name) {
  const auto home = vesk::util::env::get("HOME");
  if (!home) return;
  // The program text is valid UTF-8 whatever the name held, or python would refuse it.
  const std::string program =
      "from selvo.commands.auto_route.reset_state import mark_limited; mark_limited(" +
      python_string_literal(vesk::util::to_utf8_lossy(name)) + ")";
  rt::Command cmd = python_command(helper_dir(*home), {"-c", program});
  (void)rt::run(cmd);
}

bool is_rate_limit(const Error& error) {
  if (error.kind() == Error::Kind::Http) return error.http_status() == 429;
  if (error.kind() != Error::Kind::Provider) return false;
  static constexpr std::string_view kPhrases[] = {"429",
                                                  "rate_limit",
                                                  "Too Many Requests",
                                                  "credit balance is too low",
                                                  "insufficient_quota",
                                                  "billing",
                                                  "out of credits"};
  for (std::string_view p : kPhrases)
    if (error.message().find(p) != std::string::npos) return true;
  return false;
}

}  // namespace vesk::provider::auto_route::selvo
