// One-pass hand-written parser of the vesk command line. Options are whole arguments matched
// exactly; value options take the next argument whatever it is; only the first bare word may
// name a subcommand.
#include "vesk/cli/cli.h"

#include <charconv>
#include <limits>

#include "vesk/util/utf8.h"

namespace vesk {
namespace {

// The arguments still to be read.
struct Cursor {
  std::vector<std::string> args;
  std::size_t pos = 0;

  bool done() const { return pos >= args.size(); }
  std::optional<std::string> next() {
    if (done()) return std::nullopt;
    return std::move(args[pos++]);
  }
  std::vector<std::string> rest() {
    std::vector<std::string> out;
    while (!done()) out.push_back(std::move(args[pos++]));
    return out;
  }
};

Result<std::string> next_value(Cursor& cur, const std::string& flag) {
  if (auto v = cur.next()) return std::move(*v);
  return fail(Error::cli("missing value for " + flag));
}

std::string next_or(Cursor& cur, const char* default_word) {
  if (auto v = cur.next()) return std::move(*v);
  return default_word;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

// A decimal number with an optional leading "+"; absent when empty, not digits or too large.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Bare words after `serve` are read over; an option it does not know is refused, so that a
// mistyped one never starts a server that listens with settings nobody asked for.
Result<void> parse_serve(Cli& cli, Cursor& cur) {
  cli.serve = true;
  while (auto arg = cur.next()) {
    if (*arg == "--stdio") {
      cli.serve_stdio = true;
    } else if (*arg == "--port") {
      if (auto v = cur.next()) cli.serve_port = parse_unsigned<std::uint16_t>(*v);
    } else if (*arg == "-h" || *arg == "--help") {
      cli.serve_help = true;
    } else if (!arg->empty() && arg->front() == '-') {
      return fail(Error::cli("unknown argument: " + *arg));
    }
  }
  return {};
}

void parse_run(Cli& cli, Cursor& cur, std::vector<std::string>& bare) {
  while (auto arg = cur.next()) {
    if (*arg == "--auto") {
      cli.run_auto = true;
    } else if (*arg == "--task") {
      if (auto v = cur.next()) cli.task_file = std::filesystem::path(*v);
    } else {
      bare.push_back(std::move(*arg));
    }
  }
}

void parse_export(Cli& cli, Cursor& cur) {
  cli.export_ = true;
  while (auto arg = cur.next()) {
    if (*arg == "--pdf") {
      cli.export_pdf = true;
    } else if (*arg == "--out") {
      if (auto v = cur.next()) cli.export_out = std::move(*v);
    } else if (arg->empty() || arg->front() != '-') {
      cli.export_id = std::move(*arg);
    }
  }
}

// Returns whether `word` names a subcommand; if so it has consumed what the subcommand takes.
Result<bool> try_dispatch(const std::string& word, Cli& cli, Cursor& cur,
                          std::vector<std::string>& bare) {
  if (word == "re") {
    cli.re_cmd = next_or(cur, "info");
    cli.re_args = cur.rest();
  } else if (word == "dev") {
    cli.dev = true;
    cli.dev_args = cur.rest();
  } else if (word == "run") {
    parse_run(cli, cur, bare);
  } else if (word == "dovk") {
    cli.dovk_args = cur.rest();
  } else if (word == "serve") {
    if (auto parsed = parse_serve(cli, cur); !parsed) return fail(std::move(parsed.error()));
  } else if (word == "train") {
    cli.train_cmd = next_or(cur, "status");
    cli.train_args = cur.rest();
  } else if (word == "agent") {
    cli.agent_cmd = next_or(cur, "list");
    cli.agent_args = cur.rest();
  } else if (word == "remote") {
    cli.remote_cmd = next_or(cur, "status");
  } else if (word == "switch") {
    cli.switch_to = join(cur.rest());
  } else if (word == "models") {
    cli.models = true;
  } else if (word == "export") {
    parse_export(cli, cur);
  } else if (word == "doctor") {
    cli.doctor = true;
  } else if (word == "version") {
    cli.version = true;
  } else if (word == "catalog") {
    cli.catalog_cmd = next_or(cur, "probe");
    cli.catalog_args = cur.rest();
  } else if (word == "targets") {
    cli.targets = true;
  } else if (word == "desktop") {
    cli.desktop_args = cur.rest();
  } else if (word == "raziduvo") {
    cli.raziduvo_cmd = next_or(cur, "status");
    cli.raziduvo_args = cur.rest();
  } else if (word == "auto-route") {
    cli.auto_route_arg = join(cur.rest());
  } else {
    return false;
  }
  return true;
}

// Applies `arg` when it is an option; returns false when it is not one.
Result<bool> apply_option(const std::string& arg, Cli& cli, Cursor& cur) {
  auto value = [&](std::optional<std::string>& field) -> Result<bool> {
    auto v = next_value(cur, arg);
    if (!v) return fail(std::move(v.error()));
    field = std::move(*v);
    return true;
  };
  auto path_value = [&](std::optional<std::filesystem::path>& field) -> Result<bool> {
    auto v = next_value(cur, arg);
    if (!v) return fail(std::move(v.error()));
    field = std::filesystem::path(*v);
    return true;
  };
  auto flag = [](bool& field) -> Result<bool> {
    field = true;
    return true;
  };

  if (arg == "-p" || arg == "--provider") return value(cli.provider);
  if (arg == "-m" || arg == "--model") return value(cli.model);
  if (arg == "-C" || arg == "--workdir") return path_value(cli.workdir);
  if (arg == "--prompt") return value(cli.prompt);
  if (arg == "--json") return flag(cli.json);
  if (arg == "--print-config") return flag(cli.print_config);
  if (arg == "--auto-route") return flag(cli.auto_route);
  if (arg == "--mlx-tarvo") return flag(cli.mlx_tarvo);
  if (arg == "--orchestrator") return flag(cli.orchestrator);
  if (arg == "--pm" || arg == "--permission-mode") return value(cli.permission_mode);
  if (arg == "--remote") return value(cli.remote);
  if (arg == "--rounds") {
    auto v = next_value(cur, arg);
    if (!v) return fail(std::move(v.error()));
    // A bad value clears an earlier good one: a repeated option replaces, it does not merge.
    cli.rounds = parse_unsigned<std::uint64_t>(*v);
    return true;
  }
  if (arg == "--context") return value(cli.context);
  if (arg == "--arena") return value(cli.arena);
  if (arg == "--doctor") return flag(cli.doctor);
  if (arg == "-h" || arg == "--help") return flag(cli.help);
  if (arg == "-V" || arg == "--version") return flag(cli.version);
  return false;
}

}  // namespace

Result<Cli> Cli::parse(std::span<const std::string> args) {
  Cursor cur;
  for (std::size_t i = 1; i < args.size(); ++i) cur.args.push_back(util::to_utf8_lossy(args[i]));

  Cli cli;
  std::vector<std::string> bare;
  while (auto arg = cur.next()) {
    auto applied = apply_option(*arg, cli, cur);
    if (!applied) return fail(std::move(applied.error()));
    if (*applied) continue;
    if (!arg->empty() && arg->front() == '-') return fail(Error::cli("unknown argument: " + *arg));
    if (bare.empty()) {
      auto dispatched = try_dispatch(*arg, cli, cur, bare);
      if (!dispatched) return fail(std::move(dispatched.error()));
      if (*dispatched) continue;
    }
    bare.push_back(std::move(*arg));
  }
  if (!cli.prompt && !bare.empty()) cli.prompt = join(bare);
  return cli;
}

Result<Cli> Cli::parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  args.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return parse(std::span<const std::string>(args));
}

}  // namespace vesk
