// Reading the templates document, and resolving an identity into path segments.
#include "vesk/re/project/templates.h"

#include <toml++/toml.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "vesk/util/platform.h"
#include "vesk/util/utf8.h"

namespace vesk::re::project {
namespace fs = std::filesystem;
using templates::Segment;

namespace template_load {
namespace {

constexpr std::string_view kDefaultDocument =
    R"toml(# Layout of reverse projects. A copy at ~/.vesk/re-project-templates.toml replaces this whole
# document; add a category with a [template.<name>] table.

[root]
# The first candidate that exists as a folder is the projects root; when none does, the first
# is created.
candidates = ["$DRIVE/AppData/Data/.claude/projects-reversing", "~/.claude/projects-reversing"]

[stages]
# Pristine copy first, promoted result last.
order = ["1-original", "2-test", "3-final"]
default = "2-test"
promote = "3-final"

[areas]
# Shared by every format of one architecture.
arch_names = ["diary", "docs", "plans", "scripts", "sbs", "xref-kg", "vault"]
# Per format.
format_names = ["artifacts", "Documentation"]
names = []

[template.audio-plugins]
category_dir = "audio-plugins"
segments = ["vendor", "product", "version", "platform", "arch", "format"]
version_format = "strip_dots"

[template.daw]
category_dir = "daw"
segments = ["vendor", "product", "version", "platform", "subtarget"]
version_format = "keep"

[template.apps]
category_dir = "apps"
segments = ["vendor", "product", "version", "platform", "arch"]
version_format = "keep"
)toml";

using Invalid = std::unexpected<std::string>;

std::expected<const toml::table*, std::string> table_at(const toml::table& parent,
                                                        std::string_view key, bool required) {
  const toml::node* node = parent.get(key);
  if (node == nullptr) {
    if (required) return Invalid("missing table [" + std::string(key) + "]");
    return nullptr;
  }
  const toml::table* t = node->as_table();
  if (t == nullptr) return Invalid("'" + std::string(key) + "' is not a table");
  return t;
}

std::expected<std::optional<std::string>, std::string> string_at(const toml::table& t,
                                                                 std::string_view key) {
  const toml::node* node = t.get(key);
  if (node == nullptr) return std::optional<std::string>{};
  const auto* s = node->as_string();
  if (s == nullptr) return Invalid("'" + std::string(key) + "' is not a string");
  return std::optional<std::string>(s->get());
}

std::expected<std::optional<std::vector<std::string>>, std::string> strings_at(
    const toml::table& t, std::string_view key) {
  const toml::node* node = t.get(key);
  if (node == nullptr) return std::optional<std::vector<std::string>>{};
  const toml::array* a = node->as_array();
  if (a == nullptr) return Invalid("'" + std::string(key) + "' is not an array");
  std::vector<std::string> out;
  for (const toml::node& el : *a) {
    const auto* s = el.as_string();
    if (s == nullptr) return Invalid("'" + std::string(key) + "' holds a non-string");
    out.push_back(s->get());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

template <class T>
std::expected<T, std::string> required(std::expected<std::optional<T>, std::string> v,
                                       std::string_view key) {
  if (!v) return Invalid(std::move(v.error()));
  if (!*v) return Invalid("missing key '" + std::string(key) + "'");
  return std::move(**v);
}

}  // namespace

std::string_view default_document() { return kDefaultDocument; }

std::expected<templates::Templates, std::string> read(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream ss;
    ss << e;
    return Invalid(ss.str());
  }
  templates::Templates out;

  auto root = table_at(doc, "root", true);
  if (!root) return Invalid(root.error());
  auto candidates = required(strings_at(**root, "candidates"), "candidates");
  if (!candidates) return Invalid(candidates.error());
  out.root.candidates = std::move(*candidates);

  auto stages = table_at(doc, "stages", true);
  if (!stages) return Invalid(stages.error());
  auto order = required(strings_at(**stages, "order"), "order");
  if (!order) return Invalid(order.error());
  auto def = required(string_at(**stages, "default"), "default");
  if (!def) return Invalid(def.error());
  auto promote = required(string_at(**stages, "promote"), "promote");
  if (!promote) return Invalid(promote.error());
  out.stages = {std::move(*order), std::move(*def), std::move(*promote)};

  auto areas = table_at(doc, "areas", false);
  if (!areas) return Invalid(areas.error());
  if (*areas != nullptr) {
    for (auto [key, slot] :
         {std::pair{"names", &out.areas.names}, std::pair{"arch_names", &out.areas.arch_names},
          std::pair{"format_names", &out.areas.format_names}}) {
      auto list = strings_at(**areas, key);
      if (!list) return Invalid(list.error());
      if (*list) *slot = std::move(**list);
    }
  }

  auto tmpls = table_at(doc, "template", true);
  if (!tmpls) return Invalid(tmpls.error());
  for (const auto& [name, node] : **tmpls) {
    const toml::table* t = node.as_table();
    if (t == nullptr) return Invalid("template '" + std::string(name.str()) + "' is not a table");
    templates::Template tmpl;
    auto dir = required(string_at(*t, "category_dir"), "category_dir");
    if (!dir) return Invalid(dir.error());
    auto segments = required(strings_at(*t, "segments"), "segments");
    if (!segments) return Invalid(segments.error());
    auto format = string_at(*t, "version_format");
    if (!format) return Invalid(format.error());
    tmpl.category_dir = std::move(*dir);
    tmpl.segments = std::move(*segments);
    tmpl.version_format = format->value_or("");
    out.template_.emplace(std::string(name.str()), std::move(tmpl));
  }
  return out;
}

templates::Templates load() {
  if (auto home = platform::home_dir()) {
    if (auto text = util::read_utf8_file(*home / ".vesk" / "re-project-templates.toml")) {
      if (auto user = read(*text)) return std::move(*user);
    }
  }
  auto builtin = read(kDefaultDocument);
  if (!builtin) {
    std::fprintf(stderr, "compiled-in templates.default.toml must be valid TOML: %s\n",
                 builtin.error().c_str());
    std::abort();
  }
  return std::move(*builtin);
}

}  // namespace template_load

namespace resolve {

std::string format_version(std::string_view version, std::string_view version_format) {
  if (version_format != "strip_dots") return std::string(version);
  std::string out;
  for (char c : version)
    if (c != '.') out += c;
  return out;
}

std::vector<Segment> resolve(const identity::Identity& id, const templates::Template& tmpl,
                             std::string_view arch) {
  std::vector<Segment> out;
  out.reserve(tmpl.segments.size());
  for (const std::string& name : tmpl.segments) {
    identity::Value v = id.field(name);
    if (name == "version" && v.detected) {
      v.text = format_version(v.text, tmpl.version_format);
    } else if (name == "arch" && !arch.empty()) {
      v = identity::Value::found(std::string(arch));
    }
    out.push_back(Segment{name, std::move(v.text), v.detected});
  }
  return out;
}

std::string render_tail(const std::vector<Segment>& segments) {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    if (i > 0) out += '/';
    out += s.blank() ? "\u2039" + s.name + "\u203a" : s.value;
  }
  return out;
}

}  // namespace resolve

