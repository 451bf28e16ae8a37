// `vesk re`: the word picks the inspection command or the reverse-project command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vesk/util/error.h"

namespace vesk::re::run {
// Runs the command named exactly by `word`: addr, info, funcscan, locate, save or new.
Result<void> handle(std::string_view word, const std::vector<std::string>& args);
}  // namespace vesk::re::run
