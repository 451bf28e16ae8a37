// The pickers' openers.
#include "vesk/engine/engine.h"
#include "vesk/repl/loop/run/switching/switching.h"

namespace vesk::repl::loop::run {

namespace pending_drain::open_pickers {
// Opens a picker by building a fresh state around the engine's current model or provider,
// replacing one already open, and marking the screen dirty so that it appears with the next draw.
void open_model_picker(AppState& state, const engine::Engine& engine) {
  ModelPickerState p = ModelPickerState::create();
  p.current_model = engine.provider_model();
  state.model_picker = std::move(p);
  state.dirty = true;
}

void open_provider_picker(AppState& state, const engine::Engine& engine) {
  state.provider_picker = ProviderPickerState::create(engine.provider_name());
  state.dirty = true;
}
}  // namespace pending_drain::open_pickers

}  // namespace vesk::repl::loop::run
