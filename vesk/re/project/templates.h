// The reverse-project layout as data: where projects live, their stage and area folders, and per
// category the folder segments of a project's path. A default document is compiled in; a valid
// user copy at ~/.vesk/re-project-templates.toml replaces it whole.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/re/project/identity.h"

namespace vesk::re::project {

namespace templates {

struct Root {
  std::vector<std::string> candidates;
};

struct Stages {
  std::vector<std::string> order;
  // The stage `re save` files into when none is named (the document's key "default").
  std::string default_;
  std::string promote;
};

struct Areas {
  // Used only when both lists below are empty: folders directly in the project folder.
  std::vector<std::string> names;
  std::vector<std::string> arch_names;
  std::vector<std::string> format_names;
};

struct Template {
  std::string category_dir;
  std::vector<std::string> segments;
  std::string version_format;
};

struct Templates {
  Root root;
  Stages stages;
  Areas areas;
  // By template name, which is the category looked up.
  std::map<std::string, Template> template_;
};

// One resolved path segment.
struct Segment {
  std::string name;
  std::string value;
  bool detected = false;

  bool blank() const { return !detected || value.empty(); }
  bool operator==(const Segment&) const = default;
};

}  // namespace templates

namespace template_load {

// The compiled-in document.
std::string_view default_document();

// Reads a document strictly: required tables and keys present, every value of its type. The
// error text is only for tests; a failing user copy is ignored.
std::expected<templates::Templates, std::string> read(std::string_view text);

// The user copy when it reads, else the compiled-in document; read afresh on every call.
templates::Templates load();

}  // namespace template_load

namespace resolve {

// One segment per entry of the template's `segments`, in order. A non-empty `arch` fills the
// "arch" segment whatever the identity holds.
std::vector<templates::Segment> resolve(const identity::Identity& id,
                                        const templates::Template& tmpl, std::string_view arch);

// "strip_dots" removes every "."; any other format leaves the version as it is.
std::string format_version(std::string_view version, std::string_view version_format);

// Values joined with "/", a blank segment shown as its name in ‹ ›.
std::string render_tail(const std::vector<templates::Segment>& segments);

}  // namespace resolve

namespace resolve_concrete {

struct ProjectPath {
  std::filesystem::path folder;
  // The last level is the format tier.
  bool has_format = false;
};

// The project folder under `root`/`category_dir`, overrides winning over resolved values; or
// the names of the blank segments, in template order.
std::expected<ProjectPath, std::vector<std::string>> concrete_path(
    const std::filesystem::path& root, std::string_view category_dir,
    const std::vector<templates::Segment>& segments,
    const std::map<std::string, std::string>& overrides);

}  // namespace resolve_concrete

}  // namespace vesk::re::project
