// Where a project's checklist lives and how it is written and read back.
#include <fmt/format.h>
#include <toml++/toml.h>

#include <sstream>
#include <system_error>

#include "vesk/tool/todo_write/todo_write.h"
#include "vesk/util/atomic.h"
#include "vesk/util/crypto.h"
#include "vesk/util/plain_text.h"
#include "vesk/util/platform.h"
#include "vesk/util/utf8.h"

namespace vesk::tool::todo_write {

// These words are both the JSON spelling and the stored one, and read_item passes them back
// through parse::parse_status. A word changed on one side alone makes existing lists load as
// empty.
std::string_view status_word(TodoStatus s) {
  switch (s) {
    case TodoStatus::Pending:
      return "pending";
    case TodoStatus::InProgress:
      return "in_progress";
    case TodoStatus::Completed:
      return "completed";
    case TodoStatus::Cancelled:
      return "cancelled";
  }
  // Reached only by a value outside the four enumerators, such as one made by a cast.
  return "pending";
}

nlohmann::json to_json(const TodoItem& item) {
  nlohmann::json j = nlohmann::json::object();
  j["id"] = item.id;
  j["content"] = item.content;
  j["status"] = status_word(item.status);
  // An absent priority leaves the key out instead of writing null.
  if (item.priority) j["priority"] = *item.priority;
  return j;
}

nlohmann::json to_json(const std::vector<TodoItem>& items) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& i : items) a.push_back(to_json(i));
  return a;
}

namespace persistence {
namespace fs = std::filesystem;

namespace {
// Without a trailing separator, so "/a/app/" and "/a/app" are one directory.
fs::path trimmed(const fs::path& cwd) {
  // The loop stops at one character, so the root "/" survives as itself.
  std::string s = cwd.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// The first four bytes of the hash give eight hex digits. They are part of the file name, so
// another length or hash would leave the existing lists unfound.
std::string short_digest(std::string_view bytes) {
  return util::crypto::hex(util::crypto::sha256(bytes).substr(0, 4));
}

// Gives nullopt when a required key is missing or is not a string, or when the status word is
// unknown. An empty id passes here, although parse::parse_todo_item refuses it, and keys not
// looked up are ignored.
std::optional<TodoItem> read_item(const toml::table& t) {
  const auto id = t["id"].value<std::string>();
  const auto content = t["content"].value<std::string>();
  const auto status = t["status"].value<std::string>();
  if (!id || !content || !status) return std::nullopt;
  const auto st = parse::parse_status(*status);
  if (!st) return std::nullopt;
  TodoItem item{*id, *content, *st, std::nullopt};
  if (const auto* p = t.get("priority")) {
    const auto pv = p->value<std::string>();
    // A priority that is present but not a string, such as `priority = 3`, rejects the item
    // instead of being dropped.
    if (!pv || !p->is_string()) return std::nullopt;
    item.priority = *pv;
  }
  return item;
}
}  // namespace

std::string project_name(const fs::path& cwd) {
  const fs::path p = trimmed(cwd);
  const fs::path name = p.filename();
  const std::string s = name.string();
  if (s.empty() || s == "." || s == ".." || !util::is_valid_utf8(s)) return "unknown";
  return s;
}

fs::path todos_path(const fs::path& cwd) {
  const fs::path home = platform::home_dir().value_or(fs::path("."));
  std::error_code ec;
  // A relative path gets the same digest as its absolute form. The error_code overload keeps a
  // failed look-up of the current directory from throwing; the path is then hashed as given.
  fs::path full = fs::absolute(trimmed(cwd), ec);
  if (ec) full = trimmed(cwd);
  // Trimmed a second time because normalising can add a separator: "/a/app/." becomes "/a/app/".
  // The step is purely lexical, so a symbolic link and its target have separate lists.
  const std::string key = trimmed(full.lexically_normal()).string();
  return home / ".vesk" / "todos" / fmt::format("{}-{}.toml", project_name(cwd), short_digest(key));
}

std::string to_toml(const std::vector<TodoItem>& items) {
  if (items.empty()) return "todos = []\n";
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    if (i) out += '\n';
    out += "[[todos]]\n";
    out += "id = " + util::toml_basic(it.id) + "\n";
    out += "content = " + util::toml_basic(it.content) + "\n";
    // Quoting with escapes keeps a value that holds quotes or newlines on a single line of the
    // file.
    out += "status = " + util::toml_basic(status_word(it.status)) + "\n";
    if (it.priority) out += "priority = " + util::toml_basic(*it.priority) + "\n";
  }
  return out;
}

// All or nothing: one bad entry empties the whole result, so a caller never sees part of a list. A
// damaged file looks the same to the caller as a missing one.
std::vector<TodoItem> load_todos(const fs::path& cwd) {
  const auto text = util::read_utf8_file(todos_path(cwd));
  if (!text) return {};
  toml::table root;
  try {
    root = toml::parse(*text);
  } catch (const toml::parse_error&) {
    return {};
  }
  const toml::array* arr = root["todos"].as_array();
  if (!arr) return {};
  std::vector<TodoItem> out;
  for (const auto& node : *arr) {
    const toml::table* t = node.as_table();
    if (!t) return {};
    auto item = read_item(*t);
    if (!item) return {};
    out.push_back(std::move(*item));
  }
  return out;
}

std::expected<void, std::string> save_todos(const fs::path& cwd,
                                            const std::vector<TodoItem>& items) {
  const fs::path path = todos_path(cwd);
  std::error_code ec;
  if (path.has_parent_path()) {
    // Directories that already exist are not an error, so this runs on every save and not only the
    // first.
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("cannot create todos dir: {}", ec.message()));
  }
  // Replaced whole through a temporary file: a crash mid-write must not leave a truncated list
  // that would then read as an empty one.
  const auto written = util::atomic_write(path, to_toml(items));
  if (!written)
    return std::unexpected(
        fmt::format("cannot write '{}': {}", path.string(), written.error().message()));
  return {};
}

}  // namespace persistence
}  // namespace vesk::tool::todo_write
