// The console trace buffer the full-screen session shows on its redraw tick. Lines arrive from
// the trace emitter while the console switch is on; at most 256 wait, later ones are dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

namespace vesk::log::console {

inline std::atomic<bool> CONSOLE{false};
inline constexpr std::size_t kCapacity = 256;

inline void set_console(bool on) { CONSOLE.store(on, std::memory_order_relaxed); }
inline bool console_enabled() { return CONSOLE.load(std::memory_order_relaxed); }

// Dropped when kCapacity lines are already waiting.
void push(std::string line);
namespace drain {
// The waiting lines, oldest first; the buffer is left empty.
std::vector<std::string> drain();
}  // namespace drain

}  // namespace vesk::log::console
