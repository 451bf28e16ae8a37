// The per-project todo checklist: its records, its TOML file under ~/.vesk/todos, the coercion of
// the loose shapes models send a list in, and the todo_write tool that replaces the list.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/tool/tool.h"

namespace vesk::tool::todo_write {

std::unique_ptr<Tool> factory();

enum class TodoStatus { Pending, InProgress, Completed, Cancelled };

std::string_view status_word(TodoStatus s);

struct TodoItem {
  std::string id;
  std::string content;
  TodoStatus status = TodoStatus::Pending;
  std::optional<std::string> priority;
  bool operator==(const TodoItem&) const = default;
};

struct TodoFile {
  std::vector<TodoItem> todos;
};

// Members content, id, priority (when present), status.
nlohmann::json to_json(const TodoItem& item);
nlohmann::json to_json(const std::vector<TodoItem>& items);

namespace persistence {
// The last component of `cwd`, or "unknown" when there is none or it is not valid UTF-8.
std::string project_name(const std::filesystem::path& cwd);
// ~/.vesk/todos/{project}-{digest}.toml: the digest of the full directory path keeps two
// projects whose folders share a name apart.
std::filesystem::path todos_path(const std::filesystem::path& cwd);
// The stored list; a missing, unreadable or malformed file gives an empty one.
std::vector<TodoItem> load_todos(const std::filesystem::path& cwd);
// The error is the text the model is shown.
std::expected<void, std::string> save_todos(const std::filesystem::path& cwd,
                                            const std::vector<TodoItem>& items);
// The written form of the file.
std::string to_toml(const std::vector<TodoItem>& items);
}  // namespace persistence

namespace coerce {
std::expected<std::vector<nlohmann::json>, std::string> coerce_todos_array(
    const nlohmann::json& input);
nlohmann::json normalize_item(const nlohmann::json& element, std::size_t position);
// The lenient mapping of status words; anything unknown is "pending".
std::string_view status_of_word(std::string_view word);
}  // namespace coerce

namespace parse {
std::expected<TodoItem, std::string> parse_todo_item(const nlohmann::json& element);
std::expected<TodoStatus, std::string> parse_status(std::string_view text);
}  // namespace parse

// Coercion then strict parsing; the error is "todos[{i}]: ..." or a coercion message.
std::expected<std::vector<TodoItem>, std::string> parse_input(const nlohmann::json& input);

// Two-space indented JSON, or "cannot format output: {error}".
std::expected<std::string, std::string> pretty(const nlohmann::json& value);

}  // namespace vesk::tool::todo_write
