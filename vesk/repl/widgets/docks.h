// The docks above the sub-agent rows (todo, question, permission, revert) and the rule that
// hides the suggestion row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/tui/text.h"

namespace vesk::repl::widgets {

namespace docks {

enum class TodoStatus { Pending, InProgress, Completed, Cancelled };
struct TodoItem {
  std::string content;
  TodoStatus status = TodoStatus::Pending;
};

struct RewindEntryView {
  std::string label;
  std::size_t number = 0;
};

// What the docks read of the session.
struct DocksInput {
  std::uint8_t visible = 0;  // bit 0 todo, 1 question, 2 permission, 3 revert
  std::string cwd;
  std::optional<std::string> question;                 // the needs-input question
  std::optional<std::string> permission;               // the pending dialog's prompt text
  std::optional<std::vector<RewindEntryView>> rewind;  // while the rewind modal is open
};

namespace todo {
// The todo list of `cwd`. The planning tools keep no list yet, so it is empty.
std::vector<TodoItem> load_todos(std::string_view cwd);
std::vector<tui::Line> lines_for(const std::vector<TodoItem>& items);
std::vector<tui::Line> lines(const DocksInput& in);
}  // namespace todo
namespace question {
std::vector<tui::Line> lines(const DocksInput& in);
}
namespace permission {
std::vector<tui::Line> lines(const DocksInput& in);
}
namespace revert {
std::vector<tui::Line> lines(const DocksInput& in);
}

namespace build_lines {
std::vector<tui::Line> build_lines(const DocksInput& in);
}
namespace height {
std::size_t height(const DocksInput& in);
}

}  // namespace docks

namespace suggestions {

struct SuppressInput {
  bool thinking = false;
  bool permission_pending = false;
  bool needs_input = false;
  bool composer_has_text = false;
  std::string_view mode_label;
  bool picker_open = false;  // model picker or provider picker
};

namespace suppress_reason {
std::optional<std::string> suppress_reason(const SuppressInput& in);
}
// Whether the row shows: no reason and a non-empty list.
bool should_show(const SuppressInput& in, const std::optional<std::vector<std::string>>& list);
std::uint16_t height(const SuppressInput& in, const std::optional<std::vector<std::string>>& list);

}  // namespace suggestions

}  // namespace vesk::repl::widgets
