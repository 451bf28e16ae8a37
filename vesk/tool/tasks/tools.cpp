// The four task-list tools; each call opens the "default" list afresh.
#include <fmt/format.h>

#include "vesk/tool/helpers.h"
#include "vesk/tool/registry.h"
#include "vesk/tool/tasks/tasks.h"

namespace vesk::tool::tasks {
namespace {
using nlohmann::json;
// None of the tools takes a list name, so they all work on this one list.
constexpr std::string_view kList = "default";

// Takes the schema by value, so the shared constants below stay without a description.
json prop(json schema, const char* description) {
  schema["description"] = description;
  return schema;
}
const json kString = {{"type", "string"}};
const json kStringArray = {{"type", "array"}, {"items", {{"type", "string"}}}};

// The word "none" keeps the line in the task_get output from ending in nothing.
std::string joined_or_none(const std::vector<std::string>& ids) {
  return ids.empty() ? std::string("none") : fmt::format("{}", fmt::join(ids, ", "));
}

// The switch has no default, so a compiler can warn when a new status lacks a marker. The last
// return covers values outside the enum and shows them as pending.
std::string_view marker(TaskStatus s) {
  switch (s) {
    case TaskStatus::Pending:
      return "\u25CF";
    case TaskStatus::InProgress:
      return "\u25B6";
    case TaskStatus::Completed:
      return "\u2713";
  }
  return "\u25CF";
}

// Appends the strings under the key that the list does not hold yet, in input order. With [t3] and
// ["t2", "t2", 7] the list becomes [t3, t2]. A missing key or a value that is not an array changes
// nothing. Whether the ids name existing tasks is not checked.
void add_unique(std::vector<std::string>& list, const json& input, const char* key) {
  const auto it = input.find(key);
  if (it == input.end() || !it->is_array()) return;
  for (const auto& e : *it) {
    if (!e.is_string()) continue;
    const auto& id = e.get_ref<const std::string&>();
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
  }
}

// Does not declare itself safe to run concurrently, since each call rewrites the list.
class TaskCreateTool final : public Tool {
 public:
  std::string_view name() const override { return "task_create"; }
  std::string_view description() const override {
    return "Create a task in the task list with subject and description.";
  }
  json input_schema() const override {
    return {{"type", "object"},
            {"properties",
             {{"subject", prop(kString, "Brief title for the task (imperative).")},
              {"description", prop(kString, "Detailed requirements.")},
              {"active_form", prop(kString, "Present continuous for spinner.")}}},
            {"required", json::array({"subject", "description"})}};
  }
  ToolOutput call(json input, const std::filesystem::path&, std::stop_token) const override {
    // Both required fields are checked before the store is opened, so a bad call takes no lock and
    // does not touch the file.
    auto subject = helpers::get_str(input, "subject");
    if (!subject) return ToolOutput::err(subject.error().display());
    auto description = helpers::get_str(input, "description");
    if (!description) return ToolOutput::err(description.error().display());
    Task t;
    t.subject = std::string(*subject);
    t.description = std::string(*description);
    // Optional: a value that is not a string is treated as absent.
    if (const auto it = input.find("active_form"); it != input.end() && it->is_string())
      t.active_form = it->get<std::string>();
    // Opened for change before the id is chosen, so reading the list, picking the id and writing
    // happen under one lock. Otherwise two processes could pick the same id or overwrite each
    // other's task.
    model::TaskStore store(kList, true);
    t.id = store.next_id();
    // Copied because the task is moved into the store before the message is built.
    const std::string id = t.id;
    if (auto r = store.create(std::move(t)); !r) return ToolOutput::err(r.error());
    return ToolOutput::ok(fmt::format("Task #{} created: {}", id, *subject));
  }
};

class TaskGetTool final : public Tool {
 public:
  std::string_view name() const override { return "task_get"; }
  std::string_view description() const override { return "Get details of a specific task by ID."; }
  json input_schema() const override {
    return {{"type", "object"},
            {"properties", {{"task_id", prop(kString, "The task ID.")}}},
            {"required", json::array({"task_id"})}};
  }
  // A call only reads, through a store of its own, so it may run beside others.
  bool is_concurrency_safe() const override { return true; }
  ToolOutput call(json input, const std::filesystem::path&, std::stop_token) const override {
    auto id = helpers::get_str(input, "task_id");
    if (!id) return ToolOutput::err(id.error().display());
    // Opened without the lock, as nothing is written. The pointer from get refers to a task inside
    // this store, so the store must live until the text is formatted.
    const model::TaskStore store(kList);
    const Task* t = store.get(*id);
    if (!t) return ToolOutput::err(fmt::format("task #{} not found", *id));
    // The description comes last because it may run over several lines.
    return ToolOutput::ok(
        fmt::format("#{}: {}\n  status: {}\n  owner: {}\n  blocks: {}\n  blocked_by: {}\n  {}",
                    t->id, t->subject, status_name(t->status), t->owner.value_or("unassigned"),
                    joined_or_none(t->blocks), joined_or_none(t->blocked_by), t->description));
  }
};

class TaskListTool final : public Tool {
 public:
  std::string_view name() const override { return "task_list"; }
  std::string_view description() const override { return "List all tasks in the task list."; }
  json input_schema() const override {
    return {{"type", "object"}, {"properties", json::object()}, {"required", json::array()}};
  }
  bool is_concurrency_safe() const override { return true; }
  ToolOutput call(json, const std::filesystem::path&, std::stop_token) const override {
    // list returns copies, so the tasks outlive the temporary store.
    const auto all = model::TaskStore(kList).list();
    if (all.empty()) return ToolOutput::ok("(no tasks)");
    std::string out;
    for (const auto& t : all) {
      // The newline goes before each line but the first, so the output does not end with one.
      if (!out.empty()) out += '\n';
      // A started task reads "▶ #t5 Add login form [worker-2]"; without an owner the brackets are
      // left out.
      out += fmt::format("{} #{} {}{}", marker(t.status), t.id, t.subject,
                         t.owner ? fmt::format(" [{}]", *t.owner) : std::string());
    }
    return ToolOutput::ok(std::move(out));
  }
};

// Edits and deletes through one tool: the status word "deleted" picks removal, and anything else
// goes through update::apply_fields.
class TaskUpdateTool final : public Tool {
 public:
  std::string_view name() const override { return "task_update"; }
  std::string_view description() const override {
    return "Update a task's status, owner, or dependencies. Set status='deleted' to remove.";
  }
  json input_schema() const override {
    // These are the input words, which differ from the stored names such as "InProgress".
    json status = {{"type", "string"},
                   {"enum", json::array({"pending", "in_progress", "completed", "deleted"})}};
    return {{"type", "object"},
            {"properties",
             {{"task_id", prop(kString, "The task ID to update.")},
              {"status", prop(status, "New status.")},
              {"owner", prop(kString, "Assign owner (agent name).")},
              {"add_blocks", prop(kStringArray, "Task IDs this blocks.")},
              {"add_blocked_by", prop(kStringArray, "Task IDs blocking this.")}}},
            {"required", json::array({"task_id"})}};
  }
  ToolOutput call(json input, const std::filesystem::path&, std::stop_token) const override {
    auto id = helpers::get_str(input, "task_id");
    if (!id) return ToolOutput::err(id.error().display());
    // The lock is held until this call returns, so it covers both the lookup and the write.
    model::TaskStore store(kList, true);
    const auto status = input.find("status");
    // The type is tested first because get_ref throws on a value that is not a string. "deleted"
    // has to be caught here, as apply_fields would turn it into Pending.
    const bool deleting = status != input.end() && status->is_string() &&
                          status->get_ref<const std::string&>() == "deleted";
    // Both branches give the same result type: an error when the write failed, false when the id
    // is unknown, true when done.
    auto done = deleting ? store.remove(*id)
                         : store.update(*id, [&](Task& t) { update::apply_fields(t, input); });
    if (!done) return ToolOutput::err(done.error());
    if (!*done) return ToolOutput::err(fmt::format("Task #{} not found", *id));
    return ToolOutput::ok(fmt::format("Task #{} {}", *id, deleting ? "deleted" : "updated"));
  }
};

// These objects are built at program start and hand each factory to the registry. The factories
// are defined further down, so this relies on their declarations in the header.
const ToolRegistration kCreate{{&create::factory}};
const ToolRegistration kGet{{&list::get_factory}};
const ToolRegistration kListReg{{&list::list_factory}};
const ToolRegistration kUpdate{{&update::factory}};
}  // namespace

namespace update {
// Changes only the fields present with the right type and leaves the others as they were. The
// store calls it, through the update tool, on a task it has already found.
void apply_fields(Task& task, const json& input) {
  // A string that is not one of the two words tested gives Pending, so "Completed" with a capital
  // reopens a task.
  if (const auto it = input.find("status"); it != input.end() && it->is_string()) {
    const auto& s = it->get_ref<const std::string&>();
    task.status = s == "completed"     ? TaskStatus::Completed
                  : s == "in_progress" ? TaskStatus::InProgress
                                       : TaskStatus::Pending;
  }
  // Replaces the former owner. A null is skipped, so it does not clear the owner, while an empty
  // string is stored as it is.
  if (const auto it = input.find("owner"); it != input.end() && it->is_string())
    task.owner = it->get<std::string>();
  // Only this task's lists grow; the tasks named are not given a matching entry.
  add_unique(task.blocks, input, "add_blocks");
  add_unique(task.blocked_by, input, "add_blocked_by");
}
std::unique_ptr<Tool> factory() { return std::make_unique<TaskUpdateTool>(); }
}  // namespace update

namespace create {
std::unique_ptr<Tool> factory() { return std::make_unique<TaskCreateTool>(); }
}  // namespace create
namespace list {
std::unique_ptr<Tool> get_factory() { return std::make_unique<TaskGetTool>(); }
std::unique_ptr<Tool> list_factory() { return std::make_unique<TaskListTool>(); }
}  // namespace list

}  // namespace vesk::tool::tasks