namespace resolve_concrete {
namespace {

// A text that names exactly one folder below its parent.
bool one_component(std::string_view text) {
  if (text == "." || text == "..") return false;
  return text.find('/') == std::string_view::npos && text.find('\\') == std::string_view::npos;
}

}  // namespace

std::expected<ProjectPath, std::vector<std::string>> concrete_path(
    const fs::path& root, std::string_view category_dir, const std::vector<Segment>& segments,
    const std::map<std::string, std::string>& overrides) {
  ProjectPath out{root / category_dir, false};
  std::vector<std::string> blanks;
  for (const Segment& s : segments) {
    std::optional<std::string> text;
    if (auto it = overrides.find(s.name); it != overrides.end()) {
      text = it->second;
    } else if (!s.blank()) {
      text = s.value;
    }
    if (text && !one_component(*text)) text.reset();
    if (s.name == "format") {
      if (!text || text->empty()) continue;
      out.folder /= *text;
      out.has_format = true;
      continue;
    }
    if (!text) {
      blanks.push_back(s.name);
      continue;
    }
    if (!text->empty()) out.folder /= *text;
  }
  if (!blanks.empty()) return std::unexpected(std::move(blanks));
  return out;
}

}  // namespace resolve_concrete

}  // namespace vesk::re::project
