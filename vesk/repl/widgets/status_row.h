// The chrome's one-row pieces: the status bar, the separators and the notice row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/repl/widgets/context_stat/context_stat.h"
#include "vesk/tui/buffer.h"
#include "vesk/tui/rect.h"
#include "vesk/tui/style.h"

namespace vesk::repl::widgets {

namespace status_bar::style_for {
// The style of a status-bar segment of `kind`.
tui::Style style_for(std::uint8_t kind, std::string_view mode_label);
}  // namespace status_bar::style_for

// Background monitors still running, from the process-wide registry.
std::uint64_t running_monitors();

struct StatusBarWidget {
  std::string mode_label;
  context_stat::UsageStats usage;
  std::optional<std::string> added_dir;
  std::uint64_t queued = 0;
  std::optional<std::string> info;
  bool steering = false;
  std::optional<std::uint64_t> monitors;  // read from the registry when unset

  void render(tui::Rect area, tui::Buffer& buf) const;
};

struct SeparatorWidget {
  tui::Color color = tui::Color::DarkGray;
  void render(tui::Rect area, tui::Buffer& buf) const;
};

namespace chrome_render::render_notice {
// The notice in role "notice", cut with "..." to the row's width.
void render_notice(std::string_view notice, tui::Rect area, tui::Buffer& buf);
}  // namespace chrome_render::render_notice

}  // namespace vesk::repl::widgets
