// Reading plain values and records out of the document tree, with the readers' error texts
// ("invalid type: string \"x\", expected u16", "missing field `port`") and their locations.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <string>

#include "vesk/util/plain_text.h"
#include "vesk/util/record/detail.h"

namespace vesk::record::detail {
namespace {

std::string int128_text(__int128 v) {
  if (v == 0) return "0";
  bool negative = v < 0;
  unsigned __int128 m = negative ? -static_cast<unsigned __int128>(v) : v;
  std::string digits;
  while (m != 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  return negative ? "-" + digits : digits;
}

// A float as the readers print it: shortest exact digits, never an exponent, and a decimal
// point on whole numbers.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}


std::string found_text(const Node& n, Format format) {
  switch (n.kind) {
    case Node::Kind::null:
      return format == Format::json ? "null" : "unit value";
    case Node::Kind::boolean:
      return fmt::format("boolean `{}`", n.boolean ? "true" : "false");
    case Node::Kind::integer:
      return fmt::format("integer `{}`", int128_text(n.integer));
    case Node::Kind::floating:
      return fmt::format("floating point `{}`", float_text(n.floating));
    case Node::Kind::string:
      return "string " + util::debug_quoted(n.text);
    case Node::Kind::sequence:
      return "sequence";
    case Node::Kind::map:
      return "map";
  }
  return "value";
}

std::string_view source_line(std::string_view source, int line) {
  std::size_t start = 0;
  for (int i = 1; i < line; ++i) {
    std::size_t nl = source.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::size_t end = source.find('\n', start);
  std::string_view text = source.substr(start, end == std::string_view::npos ? end : end - start);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

std::string one_of(std::span<const std::string> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("expected `{}`", names[0]);
  if (names.size() == 2) return fmt::format("expected `{}` or `{}`", names[0], names[1]);
  std::string s = "expected one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += ", ";
    s += fmt::format("`{}`", names[i]);
  }
  return s;
}

bool scalar_text(const Node& n, std::string& out, Ctx& ctx) {
  if (n.kind == Node::Kind::string ||
      (ctx.format() == Format::yaml && n.yaml_scalar && n.kind != Node::Kind::sequence &&
       n.kind != Node::Kind::map)) {
    out = n.text;
    return true;
  }
  return false;
}

}  // namespace

std::string format_toml_error(std::string_view source, const Mark& at, std::string_view message) {
  std::string line_no = std::to_string(at.line);
  std::string pad(line_no.size(), ' ');
  int carets = 1;
  if (at.end_line == at.line && at.end_column > at.column) carets = at.end_column - at.column;
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}",
                     at.line, at.column, pad, line_no, source_line(source, at.line), pad,
                     std::string(at.column > 0 ? at.column - 1 : 0, ' '), std::string(carets, '^'),
                     message);
}

std::string Ctx::path_text() const {
  std::string s;
  for (const auto& seg : path_) {
    if (const auto* key = std::get_if<std::string>(&seg)) {
      if (!s.empty()) s += '.';
      s += *key;
    } else {
      s += fmt::format("[{}]", std::get<std::size_t>(seg));
    }
  }
  return s;
}

bool Ctx::fail(const Mark& at, std::string message) {
  if (error_) return false;
  ReadError e;
  std::string path = path_text();
  switch (format_) {
    case Format::toml:
      if (at.line > 0) {
        e.text = format_toml_error(source_, at, message);
      } else {
        e.text = path.empty() ? message : fmt::format("{} in `{}`", message, path);
      }
      break;
    case Format::yaml:
      e.text = path.empty() ? message : fmt::format("{}: {}", path, message);
      if (at.line > 0) e.text += fmt::format(" at line {} column {}", at.line, at.column);
      break;
    case Format::json:
      e.text = message;
      break;
  }
  e.message = std::move(message);
  error_ = std::move(e);
  return false;
}

bool Ctx::invalid_type(const Node& found, std::string_view expected) {
  return fail(found.mark,
              fmt::format("invalid type: {}, expected {}", found_text(found, format_), expected));
}

bool read_bool(const Node& n, bool& out, Ctx& ctx) {
  if (n.kind != Node::Kind::boolean) return ctx.invalid_type(n, "a boolean");
  out = n.boolean;
  return true;
}

bool read_unsigned(const Node& n, std::uint64_t max, std::string_view type_name, std::uint64_t& out,
                   Ctx& ctx) {
  if (n.kind != Node::Kind::integer) return ctx.invalid_type(n, type_name);
  if (n.integer < 0 || n.integer > static_cast<__int128>(max)) {
    return ctx.fail(n.mark, fmt::format("invalid value: integer `{}`, expected {}",
                                        int128_text(n.integer), type_name));
  }
  out = static_cast<std::uint64_t>(n.integer);
  return true;
}

bool read_f32(const Node& n, float& out, Ctx& ctx) {
  if (n.kind == Node::Kind::integer) {
    out = static_cast<float>(n.integer);
  } else if (n.kind == Node::Kind::floating) {
    out = static_cast<float>(n.floating);
  } else {
    return ctx.invalid_type(n, "f32");
  }
  return true;
}

bool read_string(const Node& n, std::string& out, Ctx& ctx, std::string_view expected) {
  if (!scalar_text(n, out, ctx)) return ctx.invalid_type(n, expected);
  return true;
}

bool read_variant(const Node& n, std::span<const std::string> names, std::size_t& index, Ctx& ctx) {
  std::string text;
  if (!scalar_text(n, text, ctx)) return ctx.invalid_type(n, "variant identifier");
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) {
      index = i;
      return true;
    }
  }
  return ctx.fail(n.mark, fmt::format("unknown variant `{}`, {}", text, one_of(names)));
}

