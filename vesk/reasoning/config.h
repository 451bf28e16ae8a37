// The reasoning settings: how much thinking a request asks for and how it is shown.
#pragma once

#include <string>

namespace vesk::reasoning {

namespace config {
inline std::string d_summary() { return "summary"; }
inline std::string d_medium() { return "medium"; }
}  // namespace config

struct ReasoningConfig {
  std::string display = config::d_summary();
  std::string effort = config::d_medium();

  bool operator==(const ReasoningConfig&) const = default;

  template <class F>
  static void describe(F& f) {
    f.name("ReasoningConfig");
    f.field("display", &ReasoningConfig::display).or_default();
    f.field("effort", &ReasoningConfig::effort).or_default();
  }
};

}  // namespace vesk::reasoning
