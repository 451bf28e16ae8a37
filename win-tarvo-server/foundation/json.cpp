// Recursive-descent JSON reader; lenient about numbers, literals and trailing text, strict about
// escapes and separators.
#include "win-tarvo-server/foundation/json.h"

#include <locale.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quon::json {

// Turns JSON text into a tree of values, using one character of lookahead and a single cursor that
// the grammar methods advance. value() skips white space and branches on the next character;
// array() and object() call back into it for their contents and count the open nesting. Syntax
// errors report the cursor as it stands, so moving it before or after a check changes the offset
// in the message. parse() stops after the first value, while parse_document() checks the encoding
// of the whole text first and then insists that nothing but white space is left.
const Value kNull{};

const Value& Value::operator[](std::string_view key) const {
  // obj is empty for other types, so no type check is needed, and a miss on kNull gives kNull
  // again, which lets lookups be chained. The result refers into this value and must not outlive
  // it.
  auto it = obj.find(key);
  return it == obj.end() ? kNull : it->second;
}

const Value& Value::operator[](uint64_t index) const {
  return index < arr.size() ? arr[index] : kNull;
}

const Value& Value::operator[](int index) const {
  return index < 0 ? kNull : (*this)[static_cast<uint64_t>(index)];
}

void Parser::ws() {
  while (pos < text.size()) {
    char c = text[pos];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos;
  }
}

// The end of the text reads as '\0', which no branch of the grammar accepts, so callers can test
// one character without a separate end check.
char Parser::peek() const { return pos < text.size() ? text[pos] : '\0'; }

void Parser::fail(std::string_view what) const {
  std::string msg = "json: ";
  msg.append(what);
  msg += " at offset ";
  msg += std::to_string(pos);
  throw std::runtime_error(msg);
}

void Parser::lit(std::string_view word) {
  for (char c : word) {
    // The cursor stops at the first mismatch, so "nul" fails at offset 3. What follows a complete
    // word is not checked here.
    if (pos >= text.size() || text[pos] != c) fail("bad literal");
    ++pos;
  }
}

Value Parser::value() {
  ws();
  Value v;
  switch (peek()) {
    case '"':
      v.type = Type::String;
      v.str = str();
      return v;
    case '[':
      return array();
    case '{':
      return object();
    case 't':
      lit("true");
      v.type = Type::Bool;
      v.b = true;
      return v;
    case 'f':
      lit("false");
      v.type = Type::Bool;
      return v;
    case 'n':
      lit("null");
      return v;
    // Everything else lands here, including the end of the text and stray characters, so "" and
    // "}" raise std::invalid_argument from the conversion instead of a "json: " error.
    default:
      return number();
  }
}

