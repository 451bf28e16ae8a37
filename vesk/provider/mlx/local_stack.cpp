// The installed stand-in and the machine's own stack, whose checks live in detect.cpp and
// discover.cpp.
#include "vesk/provider/mlx/local_stack.h"

#include <atomic>
#include <nlohmann/json.hpp>

#include "vesk/provider/mlx/detect.h"
#include "vesk/provider/mlx/discover.h"

namespace vesk::provider::mlx {
namespace {

std::atomic<LocalStack*>& installed() {
  static std::atomic<LocalStack*> stack{nullptr};
  return stack;
}

// The result points into `v`, so it is usable only while `v` lives. An empty "data" does not end
// the search: {"data":[],"models":[{"name":"a"}]} yields the "models" array.
const nlohmann::json* model_list(const nlohmann::json& v) {
  if (!v.is_object()) return nullptr;
  for (const char* key : {"data", "models"}) {
    auto it = v.find(key);
    if (it != v.end() && it->is_array() && !it->empty()) return &*it;
  }
  return nullptr;
}

}  // namespace

namespace detail {

bool lists_models(const std::string& body) {
  // The last argument turns exceptions off: malformed text gives a discarded value, which the next
  // line reads as no list.
  auto v = nlohmann::json::parse(body, nullptr, false);
  return !v.is_discarded() && model_list(v) != nullptr;
}

std::optional<std::string> first_listed_model(const std::string& body) {
  auto v = nlohmann::json::parse(body, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  const nlohmann::json* list = model_list(v);
  if (list == nullptr) return std::nullopt;
  const nlohmann::json& first = list->front();
  // Only the first entry is looked at. An empty or non-string value falls through to the next key,
  // so {"id":"","name":"a"} gives "a".
  for (const char* key : {"id", "name", "model"}) {
    auto it = first.is_object() ? first.find(key) : first.end();
    if (first.is_object() && it != first.end() && it->is_string() &&
        !it->get_ref<const std::string&>().empty()) {
      return it->get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace detail

std::optional<DetectedStack> SystemLocalStack::probe() {
  std::lock_guard lock(probe_mutex_);
  // The outer optional says whether the machine was asked, the inner one what it answered, so
  // finding nothing is remembered too.
  if (!probed_) probed_ = config::detect::probe::stack::probe();
  return *probed_;
}

std::optional<std::string> SystemLocalStack::discover_default_model_id() {
  std::lock_guard lock(discover_mutex_);
  if (!discovered_) discovered_ = config::discover::default_::discover_default_model_id();
  return *discovered_;
}

LocalStack& current_local_stack() {
  static SystemLocalStack system;
  LocalStack* s = installed().load();
  return s != nullptr ? *s : system;
}

// Nested scopes must end in reverse order, because the destructor puts back the saved pointer
// without looking at the current one.
ScopedLocalStack::ScopedLocalStack(LocalStack& stack) : previous_(installed().exchange(&stack)) {}

ScopedLocalStack::~ScopedLocalStack() { installed().store(previous_); }

std::optional<DetectedStack> probe() { return current_local_stack().probe(); }

std::optional<std::string> discover_default_model_id() {
  return current_local_stack().discover_default_model_id();
}

}  // namespace vesk::provider::mlx
