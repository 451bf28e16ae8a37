// The slot through which the detection handlers reach the model picker's refresh.
#include "vesk/repl/state/pickers.h"

#include <atomic>

namespace vesk::repl {
namespace {
std::atomic<ModelPickerRefresh> g_refresh{nullptr};
}

void set_model_picker_refresh(ModelPickerRefresh fn) { g_refresh.store(fn); }

void refresh_items(ModelPickerState& picker) {
  if (auto fn = g_refresh.load()) fn(picker);
}

}  // namespace vesk::repl
