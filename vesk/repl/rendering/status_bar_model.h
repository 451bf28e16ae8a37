// The full-screen status bar's content: styled-by-kind segments and the info text (provider and
// model, directory, branch).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/repl/widgets/context_stat/context_stat.h"

namespace vesk::repl::rendering::status_bar_model {

namespace state {
// Kinds: 0 the mode, 1 secondary text, 2 the added-directory warning, 3 counts and remote note.
struct SbSegment {
  std::string text;
  std::uint8_t kind = 0;
  bool operator==(const SbSegment&) const = default;
};

struct StatusBarModel {
  std::optional<std::string> added_dir;
  std::optional<std::string> info;
  std::string mode_label;
  std::uint64_t queued = 0;
  std::uint64_t monitors = 0;
  widgets::context_stat::UsageStats usage;
  bool steering = false;
  bool remote = false;
};
}  // namespace state

using state::SbSegment;
using state::StatusBarModel;

namespace segments {
std::vector<SbSegment> segments(const StatusBarModel& m);
}  // namespace segments

namespace info {
// "provider/model · dir · branch" with the empty parts left out.
std::string format(std::string_view provider, std::string_view model, std::string_view directory,
                   std::string_view branch);
}  // namespace info

}  // namespace vesk::repl::rendering::status_bar_model
