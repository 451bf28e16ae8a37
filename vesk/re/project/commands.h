// The reverse-project commands of `vesk re`: `new` files a binary into its project, `save` files
// a working copy as the next revision of a stage, `locate` reports where the project lies. Each
// takes the argument texts after its word and prints to standard output.
#pragma once

#include <string>
#include <vector>

#include "vesk/util/error.h"

namespace vesk::re {

namespace run_new {
Result<void> run_new(const std::vector<std::string>& args);
}  // namespace run_new

namespace run_save {
Result<void> run_save(const std::vector<std::string>& args);
}  // namespace run_save

namespace run_locate {
Result<void> run_locate(const std::vector<std::string>& args);
}  // namespace run_locate

}  // namespace vesk::re
