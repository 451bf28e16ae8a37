// The backend named "osascript" (the stored default): it drives applications on the X11
// desktop through the programs of desktop.h. It knows no element of a window: clicks go to
// screen pixels, keys and text to the focused window of the application once it is raised, and
// scrolling is done with arrow keys.
#include <nlohmann/json.hpp>

#include "vesk/computer/backend.h"
#include "vesk/computer/desktop.h"
#include "vesk/computer/desktop_actions.h"

namespace vesk::computer::backend {

namespace {

std::expected<std::string, std::string> text_member(const Json& input, const std::string& key) {
  if (input.is_object()) {
    const auto it = input.find(key);
    if (it != input.end() && it->is_string()) return it->get<std::string>();
  }
  return std::unexpected("missing " + key);
}

class OsascriptBackend final : public ComputerBackend {
 public:
  std::string name() const override { return "osascript"; }

  std::expected<Json, std::string> capture(const std::string& app,
                                           const std::string& mode) override {
    auto state = inspect::inspect_app(app);
    if (!state) return std::unexpected(state.error());
    Json screenshot = nullptr;
    if (mode != "ax") {
      auto path = screenshot::capture_screenshot(app);
      if (!path) return std::unexpected(path.error());
      screenshot = *path;
    }
    Json windows = Json::array();
    for (const std::string& title : state->windows) windows.push_back(title);
    return Json{
        {"backend", "osascript"},
        {"mode", mode},
        {"pid", state->pid ? Json(*state->pid) : Json(nullptr)},
        {"bundle_id", state->bundle_id ? Json(*state->bundle_id) : Json(nullptr)},
        {"frontmost", state->frontmost},
        {"windows", std::move(windows)},
        {"elements", Json::array()},
        {"screenshot", std::move(screenshot)},
        {"note", "osascript backend: click needs x/y pixels (no element indices)."},
    };
  }

  std::expected<Json, std::string> list_apps() override { return list_apps::list_apps(); }

  std::expected<Json, std::string> act(const std::string& action, const std::string& app,
                                       const Json& input) override {
    std::expected<void, std::string> done;
    if (action == "click") {
      done = actions::click(input);
    } else if (action == "scroll") {
      done = actions::scroll(app, input);
    } else if (action == "type_text" || action == "set_value") {
      auto text = text_member(input, "text");
      if (!text) return std::unexpected(text.error());
      done = actions::keyboard::keystroke(app, *text, action == "set_value");
    } else if (action == "press_key") {
      auto key = text_member(input, "key");
      if (!key) return std::unexpected(key.error());
      done = actions::keyboard::press_key(app, *key);
    } else if (action == "select_text") {
      done = actions::select_text(app, input);
    } else if (action == "drag" || action == "perform_secondary_action") {
      return std::unexpected(action +
                             " needs the native AX/CGEvent backend or backend = \"cua-driver\"");
    } else {
      return std::unexpected("unknown computer action: " + action);
    }
    if (!done) return std::unexpected(done.error());
    return Json{{"backend", "osascript"}};
  }
};

}  // namespace

std::unique_ptr<ComputerBackend> make_osascript_backend() {
  return std::make_unique<OsascriptBackend>();
}

}  // namespace vesk::computer::backend
