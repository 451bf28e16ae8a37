// Internals of the record framework: the format-neutral document tree that every reader builds,
// the reading context that carries key paths and error texts, and the TOML output tree.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vesk::record {

enum class Format { toml, yaml, json };

// A reader's refusal: the bare message ("missing field `port`") and the text the reader shows,
// which adds the key path and the position in the document where the format has them.
struct ReadError {
  std::string message;
  std::string text;
};

namespace detail {

// 1-based line and column; line 0 means the position is not known (JSON values carry none).
struct Mark {
  int line = 0;
  int column = 0;
  int end_line = 0;
  int end_column = 0;
};

struct Entry;

struct Node {
  enum class Kind : std::uint8_t { null, boolean, integer, floating, string, sequence, map };
  Kind kind = Kind::null;
  // True for every YAML scalar: its text may stand for a string whatever it resolved to.
  bool yaml_scalar = false;
  bool boolean = false;
  __int128 integer = 0;
  double floating = 0;
  // The string value; for YAML scalars the scalar's text (a null's word, or "" when empty).
  std::string text;
  std::vector<Node> items;
  std::vector<Entry> entries;
  Mark mark;

  bool is_null() const { return kind == Kind::null; }
  // A YAML value written as nothing at all, which reads as an empty mapping or sequence.
  bool is_yaml_empty() const { return yaml_scalar && kind == Kind::null && text.empty(); }
};

struct Entry {
  std::string key;
  bool key_is_scalar = true;
  Mark key_mark;
  Node value;
};

// Walks the tree with the key path of the value being read and records the first error.
class Ctx {
 public:
  Ctx(Format format, std::string_view source) : format_(format), source_(source) {}

  Format format() const { return format_; }
  void push(std::string key) { path_.emplace_back(std::move(key)); }
  void push(std::size_t index) { path_.emplace_back(index); }
  void pop() { path_.pop_back(); }

  // Each returns false so that readers can `return ctx.fail(...)`.
  bool fail(const Mark& at, std::string message);
  bool invalid_type(const Node& found, std::string_view expected);

  ReadError take_error() { return std::move(*error_); }
  std::string path_text() const;

 private:
  Format format_;
  std::string_view source_;
  std::vector<std::variant<std::string, std::size_t>> path_;
  std::optional<ReadError> error_;
};

// Plain values. Each reads `node` into `out` or records the error and returns false.
bool read_bool(const Node& node, bool& out, Ctx& ctx);
bool read_unsigned(const Node& node, std::uint64_t max, std::string_view type_name,
                   std::uint64_t& out, Ctx& ctx);
bool read_f32(const Node& node, float& out, Ctx& ctx);
bool read_string(const Node& node, std::string& out, Ctx& ctx, std::string_view expected);
bool read_variant(const Node& node, std::span<const std::string> names, std::size_t& index,
                  Ctx& ctx);
// The elements or entries of a container, or nullptr after recording an invalid type.
const std::vector<Node>* expect_sequence(const Node& node, Ctx& ctx);
const std::vector<Entry>* expect_map(const Node& node, Ctx& ctx);

// TOML output: a table's plain values in order, then its sub-tables in order.
struct TomlItem {
  enum class Kind { absent, value, table, table_array } kind = Kind::absent;
  std::string value;  // the value's TOML text
  std::vector<std::pair<std::string, std::string>> values;
  // Sub-tables and arrays of tables, in field order.
  std::vector<std::pair<std::string, TomlItem>> tables;
  std::vector<TomlItem> elements;  // the tables of an array of tables
};

// Value texts; the fallible ones leave a message in `err`.
std::string toml_bool(bool v);
bool toml_unsigned(std::uint64_t v, std::string& out, std::string& err);
std::string toml_float(double v);
bool toml_string(std::string_view v, std::string& out, std::string& err);
bool toml_string_list(std::span<const std::string> v, std::string& out, std::string& err);
std::string render_toml(const TomlItem& root);

// A record's fields, erased so that the record algorithm itself is not a template.
enum class Presence { required, optional, keep, fill };

struct FieldInfo {
  std::string key;
  Presence presence = Presence::required;
  std::function<bool(const Node&, void*, Ctx&)> read;
  std::function<void(void*)> fill;
  std::function<bool(const void*, TomlItem&, std::string&)> write;
};

struct Schema {
  std::string name;
  std::vector<FieldInfo> fields;
};

bool read_record(const Node& node, const Schema& schema, void* obj, Ctx& ctx);
bool write_record(const Schema& schema, const void* obj, TomlItem& out, std::string& err);

// The TOML reader's framing: the position, the offending line with a marker, the message.
std::string format_toml_error(std::string_view source, const Mark& at, std::string_view message);

// Document parsing: the root node, or the format reader's own refusal.
bool parse_toml(std::string_view text, Node& root, ReadError& err);
bool parse_yaml(std::string_view text, Node& root, ReadError& err);
bool parse_json(std::string_view text, Node& root, ReadError& err);
Node from_json(const nlohmann::json& value);
// The tree as JSON; integers outside the signed 64-bit range become unsigned.
nlohmann::json to_json(const Node& node);

}  // namespace detail
}  // namespace vesk::record
