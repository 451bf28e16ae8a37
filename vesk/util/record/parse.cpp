// Turns TOML, YAML and JSON texts into the one document tree the record reader walks, keeping
// document order, every duplicate key and the positions each library gives.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <toml++/toml.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "vesk/util/record/detail.h"

namespace vesk::record::detail {
namespace {

// --- TOML ------------------------------------------------------------------------------------

Mark toml_mark(const toml::source_region& r) {
  // Line and column are copied unchanged because toml++ counts from 1, as Mark does.
  return Mark{static_cast<int>(r.begin.line), static_cast<int>(r.begin.column),
              static_cast<int>(r.end.line), static_cast<int>(r.end.column)};
}

bool before(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// Copies a toml++ node and everything below it, so the result no longer depends on the parsed
// table. Each value carries its own source region, and each key carries its own as well.
Node from_toml(const toml::node& n) {
  Node out;
  out.mark = toml_mark(n.source());
  switch (n.type()) {
    case toml::node_type::table: {
      out.kind = Node::Kind::map;
      // Pointers are enough here, because the table that owns the keys and values outlives this
      // call. For "z = 1" followed by "a = 2" the loop collects a, z and the sort by key position
      // restores z, a.
      std::vector<std::pair<const toml::key*, const toml::node*>> entries;
      for (const auto& [key, value] : *n.as_table()) entries.emplace_back(&key, &value);
      // The library keeps keys sorted; errors must follow the order of the document.
      std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return before(a.first->source().begin, b.first->source().begin);
      });
      for (const auto& [key, value] : entries) {
        out.entries.push_back(
            Entry{std::string(key->str()), true, toml_mark(key->source()), from_toml(*value)});
      }
      break;
    }
    case toml::node_type::array:
      out.kind = Node::Kind::sequence;
      for (const toml::node& item : *n.as_array()) out.items.push_back(from_toml(item));
      break;
    case toml::node_type::string:
      out.kind = Node::Kind::string;
      out.text = n.as_string()->get();
      break;
    case toml::node_type::integer:
      out.kind = Node::Kind::integer;
      out.integer = n.as_integer()->get();
      break;
    case toml::node_type::floating_point:
      out.kind = Node::Kind::floating;
      out.floating = n.as_floating_point()->get();
      break;
    case toml::node_type::boolean:
      out.kind = Node::Kind::boolean;
      out.boolean = n.as_boolean()->get();
      break;
    default:
      // Dates and times read as a table of their own that holds no key a record knows.
      out.kind = Node::Kind::map;
      break;
  }
  return out;
}

// Trailing '\r' is removed along with blanks so that a header line ending in "\r\n" reads like one
// ending in "\n". Blank text gives an empty string.
std::string trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// Splits a dotted key path, dropping the quotes of quoted parts.
std::vector<std::string> split_key_path(std::string_view path) {
  // Dots split only outside quotes, and either quote character is closed only by its own kind:
  // a."b.c".d gives the parts a, b.c and d.
  std::vector<std::string> parts;
  std::string cur;
  char quote = 0;
  for (char c : path) {
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        cur += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '.') {
      parts.push_back(trim(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  // A path with no text at all gives no parts, which callers see as an empty vector. Once a dot
  // has been seen the last part is kept even when empty, so "a." gives "a" and "".
  if (!trim(cur).empty() || !parts.empty()) parts.push_back(trim(cur));
  return parts;
}

// The header path of the table in force at `line` (empty for the root table).
std::vector<std::string> table_at(std::string_view text, int line) {
  std::vector<std::string> path;
  std::size_t start = 0;
  for (int i = 1; i < line && start <= text.size(); ++i) {
    std::size_t nl = text.find('\n', start);
    std::string l = trim(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (!l.empty() && l[0] == '[') {
      // Skipping every leading '[' treats arrays of tables like plain tables: in "[[servers.web]]"
      // open is 2 and close is 13, which leaves "servers.web". Text after the bracket, such as a
      // comment, is ignored.
      std::size_t open = l.find_first_not_of('[');
      std::size_t close = l.find(']', open);
      if (open != std::string::npos && close != std::string::npos) {
        path = split_key_path(std::string_view(l).substr(open, close - open));
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return path;
}

// The library names a key given twice "cannot redefine existing ..."; readers of these
// documents show "duplicate key `k` in table `t`".
std::string toml_syntax_message(const toml::parse_error& e, std::string_view text) {
  std::string desc(e.description());
  std::size_t at = desc.find("cannot redefine existing ");
  if (at == std::string::npos) return desc;
  // The key is the text between the first pair of single quotes after the phrase. If the
  // description does not have that shape, it is returned as the library wrote it.
  std::size_t q1 = desc.find('\'', at);
  std::size_t q2 = q1 == std::string::npos ? q1 : desc.find('\'', q1 + 1);
  if (q2 == std::string::npos) return desc;
  std::vector<std::string> full;
  // A message about a table header is taken to name the whole path, so only other keys get the
  // enclosing table put in front. A repeated k under [a.b] gives the parts a, b, k and ends as
  // "duplicate key `k` in table `a.b`".
  if (desc.find("table header") == std::string::npos) {
    full = table_at(text, static_cast<int>(e.source().begin.line));
  }
  for (auto& part : split_key_path(std::string_view(desc).substr(q1 + 1, q2 - q1 - 1))) {
    full.push_back(std::move(part));
  }
  if (full.empty()) return desc;
  std::string key = full.back();
  full.pop_back();
  if (full.empty()) return fmt::format("duplicate key `{}` in document root", key);
  return fmt::format("duplicate key `{}` in table `{}`", key, fmt::join(full, "."));
}

// --- YAML ------------------------------------------------------------------------------------

bool word_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

// yaml-cpp reports `~`, `null` and a missing value alike; the reader tells them apart because
// a missing value reads as an empty mapping where a record is expected and `~` does not.
std::string null_word(std::string_view src, long pos, long next_pos) {
  // A next sibling starting at the same offset means nothing was written for this value, and
  // whatever stands there belongs to the sibling. An empty result is what makes
  // Node::is_yaml_empty true.
  if (pos < 0 || pos == next_pos || static_cast<std::size_t>(pos) >= src.size()) return {};
  std::string_view rest = src.substr(static_cast<std::size_t>(pos));
  for (std::string_view w : {"~", "null", "Null", "NULL"}) {
    // The word must end where the match ends; otherwise text such as "nullable" at that offset
    // would count as "null".
    if (rest.starts_with(w) && (rest.size() == w.size() || !word_char(rest[w.size()]))) {
      return std::string(w);
    }
  }
  return {};
}

// Reads an optional sign, an optional lower-case 0x, 0o or 0b prefix, and digits of that base;
// "-0x10" gives -16 and "0o17" gives 15. A leading zero alone does not mean octal, so "010" is 10.
// On failure `out` is left as it was.
bool parse_yaml_integer(std::string_view s, __int128& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The length test leaves a bare "0x" in base 10, where the 'x' is then refused as a digit.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  unsigned __int128 v = 0;
  for (char c : s) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0 || d >= base) return false;
    v = v * base + static_cast<unsigned>(d);
    // Stopping above 2^64 keeps the accumulator small enough that the next step, at most times 16
    // plus 15, cannot overflow 128 bits. The exact limits depend on the sign and are applied after
    // the loop.
    if (v > (static_cast<unsigned __int128>(1) << 64)) return false;
  }
  if (negative) {
    // The accepted range runs from -2^63 to 2^64 - 1, what a signed or an unsigned 64-bit integer
    // can hold. A decimal number beyond it is refused here, and resolve_plain then reads it as
    // floating.
    if (v > (static_cast<unsigned __int128>(1) << 63)) return false;
    out = -static_cast<__int128>(v);
  } else {
    if (v > UINT64_MAX) return false;
    out = static_cast<__int128>(v);
  }
  return true;
}

bool parse_yaml_float(std::string_view s, double& out) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    out = negative ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  // This compares the whole text and not `body`, so a signed ".nan" is no number and stays a
  // string.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out = std::nan("");
    return true;
  }
  // digits with an optional fraction and exponent: 1, 1., .5, 1.5e-3
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++frac_digits;
  }
  // At least one digit is needed on either side of the point, which refuses ".", "-" and "e5".
  if (int_digits + frac_digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
    // An exponent mark needs digits after it, so "1e" and "1e+" are not numbers.
    if (exp_digits == 0) return false;
  }
  // The whole text must have been consumed: "1.2.3" stops at the second point and remains a
  // string.
  if (i != body.size()) return false;
  // The check above has to come first, because strtod also takes forms such as "inf", "nan" and
  // hexadecimal, and ignores trailing text. It gets the original text, sign included, in a copy
  // that ends with a zero byte.
  out = std::strtod(std::string(s).c_str(), nullptr);
  return true;
}

// Plain scalars resolve as the YAML core schema does, except that only true and false (in
// three spellings) are booleans: `yes`, `on` and friends stay strings.
void resolve_plain(Node& n) {
  // Integers are tried before floats because the float grammar also matches "42". The text is kept
  // whatever the kind becomes, so a reader that wants a string can still have "1.50" as written.
  const std::string& t = n.text;
  if (t == "true" || t == "True" || t == "TRUE") {
    n.kind = Node::Kind::boolean;
    n.boolean = true;
  } else if (t == "false" || t == "False" || t == "FALSE") {
    n.kind = Node::Kind::boolean;
    n.boolean = false;
  } else if (parse_yaml_integer(t, n.integer)) {
    n.kind = Node::Kind::integer;
  } else if (parse_yaml_float(t, n.floating)) {
    n.kind = Node::Kind::floating;
  } else {
    n.kind = Node::Kind::string;
  }
}

Mark yaml_mark(const YAML::Mark& m) {
  if (m.line < 0) return {};
  return Mark{m.line + 1, m.column + 1, 0, 0};
}

// `next_pos` is the offset where the next sibling starts, or -1 when there is none. It is used
// only to tell a missing value from a written null.
Node from_yaml(const YAML::Node& n, std::string_view src, long next_pos) {
  Node out;
  out.mark = yaml_mark(n.Mark());
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      out.kind = Node::Kind::null;
      out.yaml_scalar = true;
      out.text = null_word(src, n.Mark().pos, next_pos);
      break;
    case YAML::NodeType::Scalar: {
      out.yaml_scalar = true;
      out.text = n.Scalar();
      const std::string& tag = n.Tag();
      // yaml-cpp gives quoted and block scalars the tag "!", and an explicit !!str the long one.
      // Both stay strings, so "42" in quotes is not turned into an integer.
      if (tag == "!" || tag == "tag:yaml.org,2002:str") {
        out.kind = Node::Kind::string;
      } else {
        resolve_plain(out);
      }
      break;
    }
    case YAML::NodeType::Sequence: {
      out.kind = Node::Kind::sequence;
      // The items are collected first so that each can be converted with the position of the one
      // after it. YAML::Node copies are handles to the same data, so this does not copy the
      // subtrees.
      std::vector<YAML::Node> items(n.begin(), n.end());
      for (std::size_t i = 0; i < items.size(); ++i) {
        long next = i + 1 < items.size() ? items[i + 1].Mark().pos : -1;
        out.items.push_back(from_yaml(items[i], src, next));
      }
      break;
    }
    case YAML::NodeType::Map: {
      out.kind = Node::Kind::map;
      std::vector<std::pair<YAML::Node, YAML::Node>> pairs;
      for (auto it = n.begin(); it != n.end(); ++it) pairs.emplace_back(it->first, it->second);
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        // In a mapping, what follows a value is the next key, so for "a:" followed by "b: 1" the
        // value of a is measured against the position of b.
        long next = i + 1 < pairs.size() ? pairs[i + 1].first.Mark().pos : -1;
        const YAML::Node& key = pairs[i].first;
        Entry e;
        e.key_is_scalar = key.IsScalar();
        // A key that is itself a sequence, mapping or null leaves `key` empty, and key_is_scalar
        // tells this apart from a key written as "".
        if (e.key_is_scalar) e.key = key.Scalar();
        e.key_mark = yaml_mark(key.Mark());
        e.value = from_yaml(pairs[i].second, src, next);
        out.entries.push_back(std::move(e));
      }
      break;
    }
  }
  return out;
}

// Only notes where each document starts.
class DocumentCounter : public YAML::EventHandler {
 public:
  // Offset and mark are stored together, so the same index in `starts` and `marks` means the same
  // document. The other overrides are empty because the base class declares them pure virtual.
  void OnDocumentStart(const YAML::Mark& mark) override {
    starts.push_back(mark.pos);
    marks.push_back(mark);
  }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}

