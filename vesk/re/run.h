// `vesk re <word> <args…>`: the dispatcher and the inspection commands. Each command reads the
// binary whole, prints its report and returns; failures come back as an Error with the text the
// top level prints.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/util/error.h"

namespace vesk::re {

namespace run_addr {
Result<void> run_addr(const std::vector<std::string>& args, std::ostream& out = std::cout);
}  // namespace run_addr

namespace run_info {
Result<void> run_info(const std::vector<std::string>& args, std::ostream& out = std::cout);
}  // namespace run_info

namespace run_funcscan {
Result<void> run_funcscan(const std::vector<std::string>& args, std::ostream& out = std::cout);
}  // namespace run_funcscan

namespace read_binary {
// The whole file; the system's reason as an I/O error when it cannot be read.
Result<std::vector<std::uint8_t>> read_binary(const std::filesystem::path& path);
}  // namespace read_binary

}  // namespace vesk::re
