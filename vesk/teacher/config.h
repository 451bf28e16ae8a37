// The settings of the teaching narration.
#pragma once

#include <string>

namespace vesk::teacher {

namespace config {
inline std::string d_normal() { return "normal"; }
}  // namespace config

struct TeacherConfig {
  bool enabled = false;
  std::string verbosity = config::d_normal();

  bool operator==(const TeacherConfig&) const = default;

  // Gives the visitor f the type's name and both members with their keys. A new member needs its
  // own line here, or visitors will not see it.
  template <class F>
  static void describe(F& f) {
    f.name("TeacherConfig");
    f.field("enabled", &TeacherConfig::enabled).or_default();
    f.field("verbosity", &TeacherConfig::verbosity).or_default();
  }
};

}  // namespace vesk::teacher