  std::vector<int> starts;
  std::vector<YAML::Mark> marks;
};

// --- JSON ------------------------------------------------------------------------------------

// Builds the tree from parser events, so that a key given twice is still seen twice.
class JsonBuilder {
 public:
  using json = nlohmann::json;

  // A default Node is already a null. As in the other callbacks, returning true tells the parser
  // to go on.
  bool null() { return put(Node{}); }
  bool boolean(bool v) {
    Node n;
    n.kind = Node::Kind::boolean;
    n.boolean = v;
    return put(std::move(n));
  }
  // Signed and unsigned numbers both widen to 128 bits, so the whole range of either fits without
  // a change of sign.
  bool number_integer(json::number_integer_t v) { return integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return integer(v); }
  bool number_float(json::number_float_t v, const json::string_t&) {
    Node n;
    n.kind = Node::Kind::floating;
    n.floating = v;
    return put(std::move(n));
  }
  bool string(json::string_t& v) {
    Node n;
    n.kind = Node::Kind::string;
    n.text = std::move(v);
    return put(std::move(n));
  }
  // JSON text has no binary values; the parser's interface requires the callback all the same.
  bool binary(json::binary_t&) { return put(Node{}); }
  // An opened container waits on the stack and joins its parent only when it is closed, by which
  // time its children are complete.
  bool start_object(std::size_t) {
    Node n;
    n.kind = Node::Kind::map;
    stack_.push_back(std::move(n));
    return true;
  }
  bool key(json::string_t& k) {
    // The key waits here until its value is finished, which for a container is at its end and
    // after any inner keys have come and gone.
    keys_.push_back(std::move(k));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    Node n;
    n.kind = Node::Kind::sequence;
    stack_.push_back(std::move(n));
    return true;
  }
  bool end_array() { return close(); }
  // Returning false ends the parse, and parse_json then takes the message from error_.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  Node root;
  std::string error_;

