// The computer-use tools and their dispatcher.
#include "vesk/tool/computer/computer.h"

#include "vesk/computer/actions.h"
#include "vesk/computer/config.h"
#include "vesk/computer/run_scope.h"
#include "vesk/computer/snapshot.h"
#include "vesk/computer/util.h"
#include "vesk/tool/registry.h"

namespace vesk::tool::computer {

namespace {

using nlohmann::json;
namespace cu = vesk::computer;

constexpr std::string_view kPrefix = "computer.";
constexpr const char* kActionDescription =
    "Perform a guarded Computer Use action against the current app session.";

json type_of(const char* t) { return {{"type", t}}; }

class ComputerTool final : public Tool {
 public:
  explicit ComputerTool(std::string_view name) : name_(name) {}
  std::string_view name() const override { return name_; }
  std::string_view description() const override {
    if (name_ == "computer.list_apps") return "List visible macOS apps for Computer Use.";
    if (name_ == "computer.get_app_state")
      return "Snapshot a macOS app and issue a fresh action snapshot_id.";
    return kActionDescription;
  }
  json input_schema() const override { return input_schema_for(name_); }
  ValidationResult validate_input(const json& input) const override {
    if (name_ == "computer.get_app_state" || name_ == "computer.list_apps")
      return ValidationResult::valid();
    if (name_.starts_with(kPrefix)) {
      auto id = input.is_object() ? input.find("snapshot_id") : input.end();
      if (!input.is_object() || id == input.end() || !id->is_string())
        return ValidationResult::fail("missing snapshot_id from computer.get_app_state", 400);
    }
    return ValidationResult::valid();
  }
  ToolOutput call(json input, const std::filesystem::path&, std::stop_token) const override {
    return computer::call(name_, input);
  }

 private:
  std::string_view name_;
};

template <const char* Name>
std::unique_ptr<Tool> make() {
  return std::make_unique<ComputerTool>(Name);
}

}  // namespace

json action_schema(const json& own, const std::vector<std::string>& required) {
  json props = json::object();
  props["snapshot_id"] = type_of("string");
  props["app"] = type_of("string");
  if (own.is_object())
    for (auto it = own.begin(); it != own.end(); ++it) props[it.key()] = it.value();
  return {{"type", "object"}, {"properties", props}, {"required", required}};
}

json input_schema_for(std::string_view name) {
  const json integer = type_of("integer");
  const json string = type_of("string");
  if (name == "computer.list_apps") return {{"type", "object"}, {"properties", json::object()}};
  if (name == "computer.get_app_state") {
    return {{"type", "object"},
            {"properties",
             {{"app", string}, {"mode", {{"type", "string"}, {"enum", {"som", "vision", "ax"}}}}}}};
  }
  if (name == "computer.click")
    return action_schema({{"x", integer}, {"y", integer}}, {"snapshot_id", "x", "y"});
  if (name == "computer.drag") {
    return action_schema(
        {{"from_x", integer}, {"from_y", integer}, {"to_x", integer}, {"to_y", integer}},
        {"snapshot_id", "from_x", "from_y", "to_x", "to_y"});
  }
  if (name == "computer.scroll") {
    return action_schema({{"direction", {{"type", "string"}, {"enum", {"up", "down"}}}},
                          {"amount", {{"type", "integer"}, {"minimum", 1}, {"maximum", 20}}}},
                         {"snapshot_id"});
  }
  if (name == "computer.press_key") return action_schema({{"key", string}}, {"snapshot_id", "key"});
  if (name == "computer.type_text" || name == "computer.set_value")
    return action_schema({{"text", string}}, {"snapshot_id", "text"});
  if (name == "computer.select_text") {
    return action_schema({{"mode", {{"type", "string"}, {"enum", {"all"}}}}}, {"snapshot_id"});
  }
  return action_schema(json::object(), {"snapshot_id"});
}

ToolOutput call(std::string_view name, const json& input) {
  const cu::config::ComputerConfig cfg = cu::config::load_config();
  if (!cfg.enabled)
    return ToolOutput::err(
        "Computer Use is disabled. Set [computer] enabled = true in ~/.vesk/computer.toml");
  // A session an interactive run left enabled is no leave for a run with no one watching.
  if (cu::run_scope::asker() == nullptr && !cfg.noninteractive)
    return ToolOutput::err(
        "Computer Use is off in a non-interactive run. Set [computer] noninteractive = true in "
        "~/.vesk/computer.toml to let runs with no one to ask drive the desktop");
  std::expected<json, std::string> r;
  if (name == "computer.list_apps") {
    r = cu::list_apps_backend();
  } else if (name == "computer.get_app_state") {
    auto str = [&](const char* key) -> std::optional<std::string> {
      if (!input.is_object()) return std::nullopt;
      auto it = input.find(key);
      if (it == input.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    r = cu::app_state::get_app_state(str("app"), str("mode"));
  } else {
    std::string_view action = name;
    while (action.starts_with(kPrefix)) action.remove_prefix(kPrefix.size());
    r = cu::actions::run_action(std::string(action), input);
  }
  if (!r) return ToolOutput::err(std::move(r.error()));
  return ToolOutput::ok(cu::util::compact(*r));
}

namespace {
constexpr char kListApps[] = "computer.list_apps";
constexpr char kGetAppState[] = "computer.get_app_state";
constexpr char kClick[] = "computer.click";
constexpr char kDrag[] = "computer.drag";
constexpr char kScroll[] = "computer.scroll";
constexpr char kPressKey[] = "computer.press_key";
constexpr char kTypeText[] = "computer.type_text";
constexpr char kSetValue[] = "computer.set_value";
constexpr char kSelectText[] = "computer.select_text";
constexpr char kSecondary[] = "computer.perform_secondary_action";
}  // namespace

std::unique_ptr<Tool> factory_list_apps() { return make<kListApps>(); }
std::unique_ptr<Tool> factory_get_app_state() { return make<kGetAppState>(); }
std::unique_ptr<Tool> factory_click() { return make<kClick>(); }
std::unique_ptr<Tool> factory_drag() { return make<kDrag>(); }
std::unique_ptr<Tool> factory_scroll() { return make<kScroll>(); }
std::unique_ptr<Tool> factory_press_key() { return make<kPressKey>(); }
std::unique_ptr<Tool> factory_type_text() { return make<kTypeText>(); }
std::unique_ptr<Tool> factory_set_value() { return make<kSetValue>(); }
std::unique_ptr<Tool> factory_select_text() { return make<kSelectText>(); }
std::unique_ptr<Tool> factory_secondary() { return make<kSecondary>(); }

namespace {
const ToolRegistration kRegListApps{{&factory_list_apps}};
const ToolRegistration kRegGetAppState{{&factory_get_app_state}};
const ToolRegistration kRegClick{{&factory_click}};
const ToolRegistration kRegDrag{{&factory_drag}};
const ToolRegistration kRegScroll{{&factory_scroll}};
const ToolRegistration kRegPressKey{{&factory_press_key}};
const ToolRegistration kRegTypeText{{&factory_type_text}};
const ToolRegistration kRegSetValue{{&factory_set_value}};
const ToolRegistration kRegSelectText{{&factory_select_text}};
const ToolRegistration kRegSecondary{{&factory_secondary}};
}  // namespace

}  // namespace vesk::tool::computer
