// `vesk train`: the word after `train`, the flags of `models` and `run`, and the handler that
// owns each word.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/util/error.h"

namespace vesk::app::train_commands {

using Args = std::vector<std::string>;

// The twelve lines `train help` prints; the program's --help carries the same block.
extern const std::string_view kHelp;

namespace args {
struct ModelsFlags {
  std::optional<std::string> source;
  std::optional<std::string> query;
  bool operator==(const ModelsFlags&) const = default;
};
ModelsFlags models_flags(const Args& args);

struct RunFlags {
  std::optional<std::string> config;
  bool dry_run = false;
  bool operator==(const RunFlags&) const = default;
};
RunFlags run_flags(const Args& args);
}  // namespace args

Result<void> handle_train_subcommand(const std::string& word, const Args& args, std::ostream& out);

}  // namespace vesk::app::train_commands
