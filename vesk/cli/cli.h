// The parsed command line of vesk: every option, subcommand word and subcommand argument list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vesk/util/error.h"

namespace vesk {

struct Cli {
  std::optional<std::uint64_t> rounds;
  std::vector<std::string> dev_args;
  std::vector<std::string> raziduvo_args;
  std::vector<std::string> train_args;
  std::vector<std::string> catalog_args;
  std::vector<std::string> agent_args;
  std::vector<std::string> re_args;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::filesystem::path> workdir;
  std::optional<std::string> prompt;
  std::optional<std::string> permission_mode;
  std::optional<std::string> remote;
  std::optional<std::string> remote_cmd;
  std::optional<std::string> switch_to;
  std::optional<std::string> auto_route_arg;
  std::optional<std::string> arena;
  std::optional<std::string> context;
  std::optional<std::string> raziduvo_cmd;
  std::optional<std::string> train_cmd;
  std::optional<std::string> catalog_cmd;
  std::optional<std::string> agent_cmd;
  std::optional<std::string> re_cmd;
  std::optional<std::vector<std::string>> desktop_args;
  std::optional<std::vector<std::string>> dovk_args;
  std::optional<std::string> export_id;
  std::optional<std::string> export_out;
  std::optional<std::filesystem::path> task_file;
  std::optional<std::uint16_t> serve_port;
  bool print_config = false;
  bool json = false;
  bool help = false;
  bool version = false;
  bool auto_route = false;
  bool mlx_tarvo = false;
  bool orchestrator = false;
  bool models = false;
  bool doctor = false;
  bool dev = false;
  bool targets = false;
  bool serve = false;
  bool serve_stdio = false;
  // -h or --help after `serve`: its own usage, not the program's.
  bool serve_help = false;
  bool export_ = false;  // the `export` word
  bool export_pdf = false;
  bool run_auto = false;

  // Parses the process arguments; the first (the program's name) is skipped. Arguments that are
  // not valid UTF-8 are taken with U+FFFD in place of the bad bytes. Fails only with a Cli error:
  // "unknown argument: {}" or "missing value for {}".
  static Result<Cli> parse(std::span<const std::string> args);
  static Result<Cli> parse(int argc, const char* const* argv);
};

}  // namespace vesk
