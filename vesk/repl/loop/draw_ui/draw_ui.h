// One frame of the full-screen session: measure the composer and the fixed regions, lay out the
// screen, draw every region and the overlays, place the cursor and the ghost hint. A frame
// writes back only the transcript's scroll offset and the jump hint's rectangle.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/repl/loop/draw_ui/layout.h"
#include "vesk/repl/state/app_state.h"
#include "vesk/repl/widgets/docks.h"
#include "vesk/repl/widgets/queued_preview.h"
#include "vesk/tui/terminal.h"

namespace vesk::repl::loop::draw_ui {

// Where the pickers, the folder modal, the palette modal and the palette popup plug in; an empty
// slot draws nothing. Overlays get the whole frame, the popup its region.
struct OverlaySlots {
  std::function<void(tui::Frame&, AppState&)> model_picker;
  std::function<void(tui::Frame&, AppState&)> folder_modal;
  std::function<void(tui::Frame&, AppState&)> provider_picker;
  std::function<void(tui::Frame&, AppState&)> command_palette;
  std::function<void(tui::Frame&, const AppState&, tui::Rect)> palette_popup;
};
OverlaySlots& overlay_slots();

void draw_ui(tui::Frame& frame, AppState& state);
// The same with the instant the spinners' elapsed times count to.
void draw_ui(tui::Frame& frame, AppState& state, Instant now);
void render_widgets(tui::Frame& frame, AppState& state, const FrameLayout& layout, Instant now);

// What the frame's widgets read of the state.
widgets::docks::DocksInput docks_input(const AppState& state);
widgets::suggestions::SuppressInput suppress_input(const AppState& state);
std::optional<std::string> suppress_reason(const AppState& state);
std::vector<widgets::queued_preview::Entry> queued_entries(const AppState& state);
// The chrome's notice: the reverse search, else the agent's question.
std::optional<std::string> notice_text(const AppState& state);
std::size_t running_agents(const AppState& state);

namespace render {
namespace banner {
void render(tui::Frame& frame, const AppState& state, const FrameLayout& layout);
}
namespace transcript::render {
void render(tui::Frame& frame, AppState& state, const FrameLayout& layout);
// Rows of the whole transcript at `width` as drawn (cached per cell between frames).
std::size_t total_rows(const AppState& state, std::uint16_t width);
}  // namespace transcript::render
namespace docks {
void render(tui::Frame& frame, const AppState& state, const FrameLayout& layout);
}
namespace jump_hint {
inline constexpr std::string_view kText = " Jump to bottom (ctrl+End) ↓ ";
void render(tui::Frame& frame, AppState& state, const FrameLayout& layout);
}  // namespace jump_hint
namespace agent_status {
void render(tui::Frame& frame, const AppState& state, const FrameLayout& layout, Instant now);
namespace render_header {
void render_header(tui::Frame& frame, std::size_t running, tui::Rect row);
}
}  // namespace agent_status
namespace thinking_indicator {
void render(tui::Frame& frame, const AppState& state, const FrameLayout& layout, Instant now);
}
namespace queued_preview {
void render(tui::Frame& frame, const AppState& state, const FrameLayout& layout);
}
namespace palette {
void render(tui::Frame& frame, const AppState& state, const FrameLayout& layout);
}
namespace chrome {
void render(tui::Frame& frame, const AppState& state, const FrameLayout& layout);
}
namespace model_picker_overlay {
void render(tui::Frame& frame, AppState& state);
}
namespace folder_modal_overlay {
void render(tui::Frame& frame, AppState& state);
}
namespace provider_picker_overlay {
void render(tui::Frame& frame, AppState& state);
}
namespace permission_dialog_overlay {
void render(tui::Frame& frame, AppState& state);
}
namespace command_palette_overlay {
void render(tui::Frame& frame, AppState& state);
}
namespace rewind_modal_overlay {
void render(tui::Frame& frame, AppState& state);
}
}  // namespace render

namespace ghost_hint {
void render(tui::Frame& frame, std::string_view hint, std::uint16_t x, std::uint16_t y,
            const FrameLayout& layout);
}

}  // namespace vesk::repl::loop::draw_ui
