// The effort behind a read-write lock; the display mode as one atomic byte.
#include "vesk/reasoning/flags.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace vesk::reasoning::flags {
namespace {
std::shared_mutex effort_mutex;
std::string effort_value;
std::atomic<std::uint8_t> DISPLAY{static_cast<std::uint8_t>(Display::summary)};
}  // namespace

Display display_mode(std::string_view text) {
  if (text == "full") return Display::full;
  if (text == "off") return Display::off;
  return Display::summary;
}

std::string effort() {
  std::shared_lock lock(effort_mutex);
  return effort_value;
}

void set_effort(std::string effort) {
  std::unique_lock lock(effort_mutex);
  effort_value = std::move(effort);
}

Display set_display(std::string_view text) {
  const Display mode = display_mode(text);
  DISPLAY.store(static_cast<std::uint8_t>(mode), std::memory_order_relaxed);
  return mode;
}

Display display_value() { return static_cast<Display>(DISPLAY.load(std::memory_order_relaxed)); }

std::string display() {
  switch (display_value()) {
    case Display::off:
      return "off";
    case Display::full:
      return "full";
    case Display::summary:
      break;
  }
  return "summary";
}

}  // namespace vesk::reasoning::flags