 private:
  bool integer(__int128 v) {
    Node n;
    n.kind = Node::Kind::integer;
    n.integer = v;
    return put(std::move(n));
  }
  bool close() {
    Node n = std::move(stack_.back());
    stack_.pop_back();
    return put(std::move(n));
  }
  // Puts a finished value where it belongs: as the root when no container is open, else into the
  // innermost sequence, or into the innermost map under the latest waiting key. For {"a":{"b":1}}
  // the 1 takes b, and closing the inner map then takes a.
  bool put(Node n) {
    if (stack_.empty()) {
      root = std::move(n);
    } else if (stack_.back().kind == Node::Kind::sequence) {
      stack_.back().items.push_back(std::move(n));
    } else {
      stack_.back().entries.push_back(Entry{std::move(keys_.back()), true, {}, std::move(n)});
      keys_.pop_back();
    }
    return true;
  }

  // The containers still open, innermost last. `keys_` runs alongside it with the keys whose
  // values are not finished, so its last element belongs to the innermost open map.
  std::vector<Node> stack_;
  std::vector<std::string> keys_;
};

}  // namespace

bool parse_toml(std::string_view text, Node& root, ReadError& err) {
  try {
    // On a syntax error this throws before `root` is assigned, so the caller's node is unchanged
    // and only `err` is filled.
    toml::table table = toml::parse(text);
    root = from_toml(table);
    // The root spans the whole document; its errors point at the start only.
    root.mark.end_line = 0;
    return true;
  } catch (const toml::parse_error& e) {
    err.message = toml_syntax_message(e, text);
    Mark at{static_cast<int>(e.source().begin.line), static_cast<int>(e.source().begin.column)};
    err.text = at.line > 0 ? format_toml_error(text, at, err.message) : err.message;
    return false;
  }
}

