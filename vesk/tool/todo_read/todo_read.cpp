// The todo_read tool: the stored checklist of the current project.
#include "vesk/tool/todo_read/todo_read.h"

#include "vesk/tool/registry.h"
#include "vesk/tool/todo_write/todo_write.h"

namespace vesk::tool::todo_read {
namespace {
using nlohmann::json;
namespace todo = todo_write;

class TodoReadTool final : public Tool {
 public:
  std::string_view name() const override { return "todo_read"; }
  std::string_view description() const override {
    return "Read the persisted task checklist for the current project from "
           "~/.vesk/todos/<project>.toml.";
  }
  std::optional<std::string_view> search_hint() const override {
    return "read the session task checklist";
  }
  json input_schema() const override {
    return {{"type", "object"}, {"properties", json::object()}};
  }
  bool is_concurrency_safe() const override { return true; }
  // The input is ignored; the working directory alone decides which project's checklist is read.
  ToolOutput call(json, const std::filesystem::path& cwd, std::stop_token) const override {
    json result = json::object();
    result["path"] = todo::persistence::todos_path(cwd).string();
    result["project"] = todo::persistence::project_name(cwd);
    result["todos"] = todo::to_json(todo::persistence::load_todos(cwd));
    // Formatting can fail, for example on text that is not valid UTF-8, and that becomes an error
    // result instead of an exception.
    auto text = todo::pretty(result);
    if (!text) return ToolOutput::err(text.error());
    return ToolOutput::ok(std::move(*text));
  }
};

// Registers the factory at program start; its declaration comes from the header, as the definition
// follows below.
const ToolRegistration kRegistration{{&factory}};
}  // namespace

std::unique_ptr<Tool> factory() { return std::make_unique<TodoReadTool>(); }

}  // namespace vesk::tool::todo_read
