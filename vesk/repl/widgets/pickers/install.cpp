// The overlay slots of the frame, filled with this module's widgets.
#include "vesk/repl/commands/palette.h"
#include "vesk/repl/loop/draw_ui/draw_ui.h"
#include "vesk/repl/rendering/theme.h"
#include "vesk/repl/widgets/brand/brand.h"
#include "vesk/repl/widgets/pickers/pickers.h"

namespace vesk::repl::widgets::pickers {

// Registers one draw function per overlay slot, so the frame can draw these widgets through the
// slots. Each function builds its widget from the application state at the moment of drawing. The
// model, folder and provider slots dereference their state without a test, so they may be called
// only while that state is set.
void install() {
  auto& slots = loop::draw_ui::overlay_slots();
  slots.model_picker = [](tui::Frame& f, AppState& s) {
    ModelPickerWidget{*s.model_picker}.render(f.area(), f.buffer());
  };
  slots.folder_modal = [](tui::Frame& f, AppState& s) {
    FolderModalWidget{*s.folder_modal}.render(f.area(), f.buffer());
  };
  slots.provider_picker = [](tui::Frame& f, AppState& s) {
    ProviderPickerWidget{*s.provider_picker}.render(f.area(), f.buffer());
  };
  slots.command_palette = [](tui::Frame& f, AppState& s) {
    CommandPaletteModal m;
    m.query = s.palette_query;
    for (auto& e : commands::palette::command_palette::candidates(m.query))
      m.entries.push_back({std::move(e.name), std::move(e.description)});
    // The cursor may point past a list that typing has shortened: 9 with four entries becomes 3.
    // The empty case is apart because size() - 1 would wrap.
    m.selected = m.entries.empty() ? 0 : std::min(s.palette_cursor, m.entries.size() - 1);
    m.accent = rendering::theme::safe_color(brand::accent_rgb());
    m.render(f.area(), f.buffer());
  };
  slots.palette_popup = [](tui::Frame& f, const AppState& s, tui::Rect area) {
    PalettePopupWidget{s.palette_selected, s.palette_matches}.render(area, f.buffer());
  };
}

}  // namespace vesk::repl::widgets::pickers
