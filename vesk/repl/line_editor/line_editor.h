// The line-mode front end's input line: the text being edited with a byte cursor, the prompts
// of this session for recall, and the few layout facts the chrome needs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::repl::line_editor {

class LineEditor {
 public:
  // Newest entries kept by save_history.
  static constexpr std::size_t kSavedHistory = 2000;

  std::optional<std::size_t> history_pos;
  std::string buffer;
  std::vector<std::string> history;
  std::string unsent;
  std::size_t cursor = 0;  // a byte offset, always on a character boundary
  std::uint16_t prompt_row = 0;
  bool indent = true;
  bool interrupted = false;

  void insert(char32_t c);
  void insert_str(std::string_view s);
  void backspace();
  void del();  // the Delete key
  void move_left();
  void move_right();
  void kill_to_end();
  void kill_to_start();
  void set(std::string_view text);
  // The trimmed text (kept in the history unless empty); the line starts over.
  std::string commit();
  void history_prev();
  void history_next();
  std::uint16_t display_lines(std::uint16_t width, std::uint16_t prompt_width) const;
  void load_history(const std::filesystem::path& path);
  void save_history(const std::filesystem::path& path) const;

 private:
  void show(std::size_t index);
};

}  // namespace vesk::repl::line_editor
