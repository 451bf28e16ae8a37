// The server's own JSON reader: parses model files and request bodies into a plain value tree.
// Syntax errors raise std::runtime_error("json: <what> at offset <n>"); numbers that cannot be
// converted raise std::invalid_argument("stod") or std::out_of_range("stod").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quon::json {

enum class Type : uint32_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

// Every payload member exists side by side; only the one that `type` names is filled.
struct Value {
  Type type = Type::Null;
  bool b = false;
  double num = 0;
  std::string str;
  std::vector<Value> arr;
  std::map<std::string, Value, std::less<>> obj;  // ascending byte-wise key order

  // Lookups never fail: a miss (or a value of another type) yields kNull.
  const Value& operator[](std::string_view key) const;
  const Value& operator[](const char* key) const { return (*this)[std::string_view(key)]; }
  const Value& operator[](const std::string& key) const { return (*this)[std::string_view(key)]; }
  const Value& operator[](uint64_t index) const;
  const Value& operator[](int index) const;

  bool is_null() const { return type == Type::Null; }
  bool is_bool() const { return type == Type::Bool; }
  bool is_number() const { return type == Type::Number; }
  bool is_string() const { return type == Type::String; }
  bool is_array() const { return type == Type::Array; }
  bool is_object() const { return type == Type::Object; }
};

// The shared null returned by lookups that miss; never modified.
extern const Value kNull;

// Deepest nesting of arrays and objects a document may have; request bodies are outside input,
// so recursion is bounded rather than left to the stack.
inline constexpr int kMaxDepth = 512;

// Reads one value from the start of `text`; whatever follows it is not examined.
Value parse(std::string_view text);

// Reads `text` as one whole document, as a request body must be: valid UTF-8 throughout and
// nothing but white space after the value. Raises as parse() does, with "invalid UTF-8" or
// "unexpected text after the value" and the offset.
Value parse_document(std::string_view text);

// Reads the whole file and parses it. Raises "json: cannot open <path>" when it cannot be opened.
Value parse_file(const std::string& path);

// The state of one parse; used by parse() only, public for tests of the grammar's pieces.
struct Parser {
  std::string_view text;
  uint64_t pos = 0;
  int depth = 0;

  explicit Parser(std::string_view t) : text(t) {}

  Value value();
  Value object();
  Value array();
  std::string str();
  Value number();
  uint32_t hex4();
  static void put_utf8(std::string& out, uint32_t cp);
  void ws();
  char peek() const;
  void lit(std::string_view word);
  [[noreturn]] void fail(std::string_view what) const;
};

}  // namespace quon::json
