// A small record family that uses every field kind, shared by the record tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vesk/util/record/record.h"

namespace vesk::record::testing {

// Each struct's describe() binds document keys to members, and that single list serves both the
// readers and the TOML writer. Doc nests Pair, Section and Limits; Section nests Paths and a map
// of Toggle; Roots holds a list of Root. Whether a missing key is an error follows from the
// member's type and the options chained onto its field() call.
enum class Mode { ask, auto_, bypass };

struct Toggle {
  std::optional<bool> enabled;
  bool operator==(const Toggle&) const = default;
  static void describe(Fields<Toggle>& f) {
    f.name("Toggle");
    f.field("enabled", &Toggle::enabled);
  }
};

struct Paths {
  std::optional<std::filesystem::path> root;
  bool operator==(const Paths&) const = default;
  static void describe(Fields<Paths>& f) {
    f.name("Paths");
    f.field("root", &Paths::root);
  }
};

// Every key optional, as a file that only overrides some values.
struct Section {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> ttl;
  // Values above 9223372036854775807 fit this member, but toml_unsigned refuses them and the whole
  // write fails.
  std::optional<std::uint64_t> budget;
  std::optional<float> ratio;
  std::optional<bool> enabled;
  std::optional<std::vector<std::string>> rules;
  std::optional<Paths> paths;
  std::optional<std::map<std::string, Toggle>> backends;
  std::optional<Mode> mode;
  // A NaN ratio makes a Section unequal even to its own copy.
  bool operator==(const Section&) const = default;
  static void describe(Fields<Section>& f) {
    f.name("Section");
    f.field("host", &Section::host);
    f.field("port", &Section::port);
    f.field("ttl", &Section::ttl);
    f.field("budget", &Section::budget);
    f.field("ratio", &Section::ratio);
    f.field("enabled", &Section::enabled);
    f.field("rules", &Section::rules);
    f.field("paths", &Section::paths);
    f.field("backends", &Section::backends);
    f.field("mode", &Section::mode,
            variants<Mode>({{"ask", Mode::ask}, {"auto", Mode::auto_}, {"bypass", Mode::bypass}}));
  }
};

// Two required keys, as a section of a whole document.
struct Pair {
  std::string name;
  std::string model;
  bool operator==(const Pair&) const = default;
  static void describe(Fields<Pair>& f) {
    f.name("Pair");
    f.field("name", &Pair::name);
    f.field("model", &Pair::model);
  }
};

// A record whose trailing keys have defaults.
struct Limits {
  std::uint64_t budget = 0;
  std::uint64_t parallel = 8;
  std::uint64_t buffer = 4096;
  bool operator==(const Limits&) const = default;
  static void describe(Fields<Limits>& f) {
    f.name("Limits");
    f.field("budget", &Limits::budget);
    f.field("parallel", &Limits::parallel).or_default();
    // With a limits table present, a missing buffer becomes 65536, not the initializer's 4096. The
    // 4096 survives when Doc has no limits key at all, since the default-constructed Limits is
    // then kept.
    f.field("buffer", &Limits::buffer).or_else([] { return std::uint64_t{65536}; });
  }
};

struct Doc {
  Pair pair;
  std::optional<Section> section;
  Limits limits;
  std::vector<std::string> notes;
  std::map<std::string, std::string> flags;
  std::map<std::string, std::map<std::string, std::string>> by_model;
  // Written after widening to double, so 0.8f comes out as 0.800000011920929.
  float scale = 0.8f;
  Mode mode = Mode::ask;
  bool operator==(const Doc&) const = default;
  static void describe(Fields<Doc>& f) {
    f.name("Doc");
    f.field("pair", &Doc::pair);
    f.field("section", &Doc::section);
    // The default covers only a wholly missing table: a limits table that sets just parallel still
    // fails, because budget is required.
    f.field("limits", &Doc::limits).or_default();
    f.field("notes", &Doc::notes).or_default();
    f.field("flags", &Doc::flags).or_default();
    f.field("by_model", &Doc::by_model).or_default();
    f.field("scale", &Doc::scale).or_default();
    f.field("mode", &Doc::mode,
            variants<Mode>({{"ask", Mode::ask}, {"auto", Mode::auto_}, {"bypass", Mode::bypass}}))
        .or_default();
  }
};

// A list of records, as files that hold entries written as an array of tables.
struct Root {
  std::string path;
  std::optional<Paths> paths;
  bool operator==(const Root&) const = default;
  static void describe(Fields<Root>& f) {
    f.name("Root");
    f.field("path", &Root::path);
    f.field("paths", &Root::paths);
  }
};

struct Roots {
  std::vector<Root> root;
  // Declared after root, yet written before it when root has elements: plain values precede
  // sub-tables, as a line following a [[root]] header would belong to that element. An empty root
  // is itself a plain value, `root = []`, and comes first.
  std::vector<std::string> after;
  bool operator==(const Roots&) const = default;
  static void describe(Fields<Roots>& f) {
    f.name("Roots");
    f.field("root", &Roots::root).or_default();
    f.field("after", &Roots::after).or_default();
  }
};

}  // namespace vesk::record::testing
