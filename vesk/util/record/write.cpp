// The TOML writer: fields in declared order, plain values of a table before its sub-tables,
// lists of two or more elements one per line, strings escaped, floats that read back exactly.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "vesk/util/plain_text.h"
#include "vesk/util/record/detail.h"

namespace vesk::record::detail {
namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not well formed.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  std::size_t n = c < 0x80           ? 1
                  : (c >> 5) == 0x6  ? 2
                  : (c >> 4) == 0xe  ? 3
                  : (c >> 3) == 0x1e ? 4
                                     : 0;
  if (n == 0 || i + n > s.size()) return 0;
  std::uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3f);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

bool bare_key(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Map keys were checked when the tree was built; field keys are the program's own.
std::string key_text(std::string_view k) {
  if (bare_key(k)) return std::string(k);
  std::string out, err;
  toml_string(k, out, err);
  return out;
}

void header(const std::vector<std::string>& path, bool array, std::string& out) {
  if (!out.empty()) out += '\n';
  out += array ? "[[" : "[";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out += '.';
    out += key_text(path[i]);
  }
  out += array ? "]]\n" : "]\n";
}

void render_body(const TomlItem& t, std::vector<std::string>& path, std::string& out);

void render_table(const TomlItem& t, std::vector<std::string>& path, std::string& out) {
  // A table that holds only tables needs no header; an empty one keeps its header so that it
  // still exists when read back.
  if (!path.empty() && (!t.values.empty() || t.tables.empty())) header(path, false, out);
  render_body(t, path, out);
}

void render_body(const TomlItem& t, std::vector<std::string>& path, std::string& out) {
  for (const auto& [key, value] : t.values) {
    out += key_text(key);
    out += " = ";
    out += value;
    out += '\n';
  }
  for (const auto& [key, item] : t.tables) {
    path.push_back(key);
    if (item.kind == TomlItem::Kind::table_array) {
      // Each element gets its header, even one that holds only tables: the header is what
      // starts the next element.
      for (const TomlItem& element : item.elements) {
        header(path, true, out);
        render_body(element, path, out);
      }
    } else {
      render_table(item, path, out);
    }
    path.pop_back();
  }
}

}  // namespace

std::string toml_bool(bool v) { return v ? "true" : "false"; }

bool toml_unsigned(std::uint64_t v, std::string& out, std::string& err) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    err = "out-of-range value for u64 type";
    return false;
  }
  out = std::to_string(v);
  return true;
}

std::string toml_float(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

bool toml_string(std::string_view v, std::string& out, std::string& err) {
  out.clear();
  for (std::size_t i = 0; i < v.size();) {
    const std::size_t n = utf8_length(v, i);
    if (n == 0) {
      // A TOML document is UTF-8 throughout: writing these bytes would make the whole file
      // unreadable, so the write is refused instead.
      err = fmt::format("invalid UTF-8 in string at byte {}", i);
      return false;
    }
    i += n;
  }
  out = util::toml_basic(v);
  return true;
}

bool toml_string_list(std::span<const std::string> v, std::string& out, std::string& err) {
  std::string item;
  if (v.size() < 2) {
    out = "[";
    if (!v.empty()) {
      if (!toml_string(v[0], item, err)) return false;
      out += item;
    }
    out += ']';
    return true;
  }
  out = "[\n";
  for (const std::string& s : v) {
    if (!toml_string(s, item, err)) return false;
    out += "    ";
    out += item;
    out += ",\n";
  }
  out += ']';
  return true;
}

bool write_record(const Schema& s, const void* obj, TomlItem& out, std::string& err) {
  out.kind = TomlItem::Kind::table;
  for (const FieldInfo& f : s.fields) {
    TomlItem item;
    if (!f.write(obj, item, err)) return false;
    if (item.kind == TomlItem::Kind::value) {
      out.values.emplace_back(f.key, std::move(item.value));
    } else if (item.kind != TomlItem::Kind::absent) {
      out.tables.emplace_back(f.key, std::move(item));
    }
  }
  return true;
}

std::string render_toml(const TomlItem& root) {
  std::string out;
  std::vector<std::string> path;
  render_table(root, path, out);
  return out;
}

}  // namespace vesk::record::detail
