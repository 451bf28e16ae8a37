// Declarative records: a record type lists its fields once and gets readers for TOML, YAML and
// JSON documents (with the reader texts users see) and an order-keeping TOML writer.
//
//   struct Paths {
//     std::optional<std::filesystem::path> root;
//     static void describe(vesk::record::Fields<Paths>& f) {
//       f.name("PartialMemoryPaths");
//       f.field("root", &Paths::root);
//     }
//   };
//   auto paths = vesk::record::read_toml<Paths>(text);  // std::expected<Paths, ReadError>
//
// Field kinds follow the member's type: bool, std::uint16_t/32/64, float, std::string,
// std::filesystem::path, std::vector<std::string>, std::map<std::string, std::string>,
// std::map<std::string, R>, std::vector<R> (written as an array of tables) and R for a record
// type R, std::optional of any of these, and an enumeration read from its names through
// `variants`.
//
// Presence: a std::optional member may be absent (and null in YAML or JSON means absent); any
// other member is required ("missing field `x`") unless the field is marked `or_default()` (a
// missing key keeps the value of the default-constructed record) or `or_else(make)`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vesk/util/record/detail.h"

namespace vesk::record {

template <class T>
class Fields;

template <class T>
concept Record = std::is_default_constructible_v<T> && requires(Fields<T>& f) {
  T::describe(f);
};

// The names of an enumeration's values, in the order an error lists them.
template <class E>
struct Variants {
  std::vector<std::string> names;
  std::vector<E> values;
};

template <class E>
Variants<E> variants(std::initializer_list<std::pair<std::string_view, E>> list) {
  Variants<E> v;
  for (const auto& [name, value] : list) {
    v.names.emplace_back(name);
    v.values.push_back(value);
  }
  return v;
}

namespace detail {

template <Record R>
const Schema& schema_of();

template <class M>
struct Codec;

template <>
struct Codec<bool> {
  bool read(const Node& n, bool& v, Ctx& ctx) const { return read_bool(n, v, ctx); }
  bool write(const bool& v, TomlItem& out, std::string&) const {
    out.kind = TomlItem::Kind::value;
    out.value = toml_bool(v);
    return true;
  }
};

template <class U>
requires(std::is_same_v<U, std::uint16_t> || std::is_same_v<U, std::uint32_t> ||
         std::is_same_v<U, std::uint64_t>) struct Codec<U> {
  static constexpr std::string_view type_name() {
    if constexpr (sizeof(U) == 2) return "u16";
    if constexpr (sizeof(U) == 4) return "u32";
    return "u64";
  }
  bool read(const Node& n, U& v, Ctx& ctx) const {
    std::uint64_t wide = 0;
    if (!read_unsigned(n, static_cast<U>(-1), type_name(), wide, ctx)) return false;
    v = static_cast<U>(wide);
    return true;
  }
  bool write(const U& v, TomlItem& out, std::string& err) const {
    out.kind = TomlItem::Kind::value;
    return toml_unsigned(v, out.value, err);
  }
};

template <>
struct Codec<float> {
  bool read(const Node& n, float& v, Ctx& ctx) const { return read_f32(n, v, ctx); }
  bool write(const float& v, TomlItem& out, std::string&) const {
    out.kind = TomlItem::Kind::value;
    out.value = toml_float(static_cast<double>(v));
    return true;
  }
};

template <>
struct Codec<double> {
  bool read(const Node& n, double& v, Ctx& ctx) const {
    if (n.kind == Node::Kind::integer) {
      v = static_cast<double>(n.integer);
    } else if (n.kind == Node::Kind::floating) {
      v = n.floating;
    } else {
      return ctx.invalid_type(n, "f64");
    }
    return true;
  }
  bool write(const double& v, TomlItem& out, std::string&) const {
    out.kind = TomlItem::Kind::value;
    out.value = toml_float(v);
    return true;
  }
};

template <>
struct Codec<std::string> {
  bool read(const Node& n, std::string& v, Ctx& ctx) const {
    return read_string(n, v, ctx, "a string");
  }
  bool write(const std::string& v, TomlItem& out, std::string& err) const {
    out.kind = TomlItem::Kind::value;
    return toml_string(v, out.value, err);
  }
};

template <>
struct Codec<std::filesystem::path> {
  bool read(const Node& n, std::filesystem::path& v, Ctx& ctx) const {
    std::string s;
    if (!read_string(n, s, ctx, "path string")) return false;
    v = std::move(s);
    return true;
  }
  bool write(const std::filesystem::path& v, TomlItem& out, std::string& err) const {
    out.kind = TomlItem::Kind::value;
    return toml_string(v.native(), out.value, err);
  }
};

template <>
struct Codec<std::vector<std::string>> {
  bool read(const Node& n, std::vector<std::string>& v, Ctx& ctx) const {
    const auto* items = expect_sequence(n, ctx);
    if (items == nullptr) return false;
    std::vector<std::string> got;
    got.reserve(items->size());
    for (std::size_t i = 0; i < items->size(); ++i) {
      ctx.push(i);
      if (!read_string((*items)[i], got.emplace_back(), ctx, "a string")) return false;
      ctx.pop();
    }
    v = std::move(got);
    return true;
  }
  bool write(const std::vector<std::string>& v, TomlItem& out, std::string& err) const {
    out.kind = TomlItem::Kind::value;
    return toml_string_list(v, out.value, err);
  }
};

// Maps of strings to values: a later entry under the same key replaces an earlier one.
template <class V>
struct Codec<std::map<std::string, V>> {
  bool read(const Node& n, std::map<std::string, V>& v, Ctx& ctx) const {
    const auto* entries = expect_map(n, ctx);
    if (entries == nullptr) return false;
    std::map<std::string, V> got;
    for (const Entry& e : *entries) {
      if (!e.key_is_scalar) return ctx.fail(e.key_mark, "invalid type: map key, expected a string");
      ctx.push(e.key);
      V value{};
      if (!Codec<V>{}.read(e.value, value, ctx)) return false;
      got.insert_or_assign(e.key, std::move(value));
      ctx.pop();
    }
    v = std::move(got);
    return true;
  }
  bool write(const std::map<std::string, V>& v, TomlItem& out, std::string& err) const {
    out.kind = TomlItem::Kind::table;
    for (const auto& [key, value] : v) {
      std::string key_check;
      if (!toml_string(key, key_check, err)) return false;
      TomlItem item;
      if (!Codec<V>{}.write(value, item, err)) return false;
      if (item.kind == TomlItem::Kind::value) {
        out.values.emplace_back(key, std::move(item.value));
      } else if (item.kind != TomlItem::Kind::absent) {
        out.tables.emplace_back(key, std::move(item));
      }
    }
    return true;
  }
};

template <Record R>
struct Codec<R> {
  bool read(const Node& n, R& v, Ctx& ctx) const { return read_record(n, schema_of<R>(), &v, ctx); }
  bool write(const R& v, TomlItem& out, std::string& err) const {
    return write_record(schema_of<R>(), &v, out, err);
  }
};

// A list of records, written as an array of tables (an empty list as an empty array, which is
// the only way TOML can hold it).
template <Record R>
struct Codec<std::vector<R>> {
  bool read(const Node& n, std::vector<R>& v, Ctx& ctx) const {
    const auto* items = expect_sequence(n, ctx);
    if (items == nullptr) return false;
    std::vector<R> got(items->size());
    for (std::size_t i = 0; i < items->size(); ++i) {
      ctx.push(i);
      if (!read_record((*items)[i], schema_of<R>(), &got[i], ctx)) return false;
      ctx.pop();
    }
    v = std::move(got);
    return true;
  }
  bool write(const std::vector<R>& v, TomlItem& out, std::string& err) const {
    if (v.empty()) {
      out.kind = TomlItem::Kind::value;
      out.value = "[]";
      return true;
    }
    out.kind = TomlItem::Kind::table_array;
    for (const R& element : v) {
      if (!write_record(schema_of<R>(), &element, out.elements.emplace_back(), err)) return false;
    }
    return true;
  }
};

template <class X>
struct Codec<std::optional<X>> {
  Codec<X> inner{};
  bool read(const Node& n, std::optional<X>& v, Ctx& ctx) const {
    if (n.is_null()) {
      v.reset();
      return true;
    }
    X value{};
    if (!inner.read(n, value, ctx)) return false;
    v = std::move(value);
    return true;
  }
  bool write(const std::optional<X>& v, TomlItem& out, std::string& err) const {
    if (!v) {
      out.kind = TomlItem::Kind::absent;
      return true;
    }
    return inner.write(*v, out, err);
  }
};

template <class E>
struct VariantCodec {
  Variants<E> table;
  bool read(const Node& n, E& v, Ctx& ctx) const {
    std::size_t index = 0;
    if (!read_variant(n, table.names, index, ctx)) return false;
    v = table.values[index];
    return true;
  }
  bool write(const E& v, TomlItem& out, std::string& err) const {
    for (std::size_t i = 0; i < table.values.size(); ++i) {
      if (table.values[i] == v) {
        out.kind = TomlItem::Kind::value;
        return toml_string(table.names[i], out.value, err);
      }
    }
    err = "value has no name to write";
    return false;
  }
};

template <class E>
struct OptionalVariantCodec {
  VariantCodec<E> inner;
  bool read(const Node& n, std::optional<E>& v, Ctx& ctx) const {
    if (n.is_null()) {
      v.reset();
      return true;
    }
    E value{};
    if (!inner.read(n, value, ctx)) return false;
    v = value;
    return true;
  }
  bool write(const std::optional<E>& v, TomlItem& out, std::string& err) const {
    if (!v) return true;
    return inner.write(*v, out, err);
  }
};

template <class M>
struct IsOptional : std::false_type {};
template <class X>
struct IsOptional<std::optional<X>> : std::true_type {};

}  // namespace detail

// Options of the field just declared.
template <class T, class M>
class FieldRef {
 public:
  FieldRef(detail::Schema& schema, std::size_t index, M T::*member)
      : schema_(schema), index_(index), member_(member) {}