bool parse_yaml(std::string_view text, Node& root, ReadError& err) {
  // Fills both texts of the error and returns false, so that each failing path can return its
  // result directly. The position is added only when yaml-cpp has one, counted from 1.
  auto syntax_error = [&](const std::string& msg, const YAML::Mark& mark) {
    err.message = msg;
    err.text = msg;
    if (mark.line >= 0) {
      err.text += fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
    }
    return false;
  };
  // Count documents first, and stop at the second: on some malformed input (a leading comma)
  // the library starts empty documents forever at the same place without reading anything.
  std::size_t docs = 0;
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    DocumentCounter counter;
    while (docs < 2 && parser.HandleNextDocument(counter)) ++docs;
    // Two documents that start at the same offset mean the parser did not advance, which is a
    // syntax error and not a second document. Real further documents start later and get their own
    // message below.
    if (docs == 2 && counter.starts[1] == counter.starts[0]) {
      return syntax_error("did not find expected node content", counter.marks[0]);
    }
  } catch (const YAML::Exception& e) {
    return syntax_error(e.msg, e.mark);
  }
  // Text that is empty or holds only comments has no document, and is refused here instead of
  // being read as a null.
  if (docs == 0) {
    err.message = err.text = "EOF while parsing a value";
    return false;
  }
  if (docs > 1) {
    err.message = err.text =
        "deserializing from YAML containing more than one document is not supported";
    return false;
  }
  try {
    // The text is parsed again from the start, this time into nodes. The same text goes along as
    // `src` because null_word looks up offsets in it, and the root has no sibling, hence -1.
    root = from_yaml(YAML::Load(std::string(text)), text, -1);
  } catch (const YAML::Exception& e) {
    return syntax_error(e.msg, e.mark);
  }
  return true;
}

