// JSON string escaping (with UTF-8 repair) and the compact value writer.
#include "win-tarvo-server/api/json_writer.h"

#include <cmath>
#include <cstdio>

namespace quon {
namespace {

// Turns parsed values and raw text into JSON text. json_dump starts an empty string and hands it
// to json_dump_to, which appends to that one string while it recurses through arrays and objects.
// Strings and keys go through json_escape, which asks utf8_sequence about each byte from 0x80 up
// and copies or replaces what it finds; numbers go through append_number. The quotes around a
// string are added by the caller of json_escape, not by it.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence that starts at text[i], or, when the sequence is
// ill-formed, 0 with `skip` set to the length of its maximal ill-formed subpart (at least 1).
size_t utf8_sequence(std::string_view text, size_t i, size_t& skip) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = b(i);
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 could only start overlong forms, and 80 to BF only continue a character, so none of
  // them may lead a sequence.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    // A smaller second byte would spell a code point below U+0800, which has a two-byte form.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    skip = 1;
    return 0;
  }
  size_t k = 1;
  for (; k < need; ++k) {
    if (i + k >= text.size()) break;
    const unsigned char cc = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) break;
  }
  if (k == need) return need;
  // The byte that broke the sequence is not counted, so it is examined again as a possible start:
  // E2 82 'x' gives skip 2 and 'x' survives.
  skip = k;
  return 0;
}

void append_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[40];
  // Fifteen digits keep 0.1 as "0.1", where seventeen would print 0.10000000000000001. The longest
  // result, with sign, point and exponent, is well below 40 characters.
  const int n = std::snprintf(buf, sizeof buf, "%.15g", v);
  for (int i = 0; i < n; ++i) out += buf[i] == ',' ? '.' : buf[i];  // whatever the C locale says
}

}  // namespace

std::string json_escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + text.size() / 8 + 2);
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t skip = 0;
      const size_t n = utf8_sequence(text, i, skip);
      if (n) {
        out.append(text.substr(i, n));
        i += n;
      } else {
        out += kReplacement;
        i += skip;
      }
      // The index has already moved past the whole sequence, so the increment at the end of the
      // loop must not run.
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  return out;
}

void json_dump_to(std::string& out, const json::Value& value) {
  switch (value.type) {
    case json::Type::Null:
      out += "null";
      break;
    case json::Type::Bool:
      out += value.b ? "true" : "false";
      break;
    case json::Type::Number:
      append_number(out, value.num);
      break;
    case json::Type::String:
      out += '"';
      out += json_escape(value.str);
      out += '"';
      break;
    case json::Type::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : value.arr) {
        if (!first) out += ',';
        first = false;
        json_dump_to(out, e);
      }
      out += ']';
      break;
    }
    case json::Type::Object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : value.obj) {
        if (!first) out += ',';
        first = false;
        out += '"';
        out += json_escape(k);
        out += "\":";
        json_dump_to(out, v);
      }
      out += '}';
      break;
    }
  }
}

std::string json_dump(const json::Value& value) {
  std::string out;
  json_dump_to(out, value);
  return out;
}

}  // namespace quon
