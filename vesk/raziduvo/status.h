// The read-only report of the staging state behind `vesk raziduvo status`.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vesk/raziduvo/types.h"
#include "vesk/util/error.h"

namespace vesk::raziduvo::status {
namespace collect {
Result<types::RaziduvoStatus> collect_status();
}  // namespace collect
namespace list {
namespace read_symlink {
// The link with its content joined to the link's directory when relative; none for a path
// that is not a link.
std::optional<types::SymlinkTarget> read_symlink(const std::filesystem::path& link);
}  // namespace read_symlink
namespace list_final_slots {
// Every directory of the final lane, by name, with its active link and history ring.
std::vector<types::SlotStatus> list_final_slots(const std::filesystem::path& final_lane);
}  // namespace list_final_slots
namespace list_candidates {
std::vector<std::filesystem::path> list_candidates(const std::filesystem::path& test_lane);
}  // namespace list_candidates
}  // namespace list
namespace print {
namespace print_slot {
void print_slot(const types::SlotStatus& slot, const std::optional<std::string>& active_model,
                std::ostream& out);
}  // namespace print_slot
namespace print_status {
void print_status(const types::RaziduvoStatus& status, std::ostream& out);
}  // namespace print_status
}  // namespace print
namespace run {
// Collects and prints the report; a configuration that cannot be loaded prints nothing.
Result<void> run_status(std::ostream& out);
}  // namespace run
}  // namespace vesk::raziduvo::status
