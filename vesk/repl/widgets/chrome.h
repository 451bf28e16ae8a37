// The chrome block at the bottom of the full-screen session: separator, notice row, suggestion
// row, composer, separator and status bar.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/repl/widgets/context_stat/context_stat.h"
#include "vesk/tui/buffer.h"
#include "vesk/tui/rect.h"
#include "vesk/tui/textarea.h"

namespace vesk::repl::widgets {

// The composer's text, wrapped every `text width` columns after the prompt glyph, so that its
// height and the cursor arithmetic of the frame agree with what is drawn.
struct ComposerWidget {
  std::string_view prompt;
  const tui::TextArea* text = nullptr;
  bool focused = true;
  bool has_queued = false;

  void render(tui::Rect area, tui::Buffer& buf) const;
};

struct ChromeWidget {
  const tui::TextArea* composer = nullptr;
  bool idle_prompt = false;
  std::string mode_label;
  std::optional<std::string> added_dir;
  std::optional<std::string> notice;
  std::uint64_t queued = 0;
  context_stat::UsageStats usage;
  const std::vector<std::string>* suggestions = nullptr;  // only when the row is shown
  std::optional<std::string> info;
  bool steering = false;
  std::optional<std::uint64_t> monitors;  // the registry's count when unset

  // The prompt glyph for the idle flag.
  static std::string_view prompt_for(bool idle);
  void render(tui::Rect area, tui::Buffer& buf) const;
};

}  // namespace vesk::repl::widgets
