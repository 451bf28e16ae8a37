// The task list file: one compact JSON object a line, rewritten whole by every change.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "vesk/tool/tasks/tasks.h"
#include "vesk/util/atomic.h"
#include "vesk/util/platform.h"
#include "vesk/util/utf8.h"

namespace vesk::tool::tasks {

std::string_view status_name(TaskStatus s) {
  switch (s) {
    case TaskStatus::Pending:
      return "Pending";
    case TaskStatus::InProgress:
      return "InProgress";
    case TaskStatus::Completed:
      return "Completed";
  }
  return "Pending";
}

namespace model {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {
ojson optional_text(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

std::optional<std::vector<std::string>> string_list(const ojson& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

// Missing or null is absent; a value of another type makes the line unreadable.
bool optional_member(const ojson& obj, const char* key, std::optional<std::string>& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<std::uint64_t> id_number(std::string_view id) {
  if (id.size() < 2 || id[0] != 't') return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(id.data() + 1, id.data() + id.size(), n);
  if (ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return n;
}
}  // namespace

std::string to_line(const Task& t) {
  ojson j = ojson::object();
  j["id"] = t.id;
  j["subject"] = t.subject;
  j["description"] = t.description;
  j["status"] = status_name(t.status);
  j["owner"] = optional_text(t.owner);
  j["blocks"] = t.blocks;
  j["blocked_by"] = t.blocked_by;
  j["active_form"] = optional_text(t.active_form);
  j["metadata"] = t.metadata;
  return j.dump(-1, ' ', false, ojson::error_handler_t::strict);
}

std::optional<Task> from_line(std::string_view line) {
  const ojson j = ojson::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto text = [&](const char* key) -> const std::string* {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
  };
  const std::string* id = text("id");
  const std::string* subject = text("subject");
  const std::string* description = text("description");
  const std::string* status = text("status");
  if (!id || !subject || !description || !status) return std::nullopt;
  Task t;
  t.id = *id;
  t.subject = *subject;
  t.description = *description;
  if (*status == "Pending") {
    t.status = TaskStatus::Pending;
  } else if (*status == "InProgress") {
    t.status = TaskStatus::InProgress;
  } else if (*status == "Completed") {
    t.status = TaskStatus::Completed;
  } else {
    return std::nullopt;
  }
  const auto blocks = j.contains("blocks") ? string_list(j["blocks"]) : std::nullopt;
  const auto blocked_by = j.contains("blocked_by") ? string_list(j["blocked_by"]) : std::nullopt;
  if (!blocks || !blocked_by) return std::nullopt;
  t.blocks = *blocks;
  t.blocked_by = *blocked_by;
  const auto meta = j.find("metadata");
  if (meta == j.end() || !meta->is_object()) return std::nullopt;
  t.metadata = *meta;
  if (!optional_member(j, "owner", t.owner) || !optional_member(j, "active_form", t.active_form))
    return std::nullopt;
  return t;
}

TaskStore::TaskStore(std::string_view list, bool for_change) {
  const fs::path home = platform::home_dir().value_or(fs::path("."));
  path_ = home / ".vesk" / "tasks" / (std::string(list) + ".jsonl");
  if (for_change) {
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
    const fs::path lock = path_.string() + ".lock";
    lock_fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ >= 0) {
      while (::flock(lock_fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  const auto text = util::read_utf8_file(path_);
  if (!text) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto t = from_line(line)) {
      std::string id = t->id;
      tasks_.insert_or_assign(std::move(id), std::move(*t));
    }
  }
}

TaskStore::~TaskStore() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

const Task* TaskStore::get(std::string_view id) const {
  const auto it = tasks_.find(std::string(id));
  return it == tasks_.end() ? nullptr : &it->second;
}

std::vector<Task> TaskStore::list() const {
  std::vector<Task> out;
  out.reserve(tasks_.size());
  for (const auto& [id, t] : tasks_) out.push_back(t);
  std::stable_sort(out.begin(), out.end(),
                   [](const Task& a, const Task& b) { return a.id < b.id; });
  return out;
}

std::string TaskStore::next_id() const {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  std::uint64_t n = since.count() < 0
                        ? 0
                        : static_cast<std::uint64_t>(duration_cast<milliseconds>(since).count());
  for (const auto& [id, t] : tasks_) {
    if (const auto k = id_number(id); k && *k >= n) n = *k + 1;
  }
  return fmt::format("t{}", n);
}

std::expected<void, std::string> TaskStore::create(Task task) {
  std::string id = task.id;
  tasks_.insert_or_assign(std::move(id), std::move(task));
  return flush();
}

std::expected<bool, std::string> TaskStore::update(std::string_view id,
                                                   const std::function<void(Task&)>& change) {
  const auto it = tasks_.find(std::string(id));
  if (it == tasks_.end()) return false;
  change(it->second);
  if (auto f = flush(); !f) return std::unexpected(f.error());
  return true;
}

std::expected<bool, std::string> TaskStore::remove(std::string_view id) {
  if (tasks_.erase(std::string(id)) == 0) return false;
  if (auto f = flush(); !f) return std::unexpected(f.error());
  return true;
}

std::expected<void, std::string> TaskStore::flush() const {
  std::string text;
  bool first = true;
  for (const auto& [id, t] : tasks_) {
    std::string line;
    try {
      line = to_line(t);
    } catch (const nlohmann::json::exception&) {
      continue;  // a text that is not UTF-8 cannot be written as JSON
    }
    if (!first) text += '\n';
    first = false;
    text += line;
  }
  // Through a temporary file: a crash mid-write must not leave a truncated list behind.
  if (auto w = util::atomic_write(path_, text); !w)
    return std::unexpected(
        fmt::format("cannot write task list '{}': {}", path_.string(), w.error().message()));
  return {};
}

}  // namespace model
}  // namespace vesk::tool::tasks
