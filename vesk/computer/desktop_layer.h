// What computer use asks of the desktop itself, whatever backend drives the application: whether
// a desktop is there at all, the process id and bundle identifier of an application when a
// session starts, and the bundle identifier the action pipeline checks against the allow and
// deny lists. Tests put their own layer in place.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace vesk::computer::desktop_layer {

struct Inspected {
  std::optional<std::uint32_t> pid;
  std::optional<std::string> bundle_id;
};

struct Layer {
  // Success, or the line naming what is missing.
  std::expected<void, std::string> (*available)();
  std::expected<Inspected, std::string> (*inspect)(const std::string& app);
  std::expected<std::string, std::string> (*bundle_id)(const std::string& app);
};

// The layer in use: the linked desktop's, unless a test replaced it.
const Layer& layer();
// nullptr puts the linked layer back. Not thread-safe; for tests only.
void set_layer_for_tests(const Layer* replacement);

// The X11 desktop's own functions.
Layer linked();

}  // namespace vesk::computer::desktop_layer
