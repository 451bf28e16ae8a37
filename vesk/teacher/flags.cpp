// Relaxed atomics: a change takes effect from the next event the engine reports.
#include "vesk/teacher/flags.h"

#include <atomic>

namespace vesk::teacher::flags {
namespace {
std::atomic<bool> ENABLED{false};
std::atomic<bool> TERSE{false};
}  // namespace

bool enabled() { return ENABLED.load(std::memory_order_relaxed); }
void set_enabled(bool on) { ENABLED.store(on, std::memory_order_relaxed); }
bool terse() { return TERSE.load(std::memory_order_relaxed); }
void set_terse(bool on) { TERSE.store(on, std::memory_order_relaxed); }

}  // namespace vesk::teacher::flags
