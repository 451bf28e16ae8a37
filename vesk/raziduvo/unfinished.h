// What a staging command killed part-way leaves behind: version folders still being written,
// copies in the SSD cache's staging area, and a smoke test's record of the model served before
// it, which a later command uses to serve that model again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vesk/util/error.h"

namespace vesk::raziduvo::unfinished {

// ".v3.partial": where version "v3" is written before it is renamed into place.
std::string partial_name(const std::string& version);
bool is_partial(const std::string& name);

struct Leftover {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
};
// Partial version folders under the final lane's slots, and staging copies of processes that
// have ended.
std::vector<Leftover> find(const std::filesystem::path& final_lane);
// Removes the partial version folders of one slot's weights folder.
void remove_partials(const std::filesystem::path& weights);
// Removes the staging area's copies of processes that have ended.
void remove_stale_staging(const std::filesystem::path& staging);

// A smoke test under way: the operation, the candidate and the model served before it.
struct PendingOp {
  std::string op;
  std::string candidate;
  std::optional<std::string> prior;
  std::uint32_t pid = 0;
};
std::filesystem::path pending_path();
Result<void> record(const PendingOp& op);
std::optional<PendingOp> load();
void clear();
// Whether the command that recorded `op` has ended without clearing it.
bool abandoned(const PendingOp& op);

}  // namespace vesk::raziduvo::unfinished
