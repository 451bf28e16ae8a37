// Narration lines. The engine calls teach for every event, streamed deltas included, so the
// events without a line return before anything is allocated.
#include "vesk/teacher/narrate.h"

#include <array>
#include <utility>

#include "vesk/teacher/flags.h"
#include "vesk/util/text_case.h"

namespace vesk::teacher {
namespace narrate {
namespace {

// Maps an engine event to at most one line of text. teach checks the enabled switch first and
// hands the terse switch on; narrate then picks by event type, and tool calls go on to a table of
// name prefixes. Errors and finished loops are narrated even when terse.
std::string lower(std::string_view name) { return util::lower_full(name); }

struct Kind {
  std::array<std::string_view, 3> prefixes;  // unused slots empty
  std::string_view line;
};

// No prefix here begins another one, so the order of rows does not matter; with overlapping
// prefixes the earlier row would win.
constexpr std::array<Kind, 4> kKinds = {{
    {{"grep", "rg", "glob"}, "Searching before editing \u2014 read the code before changing it."},
    {{"read", "cat"}, "Reading the file first so the edit is grounded in what's actually there."},
    {{"edit", "write"}, "Making the change now that the surrounding code is understood."},
    {{"bash", "shell"}, "Running a command to observe real state, not assume it."},
}};

}  // namespace

std::string tool_line(std::string_view name) {
  const std::string folded = lower(name);
  std::string_view n = folded;
  for (const Kind& k : kKinds) {
    for (std::string_view p : k.prefixes) {
      // Any name starts with an empty string, so without the check "edit" would match the blank
      // third slot of the read row.
      if (!p.empty() && n.starts_with(p)) return std::string(k.line);
    }
  }
  return "Calling `" + std::string(name) + "` \u2014 using a tool instead of guessing.";
}

std::optional<std::string> narrate(const engine::EmbedEvent& event, bool terse) {
  using E = engine::EmbedEvent;
  if (const auto* call = event.get_if<E::ToolCall>()) {
    if (terse) return std::nullopt;
    return tool_line(call->name);
  }
  if (const auto* error = event.get_if<E::Error>()) {
    std::string_view first = error->message;
    // "boom\r\nsecond line" becomes "boom"; a message without a line feed is used whole.
    if (auto lf = first.find('\n'); lf != std::string_view::npos) {
      first = first.substr(0, lf);
      if (first.ends_with('\r')) first.remove_suffix(1);
    }
    return "That step failed \u2014 reading the error before retrying: " + std::string(first);
  }
  if (event.get_if<E::Done>() != nullptr) {
    return std::string(
        "Task loop finished \u2014 stopping because the goal is met, not out of effort.");
  }
  return std::nullopt;
}

}  // namespace narrate

std::optional<std::string> teach(const engine::EmbedEvent& event) {
  if (!flags::enabled()) return std::nullopt;
  return narrate::narrate(event, flags::terse());
}

}  // namespace vesk::teacher
