// `vesk dovk <command> [arguments] [--format toml]`: one dovk operation in the current
// directory, its report printed as plain text or TOML.
#pragma once

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "vesk/util/error.h"

namespace vesk::dovk::cli {

namespace args {
// The TOML flag (the last format option decides) and the arguments left, in order.
std::pair<bool, std::vector<std::string>> take_format(const std::vector<std::string>& args);
}  // namespace args

namespace run {
extern const char* const kUsage;
Result<void> run(const std::vector<std::string>& args, std::ostream& out = std::cout);
}  // namespace run

}  // namespace vesk::dovk::cli
