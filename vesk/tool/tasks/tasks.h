// The persistent task list with dependencies and owners, one JSON-lines file per named list under
// ~/.vesk/tasks, and the four tools over it.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vesk/tool/tool.h"

namespace vesk::tool::tasks {

enum class TaskStatus { Pending, InProgress, Completed };

// "Pending", "InProgress", "Completed": the file's and task_get's spelling.
std::string_view status_name(TaskStatus s);

struct Task {
  std::string id;
  std::string subject;
  std::string description;
  TaskStatus status = TaskStatus::Pending;
  std::optional<std::string> owner;
  std::vector<std::string> blocks;
  std::vector<std::string> blocked_by;
  std::optional<std::string> active_form;
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
};

namespace model {
// One compact line, keys in field order.
std::string to_line(const Task& task);
// None for a line that is not a task.
std::optional<Task> from_line(std::string_view line);

class TaskStore {
 public:
  // Reads ~/.vesk/tasks/<list>.jsonl (./.vesk/... without a home); a missing or unreadable
  // file is an empty list. `for_change` holds an exclusive lock on a file beside the list from
  // here until the store is dropped, so that another process's change between this read and
  // the write is not lost.
  explicit TaskStore(std::string_view list, bool for_change = false);
  ~TaskStore();
  TaskStore(const TaskStore&) = delete;
  TaskStore& operator=(const TaskStore&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const Task* get(std::string_view id) const;
  // Sorted by id in byte order.
  std::vector<Task> list() const;
  // "t" and the milliseconds now, or the next number past every such id in the list, so that
  // ids never repeat.
  std::string next_id() const;

  std::expected<void, std::string> create(Task task);
  // False when the id is unknown (nothing is written).
  std::expected<bool, std::string> update(std::string_view id,
                                          const std::function<void(Task&)>& change);
  std::expected<bool, std::string> remove(std::string_view id);
  // Rewrites the whole file; the error names the path and the reason.
  std::expected<void, std::string> flush() const;

 private:
  std::filesystem::path path_;
  std::unordered_map<std::string, Task> tasks_;
  int lock_fd_ = -1;
};
}  // namespace model

namespace update {
void apply_fields(Task& task, const nlohmann::json& input);
}

namespace create {
std::unique_ptr<Tool> factory();
}
namespace list {
std::unique_ptr<Tool> get_factory();
std::unique_ptr<Tool> list_factory();
}  // namespace list
namespace update {
std::unique_ptr<Tool> factory();
}

}  // namespace vesk::tool::tasks
