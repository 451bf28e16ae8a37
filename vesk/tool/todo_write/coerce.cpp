// Turning the shapes models send a checklist in into checked items.
#include <fmt/format.h>

#include <array>

#include "vesk/tool/todo_write/todo_write.h"

namespace vesk::tool::todo_write {

namespace coerce {
namespace {
using nlohmann::json;

// The order of the keys is their priority. Empty strings and other types are passed over, so
// {"content": "", "title": "x"} gives "x" when content is asked for before title.
std::optional<std::string> first_text(const json& obj, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const auto it = obj.find(k);
    if (it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      return it->get<std::string>();
  }
  return std::nullopt;
}

// Changes ASCII letters only and does not depend on the locale, so the bytes of UTF-8 text stay
// intact.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

// Compares the whole word without regard to case, so "Doing" gives "in_progress". An unknown word
// gives "pending" and never an error. The views returned point at literals and stay valid after
// the lowered copy is gone.
std::string_view status_of_word(std::string_view word) {
  const std::string w = lower(word);
  static constexpr std::array<std::string_view, 6> kProgress = {
      "in_progress", "in-progress", "inprogress", "doing", "active", "started"};
  static constexpr std::array<std::string_view, 4> kDone = {"completed", "complete", "done",
                                                            "finished"};
  static constexpr std::array<std::string_view, 4> kCancelled = {"cancelled", "canceled", "skipped",
                                                                 "wontfix"};
  const auto in = [&](const auto& list) {
    return std::find(list.begin(), list.end(), w) != list.end();
  };
  if (in(kProgress)) return "in_progress";
  if (in(kDone)) return "completed";
  if (in(kCancelled)) return "cancelled";
  return "pending";
}

// Brings one element into the form parse_todo_item expects. At position 2, {"title": "Ship",
// "state": "Done"} becomes id "t2", content "Ship", status "completed". Positions count from 0.
json normalize_item(const json& element, std::size_t position) {
  json out = json::object();
  const std::string default_id = fmt::format("t{}", position);
  if (element.is_object()) {
    // An id that is a number is not text, so it too is replaced by the default.
    out["id"] = first_text(element, {"id", "task_id"}).value_or(default_id);
    out["content"] =
        first_text(element, {"content", "title", "task", "name", "description", "text"})
            .value_or(fmt::format("task {}", position));
    const auto st = first_text(element, {"status", "state"});
    out["status"] = st ? status_of_word(*st) : "pending";
    // Left out when absent, so that the item ends up without a priority.
    if (auto p = first_text(element, {"priority"})) out["priority"] = *p;
  } else if (element.is_string()) {
    out["id"] = default_id;
    // An empty string is kept here and gets no default, so parse_todo_item refuses it later.
    out["content"] = element.get<std::string>();
    out["status"] = "pending";
  } else {
    out["id"] = default_id;
    // Other values become their compact JSON text, so 42 gives "42". The replace handler stops
    // invalid UTF-8 from throwing.
    out["content"] = element.dump(-1, ' ', false, json::error_handler_t::replace);
    out["status"] = "pending";
  }
  return out;
}

std::expected<std::vector<json>, std::string> coerce_todos_array(const json& input) {
  if (!input.is_object()) return std::unexpected("missing field 'todos'");
  const json* value = nullptr;
  for (const char* k : {"todos", "todo", "items", "list", "tasks"}) {
    const auto it = input.find(k);
    if (it != input.end()) {
      value = &*it;
      break;
    }
  }
  if (!value) return std::unexpected("missing field 'todos'");
  // Declared outside the branch because value may point to it until the loop ends.
  json parsed;
  if (value->is_string()) {
    // With false as the last argument, bad JSON gives a discarded value instead of an exception.
    // Only one layer of string is unpacked.
    parsed = json::parse(value->get_ref<const std::string&>(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array())
      return std::unexpected("'todos' string is not a JSON array");
    value = &parsed;
  } else if (!value->is_array()) {
    return std::unexpected("'todos' must be an array");
  }
  std::vector<json> out;
  out.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) out.push_back(normalize_item((*value)[i], i));
  return out;
}
}  // namespace coerce

namespace parse {
// Accepts the exact spelling only; the looser words are mapped earlier by coerce::status_of_word.
std::expected<TodoStatus, std::string> parse_status(std::string_view text) {
  if (text == "pending") return TodoStatus::Pending;
  if (text == "in_progress") return TodoStatus::InProgress;
  if (text == "completed") return TodoStatus::Completed;
  if (text == "cancelled") return TodoStatus::Cancelled;
  return std::unexpected(
      fmt::format("invalid status '{}' (expected pending|in_progress|completed|cancelled)", text));
}

// Strict check that fills in nothing. After normalize_item the id and status are already sound, so
// in parse_input it can fail only on the empty content of a bare string.
std::expected<TodoItem, std::string> parse_todo_item(const nlohmann::json& element) {
  // Returns a pointer into the element, without a copy, or null for a missing key, a wrong type or
  // an element that is not an object.
  const auto text = [&](const char* key) -> const std::string* {
    if (!element.is_object()) return nullptr;
    const auto it = element.find(key);
    if (it == element.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
  };
  const std::string* id = text("id");
  if (!id || id->empty()) return std::unexpected("each todo requires non-empty 'id'");
  const std::string* content = text("content");
  if (!content || content->empty())
    return std::unexpected("each todo requires non-empty 'content'");
  const std::string* status = text("status");
  if (!status) return std::unexpected("each todo requires 'status'");
  auto st = parse_status(*status);
  if (!st) return std::unexpected(st.error());
  TodoItem item{*id, *content, *st, std::nullopt};
  if (const std::string* p = text("priority"); p && !p->empty()) item.priority = *p;
  return item;
}
}  // namespace parse

std::expected<std::vector<TodoItem>, std::string> parse_input(const nlohmann::json& input) {
  auto elements = coerce::coerce_todos_array(input);
  if (!elements) return std::unexpected(elements.error());
  std::vector<TodoItem> items;
  items.reserve(elements->size());
  for (std::size_t i = 0; i < elements->size(); ++i) {
    auto item = parse::parse_todo_item((*elements)[i]);
    if (!item) return std::unexpected(fmt::format("todos[{}]: {}", i, item.error()));
    items.push_back(std::move(*item));
  }
  return items;
}

std::expected<std::string, std::string> pretty(const nlohmann::json& value) {
  // dump throws on strings that are not valid UTF-8; callers get the reason as an error value.
  try {
    return value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("cannot format output: {}", e.what()));
  }
}

}  // namespace vesk::tool::todo_write