  // A missing key keeps the member's value in the default-constructed record.
  FieldRef& or_default() {
    info().presence = detail::Presence::keep;
    return *this;
  }
  // A missing key gets `make()`, called only when the key is missing.
  template <class F>
  FieldRef& or_else(F make) {
    info().presence = detail::Presence::fill;
    info().fill = [member = member_, make = std::move(make)](void* obj) {
      static_cast<T*>(obj)->*member = make();
    };
    return *this;
  }

 private:
  // By index: declaring the next field may move the list.
  detail::FieldInfo& info() { return schema_.fields[index_]; }

  detail::Schema& schema_;
  std::size_t index_;
  M T::*member_;
};

template <class T>
class Fields {
 public:
  explicit Fields(detail::Schema& schema) : schema_(schema) {}

  // The record's name as the readers' texts give it ("struct {name}").
  void name(std::string name) { schema_.name = std::move(name); }

  template <class M>
  FieldRef<T, M> field(std::string key, M T::*member) {
    return add(std::move(key), member, detail::Codec<M>{});
  }

  // An enumeration member (or an optional one) read and written by its names.
  template <class M, class E>
  FieldRef<T, M> field(std::string key, M T::*member, Variants<E> names) {
    if constexpr (detail::IsOptional<M>::value) {
      return add(std::move(key), member, detail::OptionalVariantCodec<E>{{std::move(names)}});
    } else {
      return add(std::move(key), member, detail::VariantCodec<E>{std::move(names)});
    }
  }

