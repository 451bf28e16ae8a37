// The framing rules of RFC 9112 (sections 5, 6 and 7.1), as strict as the library that parses the
// request afterwards requires: whatever it could read otherwise is refused here.
#include "win-tarvo-server/runtime/http_framing.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

namespace quon {
namespace {

// Decides from raw bytes how long a request is, in two stages. read_head_framing checks the head
// line by line, gathers the length and coding fields, and settles the kind of body once all fields
// are seen; ChunkedBody then finds the end of a chunked body over repeated calls. Errors are kept
// as text for the client, with refused values shortened by quoted(), and a filled refusal or error
// means that the other results are not to be used.
constexpr size_t kQuoted = 100;  // at most this much of a refused value is shown
// The most bytes that may wait without a CRLF where a size line is expected.
constexpr size_t kMaxChunkLine = 4096;

bool is_tchar(unsigned char c) {
  // strchr also finds the terminating zero of its string, so without the test for 0 a NUL byte
  // would count as a name character.
  return std::isalnum(c) != 0 || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many bytes from b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string quoted(std::string_view value) {
  return std::string(value.substr(0, kQuoted)) + (value.size() > kQuoted ? "..." : "");
}

// Each comma-separated element of a field value, trimmed.
std::vector<std::string_view> elements(std::string_view value) {
  // An empty value gives one empty element, not none, so a Content-Length without a value still
  // reaches decimal() and is refused.
  std::vector<std::string_view> out;
  for (;;) {
    const size_t comma = value.find(',');
    out.push_back(trim(value.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

// 1*DIGIT, nothing else: no sign, space or suffix, which the library's reading would skip.
bool decimal(std::string_view s, uint64_t& value) {
  if (s.empty()) return false;
  value = 0;
  bool fits = true;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests whether value * 10 + digit would overflow before computing it. After an overflow the
    // loop still runs on, so that a later non-digit is refused and not hidden by the saturated
    // result.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) fits = false;
    if (fits) value = value * 10 + digit;
  }
  if (!fits) value = std::numeric_limits<uint64_t>::max();
  return true;
}

}  // namespace

HeadFraming read_head_framing(std::string_view head) {
  HeadFraming f;
  // This pass comes first because the loop below splits at CRLF alone and would take a bare LF for
  // part of a value.
  for (size_t i = head.find('\n'); i != std::string_view::npos; i = head.find('\n', i + 1)) {
    if (i == 0 || head[i - 1] != '\r') {
      f.refusal = "a line of the request head ends in a bare LF";
      return f;
    }
  }
  bool has_length = false;
  std::vector<std::string_view> codings;
  size_t at = head.find("\r\n");  // the request line is the library's to read
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const size_t begin = at + 2;
    at = head.find("\r\n", begin);
    const std::string_view line = head.substr(begin, at - begin);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    const std::string_view name = line.substr(0, colon);
    // The name is not trimmed, so "Content-Length : 5" and a line that starts with a space fail
    // here on the space.
    if (colon == std::string_view::npos || name.empty() ||
        !std::all_of(name.begin(), name.end(), [](unsigned char c) { return is_tchar(c); })) {
      f.refusal = "a header field line is not a name, a colon and a value (" + quoted(line) + ")";
      return f;
    }
    const std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "Content-Length")) {
      for (const std::string_view e : elements(value)) {
        uint64_t n = 0;
        if (!decimal(e, n)) {
          f.refusal = "Content-Length is not a decimal number (" + quoted(value) + ")";
          return f;
        }
        // has_length tells a declared 0 from no declaration. Repeats of one value pass, as in "7,
        // 7", while 25 followed by 26 is refused.
        if (has_length && n != f.length) {
          f.refusal = "the request declares two different Content-Length values (" +
                      std::to_string(f.length) + " and " + quoted(e) + ")";
          return f;
        }
        has_length = true;
        f.length = n;
      }
    } else if (iequals(name, "Transfer-Encoding")) {
      for (const std::string_view e : elements(value)) codings.push_back(e);
    } else if (iequals(name, "Expect") && iequals(value, "100-continue")) {
      f.expects_continue = true;
      // The end offset takes in the line's CRLF, so cutting out the range leaves the neighbouring
      // lines whole.
      f.expect_lines.emplace_back(begin, at + 2);
    }
  }
  // Decided after the last field, so the order of the two fields in the head makes no difference.
  if (!codings.empty()) {
    if (has_length) {
      f.refusal = "a request may not declare both Content-Length and Transfer-Encoding";
      return f;
    }
    // Codings from all lines are counted together, so "chunked" given twice is refused as well.
    if (codings.size() != 1 || !iequals(codings[0], "chunked")) {
      std::string list;
      for (const std::string_view c : codings) list += (list.empty() ? "" : ", ") + quoted(c);
      f.refusal = "only the chunked Transfer-Encoding is accepted (" + list + ")";
      return f;
    }
    f.body = HeadFraming::Body::chunked;
  } else if (has_length) {
    f.body = HeadFraming::Body::length;
  }
  return f;
}

// next_ moves on when a whole chunk is there, so an incomplete one is looked at again from its
// size line. For "5\r\nhello\r\n0\r\n\r\n" it goes from 0 to 10, 13 and 15, and data_ ends at 5.
ChunkedBody::State ChunkedBody::scan(std::string_view body) {
  if (!error_.empty()) return State::malformed;
  auto fail = [this](std::string why) {
    error_ = std::move(why);
    return State::malformed;
  };
  for (;;) {
    if (last_) {
      // The library reads no trailer fields: the last chunk must be followed by the blank line.
      if (body.size() < next_ + 2) return State::more;
      if (body.substr(next_, 2) != "\r\n") {
        return fail("the chunked body has trailer fields, which are not accepted");
      }
      // From here end() is the full length; last_ stays set, so scan must not be called again
      // after complete.
      next_ += 2;
      return State::complete;
    }
    const size_t eol = body.find("\r\n", next_);
    if (eol == std::string_view::npos) {
      return body.size() - next_ > kMaxChunkLine ? fail("a chunk size line is too long")
                                                 : State::more;
    }
    const std::string_view line = body.substr(next_, eol - next_);
    size_t digits = 0;
    uint64_t size = 0;
    while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) {
      // Another digit would push the top four bits out of the 64. Leading zeros do not count
      // towards this.
      if (size >> 60 != 0) return fail("a chunk size is too large");
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[digits])));
      size = size * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
      ++digits;
    }
    const std::string_view rest = trim(line.substr(digits));
    // "A " and "5;ext=1" pass, while "0x5" stops after the digit 0 with "x5" left over and is
    // refused.
    if (digits == 0 || (!rest.empty() && rest.front() != ';')) {
      return fail("a chunk size is not a hexadecimal number (" + quoted(line) + ")");
    }
    if (size == 0) {
      last_ = true;
      next_ = eol + 2;
      continue;
    }
    const size_t data = eol + 2;
    if (body.size() - data < size + 2) return State::more;
    if (body.substr(data + size, 2) != "\r\n")
      return fail("a chunk's data is not followed by CRLF");
    data_ += size;
    next_ = data + size + 2;
  }
}

}  // namespace quon