bool parse_json(std::string_view text, Node& root, ReadError& err) {
  JsonBuilder builder;
  // The parser also refuses anything but white space after the value. Its message already says
  // where the error is, so both fields of `err` get the same text.
  if (!nlohmann::json::sax_parse(text, &builder)) {
    err.message = err.text = builder.error_;
    return false;
  }
  root = std::move(builder.root);
  return true;
}

// Converts a value that is already parsed, so no marks are set, and a repeated key was settled
// before this point. Entries follow the library's own iteration order, not that of a source text.
Node from_json(const nlohmann::json& v) {
  Node n;
  switch (v.type()) {
    case nlohmann::json::value_t::boolean:
      n.kind = Node::Kind::boolean;
      n.boolean = v.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer:
      n.kind = Node::Kind::integer;
      n.integer = v.get<std::int64_t>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      n.kind = Node::Kind::integer;
      n.integer = v.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      n.kind = Node::Kind::floating;
      n.floating = v.get<double>();
      break;
    case nlohmann::json::value_t::string:
      n.kind = Node::Kind::string;
      n.text = v.get<std::string>();
      break;
    case nlohmann::json::value_t::array:
      n.kind = Node::Kind::sequence;
      for (const auto& item : v) n.items.push_back(from_json(item));
      break;
    case nlohmann::json::value_t::object:
      n.kind = Node::Kind::map;
      for (const auto& [key, value] : v.items())
        n.entries.push_back(Entry{key, true, {}, from_json(value)});
      break;
    // Null, and the kinds a Node cannot express, stay the default null node.
    default:
      break;
  }
  return n;
}

// The inverse of from_json for the value itself; marks and the YAML scalar flag have no place in
// JSON and are dropped.
nlohmann::json to_json(const Node& n) {
  switch (n.kind) {
    case Node::Kind::null:
      return nullptr;
    case Node::Kind::boolean:
      return n.boolean;
    case Node::Kind::integer:
      // The casts keep the value as long as it lies between -2^63 and 2^64 - 1, which holds for
      // the integers the parsers here produce. 9223372036854775807 is still stored as signed, and
      // one more becomes unsigned.
      if (n.integer < 0) return static_cast<std::int64_t>(n.integer);
      if (n.integer <= std::numeric_limits<std::int64_t>::max()) {
        return static_cast<std::int64_t>(n.integer);
      }
      return static_cast<std::uint64_t>(n.integer);
    case Node::Kind::floating:
      return n.floating;
    case Node::Kind::string:
      return n.text;
    case Node::Kind::sequence: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& item : n.items) a.push_back(to_json(item));
      return a;
    }
    case Node::Kind::map: {
      nlohmann::json o = nlohmann::json::object();
      // Assigning by key means that of entries with the same key the last one remains, although
      // the tree holds them all.
      for (const auto& e : n.entries) o[e.key] = to_json(e.value);
      return o;
    }
  }
  return nullptr;
}

}  // namespace vesk::record::detail