 private:
  template <class M, class C>
  FieldRef<T, M> add(std::string key, M T::*member, C codec) {
    detail::FieldInfo& info = schema_.fields.emplace_back();
    info.key = std::move(key);
    info.presence =
        detail::IsOptional<M>::value ? detail::Presence::optional : detail::Presence::required;
    info.read = [member, codec](const detail::Node& n, void* obj, detail::Ctx& ctx) {
      return codec.read(n, static_cast<T*>(obj)->*member, ctx);
    };
    info.write = [member, codec](const void* obj, detail::TomlItem& out, std::string& err) {
      return codec.write(static_cast<const T*>(obj)->*member, out, err);
    };
    return FieldRef<T, M>(schema_, schema_.fields.size() - 1, member);
  }

  detail::Schema& schema_;
};

namespace detail {

template <Record R>
const Schema& schema_of() {
  static const Schema schema = [] {
    Schema s;
    Fields<R> fields(s);
    R::describe(fields);
    return s;
  }();
  return schema;
}

template <Record T>
std::expected<T, ReadError> read_root(const Node& root, Format format, std::string_view text) {
  Ctx ctx(format, text);
  T value{};
  if (!read_record(root, schema_of<T>(), &value, ctx)) return std::unexpected(ctx.take_error());
  return value;
}

}  // namespace detail

// A whole TOML document; its root table is the record.
template <Record T>
std::expected<T, ReadError> read_toml(std::string_view text) {
  detail::Node root;
  ReadError err;
  if (!detail::parse_toml(text, root, err)) return std::unexpected(std::move(err));
  return detail::read_root<T>(root, Format::toml, text);
}

// A YAML text holding exactly one document (JSON text reads as YAML too).
template <Record T>
std::expected<T, ReadError> read_yaml(std::string_view text) {
  detail::Node root;
  ReadError err;
  if (!detail::parse_yaml(text, root, err)) return std::unexpected(std::move(err));
  return detail::read_root<T>(root, Format::yaml, text);
}

// A JSON text; its errors carry neither key path nor position.
template <Record T>
std::expected<T, ReadError> read_json(std::string_view text) {
  detail::Node root;
  ReadError err;
  if (!detail::parse_json(text, root, err)) return std::unexpected(std::move(err));
  return detail::read_root<T>(root, Format::json, text);
}

// A JSON value already parsed (its objects can no longer hold a key twice).
template <Record T>
std::expected<T, ReadError> read_json_value(const nlohmann::json& value) {
  return detail::read_root<T>(detail::from_json(value), Format::json, {});
}

// The record as a TOML document: fields in declared order, records and maps as tables, absent
// optional members left out. Fails with the writer's message for a value TOML cannot hold.
template <Record T>
std::expected<std::string, std::string> write_toml(const T& value) {
  detail::TomlItem root;
  std::string err;
  if (!detail::write_record(detail::schema_of<T>(), &value, root, err)) {
    return std::unexpected(std::move(err));
  }
  return detail::render_toml(root);
}

}  // namespace vesk::record