const std::vector<Node>* expect_sequence(const Node& n, Ctx& ctx) {
  static const std::vector<Node> kNone;
  if (n.kind == Node::Kind::sequence) return &n.items;
  if (n.is_yaml_empty()) return &kNone;
  ctx.invalid_type(n, "a sequence");
  return nullptr;
}

const std::vector<Entry>* expect_map(const Node& n, Ctx& ctx) {
  static const std::vector<Entry> kNone;
  if (n.kind == Node::Kind::map) return &n.entries;
  if (n.is_yaml_empty()) return &kNone;
  ctx.invalid_type(n, "a map");
  return nullptr;
}

namespace {

bool fill_missing(const FieldInfo& field, void* obj) {
  if (field.presence == Presence::fill) field.fill(obj);
  return field.presence == Presence::keep || field.presence == Presence::fill;
}

bool read_keyed(const Node& n, const std::vector<Entry>& entries, const Schema& s, void* obj,
                Ctx& ctx) {
  std::vector<bool> seen(s.fields.size(), false);
  for (const Entry& e : entries) {
    if (!e.key_is_scalar) continue;
    std::size_t i = 0;
    while (i < s.fields.size() && s.fields[i].key != e.key) ++i;
    if (i == s.fields.size()) continue;  // unknown keys are skipped with their whole value
    if (seen[i]) return ctx.fail(e.key_mark, fmt::format("duplicate field `{}`", e.key));
    seen[i] = true;
    ctx.push(e.key);
    if (!s.fields[i].read(e.value, obj, ctx)) return false;
    ctx.pop();
  }
  for (std::size_t i = 0; i < s.fields.size(); ++i) {
    if (seen[i]) continue;
    const FieldInfo& f = s.fields[i];
    if (f.presence == Presence::required) {
      return ctx.fail(n.mark, fmt::format("missing field `{}`", f.key));
    }
    fill_missing(f, obj);
  }
  return true;
}

// A record given as the array of its values in field order.
bool read_positional(const Node& n, const Schema& s, void* obj, Ctx& ctx) {
  const std::size_t count = s.fields.size();
  for (std::size_t i = 0; i < count; ++i) {
    const FieldInfo& f = s.fields[i];
    if (i < n.items.size()) {
      ctx.push(i);
      if (!f.read(n.items[i], obj, ctx)) return false;
      ctx.pop();
    } else if (!fill_missing(f, obj)) {
      return ctx.fail(n.mark, fmt::format("invalid length {}, expected struct {} with {} element{}",
                                          n.items.size(), s.name, count, count == 1 ? "" : "s"));
    }
  }
  if (ctx.format() == Format::json && n.items.size() > count) {
    return ctx.fail(
        n.mark, fmt::format("invalid length {}, expected fewer elements in array", n.items.size()));
  }
  return true;
}

}  // namespace

bool read_record(const Node& n, const Schema& s, void* obj, Ctx& ctx) {
  if (n.kind == Node::Kind::map) return read_keyed(n, n.entries, s, obj, ctx);
  if (n.is_yaml_empty()) return read_keyed(n, {}, s, obj, ctx);
  if (n.kind == Node::Kind::sequence && ctx.format() != Format::yaml) {
    return read_positional(n, s, obj, ctx);
  }
  return ctx.invalid_type(n, "struct " + s.name);
}

}  // namespace vesk::record::detail