namespace {

// The conversion must not depend on the process locale's decimal point.
locale_t c_locale() {
  // Created on first use and kept for the life of the process, so numbers do not each pay for a
  // new locale.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

bool number_char(char c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

Value Parser::number() {
  // The cursor passes the whole run of number characters even when only a prefix converts: "1-2"
  // yields 1 and the "-2" is consumed with it.
  uint64_t start = pos;
  if (peek() == '-') ++pos;
  while (pos < text.size() && number_char(text[pos])) ++pos;
  // The run holds only digits, signs, points and exponent letters, so strtod cannot wander into
  // hexadecimal, infinity or NaN forms; it takes the longest decimal prefix.
  std::string run(text.substr(start, pos - start));
  const char* begin = run.c_str();
  char* end = nullptr;
  // strtod sets errno only on failure, so a stale ERANGE from earlier code would otherwise reject
  // a good number. 1e400 is a true range error.
  errno = 0;
  double d = strtod_l(begin, &end, c_locale());
  if (end == begin) throw std::invalid_argument("stod");
  if (errno == ERANGE) throw std::out_of_range("stod");
  Value v;
  v.type = Type::Number;
  v.num = d;
  return v;
}

uint32_t Parser::hex4() {
  uint32_t cp = 0;
  for (int i = 0; i < 4; ++i) {
    char c = peek();
    ++pos;
    uint32_t d;
    if (c >= '0' && c <= '9') {
      d = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      // At the end of the text pos may now be one past the length; it is only reported.
      fail("bad \\u hex");
    }
    cp = (cp << 4) | d;
  }
  return cp;
}

// Encodes by size without rejecting anything: 0x20AC becomes E2 82 AC, and a lone surrogate such
// as 0xD800 becomes the three bytes ED A0 80.
void Parser::put_utf8(std::string& out, uint32_t cp) {
  if (cp <= 0x7F) {
    out += static_cast<char>(cp);
  } else if (cp <= 0x7FF) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0xFFFF) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string Parser::str() {
  ++pos;  // opening quote
  std::string out;
  while (pos < text.size()) {
    char c = text[pos++];
    if (c == '"') return out;
    // Any other byte is copied as it is, including raw control characters and bytes that are not
    // valid UTF-8.
    if (c != '\\') {
      out += c;
      continue;
    }
    char e = peek();
    ++pos;
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t cp = hex4();
        if (cp >= 0xD800 && cp <= 0xDBFF && pos + 1 < text.size() && text[pos] == '\\' &&
            text[pos + 1] == 'u') {
          pos += 2;
          uint32_t lo = hex4();
          // A high surrogate followed by an escape that is not a low surrogate would otherwise
          // fold both escapes into one unrelated character and lose the second.
          if (lo < 0xDC00 || lo > 0xDFFF) fail("bad \\u surrogate pair");
          // Each half carries ten bits: for D83D DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        put_utf8(out, cp);
        break;
      }
      default:
        fail("bad escape");
    }
  }
  fail("unterminated string");
}

Value Parser::array() {
  // The check comes before the cursor moves, so the error points at the bracket that opens level
  // 513. depth is lowered on both normal returns; after a throw the parse is abandoned.
  if (++depth > kMaxDepth) fail("nesting too deep");
  ++pos;  // [
  Value v;
  v.type = Type::Array;
  ws();
  if (peek() == ']') {
    ++pos;
    --depth;
    return v;
  }
  for (;;) {
    // A comma must be followed by a value, so "[1,2,]" hands the closing bracket to number(),
    // which throws.
    v.arr.push_back(value());
    ws();
    char c = peek();
    ++pos;
    if (c == ']') break;
    if (c != ',') fail("expected , or ]");
  }
  --depth;
  return v;
}

Value Parser::object() {
  if (++depth > kMaxDepth) fail("nesting too deep");
  ++pos;  // {
  Value v;
  v.type = Type::Object;
  ws();
  if (peek() == '}') {
    ++pos;
    --depth;
    return v;
  }
  for (;;) {
    ws();
    // The loop also returns here after a comma, which is how a trailing comma before the closing
    // brace gets rejected.
    if (peek() != '"') fail("expected key string");
    std::string key = str();
    ws();
    char c = peek();
    ++pos;
    if (c != ':') fail("expected :");
    // The member is parsed before the key is looked up, so a repeated key's value must still be
    // well formed even though it is then dropped.
    Value member = value();
    v.obj.try_emplace(std::move(key), std::move(member));  // the first occurrence wins
    ws();
    c = peek();
    ++pos;
    if (c == '}') break;
    if (c != ',') fail("expected , or }");
  }
  --depth;
  return v;
}

Value parse(std::string_view text) {
  Parser p(text);
  return p.value();
}

namespace {
// Offset of the first byte that does not begin a well-formed UTF-8 sequence (no overlong
// forms, surrogates or code points past U+10FFFF), or the text's size.
size_t first_invalid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    // C0 and C1 are left out because they could only begin overlong forms. n counts the
    // continuation bytes still to come.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      // E0 below A0 would be overlong, and ED above 9F would encode surrogates. The four-byte case
      // likewise narrows F0 against overlong forms and F4 to stop at U+10FFFF.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    for (size_t k = 1; k <= n; ++k) {
      // A sequence cut off by the end of the text is reported at its lead byte, not at the end.
      if (i + k >= s.size()) return i;
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return i;
    }
    i += n + 1;
  }
  return s.size();
}
}  // namespace

Value parse_document(std::string_view text) {
  Parser p(text);
  // The cursor is borrowed so that fail() reports the bad byte's offset, and has to return to 0
  // before parsing.
  p.pos = first_invalid_utf8(text);
  if (p.pos < text.size()) p.fail("invalid UTF-8");
  p.pos = 0;
  Value v = p.value();
  p.ws();
  if (p.pos < text.size()) p.fail("unexpected text after the value");
  return v;
}

Value parse_file(const std::string& path) {
  std::string content;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("json: cannot open " + path);
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The parser only views content, but the strings in the result are its own copies, so content
  // may go away on return. As with parse(), trailing text is accepted, and an empty file raises
  // std::invalid_argument.
  return parse(content);
}

}  // namespace quon::json
