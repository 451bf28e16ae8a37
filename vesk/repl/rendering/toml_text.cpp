// Sorted TOML serialisation.
#include "vesk/repl/rendering/toml_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "vesk/util/record/detail.h"

namespace vesk::repl::rendering::detail {

namespace {

// Writes a toml++ table as text with its keys sorted, so equal documents give equal text whatever
// order they were filled in. to_toml_text starts write_table at the root; it recurses through
// sub-tables and arrays of tables, and leaves other values to value_text. Tables inside plain
// arrays have no header form and go through inline_table. Keys that are empty or hold characters
// beyond letters, digits, '_' and '-' are quoted.
bool bare_key(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-'))
      return false;
  return true;
}

// A TOML basic string. Keys and values come from parsed TOML or from our own settings, so they
// are UTF-8; the record writer's quoting refuses anything else.
std::string quoted(std::string_view s) {
  std::string out, err;
  // The exception leaves to_toml_text, so a caller gets no half-written document.
  if (!record::detail::toml_string(s, out, err)) throw std::invalid_argument(err);
  return out;
}

// Without quotes a key such as a.b would be read back as b inside a.
std::string key_text(std::string_view k) { return bare_key(k) ? std::string(k) : quoted(k); }

// Declared early because inline_table and value_text call each other.
std::string value_text(const toml::node& n);

std::string inline_table(const toml::table& t) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : t) keys.emplace_back(k.str());
  std::sort(keys.begin(), keys.end());
  std::string out = "{";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    out += i == 0 ? " " : ", ";
    out += key_text(keys[i]) + " = " + value_text(*t.get(keys[i]));
  }
  // No keys give "{}", otherwise the form is "{ a = 1, b = 2 }".
  return out + (keys.empty() ? "}" : " }");
}

std::string value_text(const toml::node& n) {
  if (const auto* s = n.as_string()) return quoted(s->get());
  if (const auto* i = n.as_integer()) return std::to_string(i->get());
  if (const auto* b = n.as_boolean()) return b->get() ? "true" : "false";
  if (const auto* a = n.as_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i > 0) out += ", ";
      out += value_text(*a->get(i));
    }
    return out + "]";
  }
  if (const auto* t = n.as_table()) return inline_table(*t);
  // Floats, dates and times: toml++ writes them in their TOML form.
  std::ostringstream os;
  n.visit([&](const auto& v) { os << v; });
  return os.str();
}

// An empty array does not count: write_table keeps it as `k = []`, while as [[k]] sections it
// would have no element to write and would vanish.
bool is_table_array(const toml::node& n) {
  const auto* a = n.as_array();
  return a != nullptr && !a->empty() && a->is_array_of_tables();
}

void write_table(std::string& out, const toml::table& t, const std::string& prefix, bool header) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : t) keys.emplace_back(k.str());
  std::sort(keys.begin(), keys.end());
  if (header) out += (out.empty() ? "[" : "\n[") + prefix + "]\n";
  // Plain values go first, because a key written after a [sub] header would belong to that
  // sub-table.
  for (const std::string& k : keys) {
    const toml::node& v = *t.get(k);
    if (v.is_table() || is_table_array(v)) continue;
    out += key_text(k) + " = " + value_text(v) + "\n";
  }
  for (const std::string& k : keys) {
    const toml::node& v = *t.get(k);
    // Each part is quoted before joining, so the dots in prefix are always separators.
    std::string name = prefix.empty() ? key_text(k) : prefix + "." + key_text(k);
    if (const auto* sub = v.as_table()) {
      write_table(out, *sub, name, true);
    } else if (is_table_array(v)) {
      for (const auto& elem : *v.as_array()) {
        out += (out.empty() ? "[[" : "\n[[") + name + "]]\n";
        std::string body;
        // The [[name]] line is already out, hence no header; the element's sub-tables still get
        // the full path, which TOML ties to the latest element.
        write_table(body, *elem.as_table(), name, false);
        out += body;
      }
    }
  }
}

}  // namespace

std::string to_toml_text(const toml::table& doc) {
  std::string out;
  // {b = {c = 1}, a = 2} becomes "a = 2", a blank line, "[b]" and "c = 1".
  write_table(out, doc, "", false);
  return out;
}

}  // namespace vesk::repl::rendering::detail
