// The catalogue of the server's switchable optimisations and their fidelity class. It declares;
// it switches nothing and reads no environment.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace quon {

struct ToggleSpec {
  std::string name;         // unique, lower case with underscores
  int kind = 0;             // 0: output unchanged; 1: lossy within `bound`
  double bound = 0;         // measured deviation of a lossy entry, as a fraction
  std::string description;  // starts with the track-and-item number
};

class ToggleRegistry {
 public:
  static ToggleRegistry& instance();

  // Inserts the record; an existing entry of the same name is replaced whole.
  void reg(const ToggleSpec& spec);
  bool has(const std::string& name) const;
  // All names, ascending byte-wise.
  std::vector<std::string> names() const;
  // Raises std::out_of_range("ToggleRegistry: no toggle '<name>'") for an unknown name.
  const ToggleSpec& get(const std::string& name) const;

 private:
  ToggleRegistry() = default;
  std::unordered_map<std::string, ToggleSpec> entries_;
};

// Registers its records when constructed; one static instance per registration unit.
struct ToggleRegistration {
  explicit ToggleRegistration(std::initializer_list<ToggleSpec> specs);
};

// One per registration unit; referencing them keeps the units linked into the program.
extern const int draft_governor_toggle_anchor;
extern const int track12_async_toggles_anchor;
extern const int track15_gdn_toggles_anchor;
extern const int track11_12_toggles_anchor;

}  // namespace quon
