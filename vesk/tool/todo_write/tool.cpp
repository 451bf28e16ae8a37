// The todo_write tool: the model's checklist for the current project, replaced whole.
#include <algorithm>

#include "vesk/tool/registry.h"
#include "vesk/tool/todo_write/todo_write.h"

namespace vesk::tool::todo_write {
namespace {
using nlohmann::json;

// Holds no state of its own: the list lives in the project's file, and each call reads and
// replaces it there.
class TodoWriteTool final : public Tool {
 public:
  std::string_view name() const override { return "todo_write"; }
  std::string_view description() const override {
    return "Update the session task checklist. Replaces the stored todo list for the current "
           "project (persisted to ~/.vesk/todos/<project>.toml).";
  }
  std::optional<std::string_view> search_hint() const override {
    return "manage the session task checklist";
  }
  json input_schema() const override {
    const auto described = [](const char* d) {
      return json{{"type", "string"}, {"description", d}};
    };
    // The enum must list the same words that parse::parse_status accepts. The schema shows the
    // strict form only; parse_input also takes looser shapes.
    json item = {{"type", "object"},
                 {"required", json::array({"id", "content", "status"})},
                 {"properties",
                  {{"id", described("Stable todo identifier.")},
                   {"content", described("Task description.")},
                   {"status",
                    {{"type", "string"},
                     {"enum", json::array({"pending", "in_progress", "completed", "cancelled"})}}},
                   {"priority", described("Optional priority hint.")}}}};
    return {{"type", "object"},
            {"properties",
             {{"todos",
               {{"type", "array"}, {"description", "The updated todo list."}, {"items", item}}}}},
            {"required", json::array({"todos"})}};
  }
  // Uses the same parser as call, so both accept and refuse the same inputs with the same text.
  ValidationResult validate_input(const json& input) const override {
    auto items = parse_input(input);
    if (!items) return ValidationResult::fail(items.error(), 1);
    return ValidationResult::valid();
  }
  ToolOutput call(json input, const std::filesystem::path& cwd, std::stop_token) const override {
    auto items = parse_input(input);
    if (!items) return ToolOutput::err(items.error());
    // Has to come before the save, which replaces the file and with it the only copy of the old
    // list.
    const auto old = persistence::load_todos(cwd);
    // True for an empty list as well, which is stored as empty either way. One pending,
    // in-progress or cancelled item is enough to keep the whole list.
    const bool all_done = std::all_of(items->begin(), items->end(), [](const TodoItem& i) {
      return i.status == TodoStatus::Completed;
    });
    const std::vector<TodoItem> stored = all_done ? std::vector<TodoItem>{} : *items;
    if (auto saved = persistence::save_todos(cwd, stored); !saved)
      return ToolOutput::err(saved.error());
    json result = json::object();
    result["message"] =
        "Todos have been modified successfully. Continue using the todo list to track progress.";
    // newTodos is the list as sent, after coercion; storedTodos is what the file now holds. They
    // differ only when a non-empty list was entirely completed: one finished item gives a newTodos
    // of one and an empty storedTodos.
    result["newTodos"] = to_json(*items);
    result["oldTodos"] = to_json(old);
    result["path"] = persistence::todos_path(cwd).string();
    result["project"] = persistence::project_name(cwd);
    result["storedTodos"] = to_json(stored);
    // The list is already saved at this point, so an error here concerns only the answer and does
    // not undo the write.
    auto text = pretty(result);
    if (!text) return ToolOutput::err(text.error());
    return ToolOutput::ok(std::move(*text));
  }
};

// Constructing this object at namespace scope registers the tool, so no other code in this file
// has to call factory.
const ToolRegistration kRegistration{{&factory}};
}  // namespace

std::unique_ptr<Tool> factory() { return std::make_unique<TodoWriteTool>(); }

}  // namespace vesk::tool::todo_write
