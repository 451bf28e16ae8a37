// Test helper: a backend that records every call and answers from a script, put in place of the
// real backends through backend_for's test seam, and a desktop layer the tests control.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testkit/temp_home.h"
#include "vesk/computer/backend.h"
#include "vesk/computer/backend_seam.h"
#include "vesk/computer/desktop_layer.h"

namespace vesk::computer::testing {

struct Script {
  std::vector<std::string> calls;
  // Captures numbered from 1; a capture whose number is listed fails.
  std::vector<int> failing_captures;
  int captures = 0;
  bool act_fails = false;
  bool with_screenshot = true;
  // The screenshot bytes of each capture (the last one repeats).
  std::vector<std::string> shots = {"png-bytes"};
  nlohmann::json extra = {{"pid", 321}, {"bundle_id", "org.example.app"}};
  std::filesystem::path dir;
  // What the desktop layer says.
  bool desktop = true;
  std::string lookup_bundle;  // empty: the lookup fails
};

inline Script*& script() {
  static Script* s = nullptr;
  return s;
}

class RecordingBackend final : public backend::ComputerBackend {
 public:
  explicit RecordingBackend(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::expected<backend::Json, std::string> capture(const std::string& app,
                                                    const std::string& mode) override {
    Script& s = *script();
    s.calls.push_back("capture " + app + " " + mode);
    const int n = ++s.captures;
    for (int f : s.failing_captures)
      if (f == n) return std::unexpected("capture failed");
    backend::Json out = s.extra;
    out["mode"] = mode;
    out["note"] = "backend note";
    if (s.with_screenshot && mode != "ax") {
      const auto path = s.dir / ("shot-" + std::to_string(n) + ".png");
      const std::size_t i =
          std::min<std::size_t>(static_cast<std::size_t>(n - 1), s.shots.size() - 1);
      testkit::write_file(path, s.shots[i]);
      out["screenshot"] = path.string();
    } else if (s.with_screenshot) {
      out["screenshot"] = nullptr;
    }
    return out;
  }
  std::expected<backend::Json, std::string> list_apps() override {
    script()->calls.push_back("list_apps");
    return backend::Json::array({{{"name", "App"}, {"pid", 321}, {"frontmost", true}}});
  }
  std::expected<backend::Json, std::string> act(const std::string& action, const std::string& app,
                                                const backend::Json& input) override {
    Script& s = *script();
    s.calls.push_back("act " + action + " " + app);
    (void)input;
    if (s.act_fails) return std::unexpected("act failed");
    return backend::Json{{"acted", action}};
  }

 private:
  std::string name_;
};

// Installs the recording backend and the scripted desktop for one test.
class Recording {
 public:
  explicit Recording(const std::filesystem::path& dir) {
    script_.dir = dir;
    script() = &script_;
    backend::set_maker_for_tests([](const std::string& name, const config::ComputerConfig&) {
      return std::make_unique<RecordingBackend>(name);
    });
    desktop_layer::set_layer_for_tests(&kLayer);
  }
  ~Recording() {
    backend::set_maker_for_tests({});
    desktop_layer::set_layer_for_tests(nullptr);
    script() = nullptr;
  }
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;
  Script& operator*() { return script_; }
  Script* operator->() { return &script_; }

 private:
  static inline const desktop_layer::Layer kLayer{
      []() -> std::expected<void, std::string> {
        if (script()->desktop) return {};
        return std::unexpected("no desktop: DISPLAY is not set");
      },
      [](const std::string&) -> std::expected<desktop_layer::Inspected, std::string> {
        return desktop_layer::Inspected{321, "org.example.app"};
      },
      [](const std::string& app) -> std::expected<std::string, std::string> {
        script()->calls.push_back("lookup " + app);
        if (script()->lookup_bundle.empty()) return std::unexpected("process not found: " + app);
        return script()->lookup_bundle;
      }};
  Script script_;
};

}  // namespace vesk::computer::testing
