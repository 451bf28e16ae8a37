/*
 * Checks the framing rules on literal heads and bodies, without a socket or the HTTP library.
 * Heads are built around the fields under test and compared with an expected framing or a part of
 * the refusal text. Chunked bodies are scanned whole, with another request behind them, and in
 * growing prefixes, which covers the state that ChunkedBody keeps between calls.
 */
#include "win-tarvo-server/runtime/http_framing.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace quon {
namespace {

using Body = HeadFraming::Body;

std::string head(const std::string& fields) {
  // Each field passed in brings its own CRLF, so the last one added here forms the blank line that
  // ends the head.
  return "POST /v1/chat/completions HTTP/1.1\r\nHost: a\r\n" + fields + "\r\n";
}

TEST(HeadFraming, ReadsTheBodyFramingOrRefusesWhatCouldBeReadTwoWays) {
  constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* fields;
    Body body;
    uint64_t length;
    const char* refusal;  // a part of the refusal, or "" when the head is accepted
  } cases[] = {
      {"", Body::none, 0, ""},
      {"Content-Length: 25\r\n", Body::length, 25, ""},
      {"content-length:\t 0025 \t\r\n", Body::length, 25, ""},
      {"Content-Length: 7, 7\r\nContent-Length: 7\r\n", Body::length, 7, ""},
      {"Content-Length: 99999999999999999999999\r\n", Body::length, kHuge, ""},
      {"Transfer-Encoding: chunked\r\n", Body::chunked, 0, ""},
      {"transfer-encoding: Chunked\r\n", Body::chunked, 0, ""},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", Body::none, 0,
       "both Content-Length and Transfer-Encoding"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 0\r\n", Body::none, 0,
       "both Content-Length and Transfer-Encoding"},
      {"Content-Length: 25\r\nContent-Length: 26\r\n", Body::none, 0,
       "two different Content-Length values (25 and 26)"},
      {"Content-Length: 25, 26\r\n", Body::none, 0, "two different Content-Length values"},
      {"Content-Length: +25\r\n", Body::none, 0, "not a decimal number (+25)"},
      {"Content-Length: 25abc\r\n", Body::none, 0, "not a decimal number (25abc)"},
      {"Content-Length: -5\r\n", Body::none, 0, "not a decimal number (-5)"},
      {"Content-Length: 2 5\r\n", Body::none, 0, "not a decimal number"},
      {"Content-Length: %32%35\r\n", Body::none, 0, "not a decimal number"},
      {"Content-Length:\r\n", Body::none, 0, "not a decimal number"},
      {"Transfer-Encoding: gzip, chunked\r\n", Body::none, 0, "only the chunked"},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", Body::none, 0,
       "only the chunked"},
      {"Transfer-Encoding: %63hunked\r\n", Body::none, 0, "only the chunked"},
      // A name the library would read as another field, a line it would skip.
      {"Content-Length : 5\r\n", Body::none, 0, "not a name, a colon and a value"},
      {" Content-Length: 5\r\n", Body::none, 0, "not a name, a colon and a value"},
      {"X-No-Colon\r\nContent-Length: 5\r\n", Body::none, 0, "not a name, a colon and a value"},
      {"X-A: 1\nContent-Length: 5\r\n", Body::none, 0, "bare LF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    // The head is a temporary, which is fine because the result holds offsets and strings of its
    // own and no view into it.
    const HeadFraming f = read_head_framing(head(c.fields));
    // For refused heads the body and length columns of the table are not compared, since a refusal
    // may leave either partly filled.
    if (*c.refusal == '\0') {
      EXPECT_EQ(f.refusal, "");
      EXPECT_EQ(f.body, c.body);
      EXPECT_EQ(f.length, c.length);
    } else {
      EXPECT_NE(f.refusal.find(c.refusal), std::string::npos) << f.refusal;
    }
  }
}

TEST(HeadFraming, FindsTheLinesThatAskForAGoAhead) {
  const std::string h = head("Expect: 100-Continue\r\nContent-Length: 3\r\n");
  const HeadFraming f = read_head_framing(h);
  EXPECT_TRUE(f.expects_continue);
  ASSERT_EQ(f.expect_lines.size(), 1u);
  const auto [begin, end] = f.expect_lines[0];
  // Cutting the text by the offsets proves that they include the CRLF and begin right after the
  // line before. The value is matched without regard to case.
  EXPECT_EQ(h.substr(begin, end - begin), "Expect: 100-Continue\r\n");
  // Another expectation is not refused; it just does not set the flag.
  EXPECT_FALSE(read_head_framing(head("Expect: something\r\n")).expects_continue);
}

TEST(ChunkedBody, FindsTheEndWholeAndByteByByte) {
  // The pieces are 9 + 7 bytes for the first chunk, 4 + 12 for the second and 3 + 2 for the end,
  // 37 in all, with 5 + 10 = 15 bytes of data. The extension and the space after A must be
  // tolerated.
  const std::string body = "5;ext=1\r\nhello\r\nA \r\n0123456789\r\n0\r\n\r\n";
  const std::string next = "GET /health HTTP/1.1\r\n\r\n";
  ChunkedBody whole;
  // The bytes of the following request must not be counted, so end() has to stop at 37.
  EXPECT_EQ(whole.scan(body + next), ChunkedBody::State::complete);
  EXPECT_EQ(whole.end(), body.size());
  EXPECT_EQ(whole.data_bytes(), 15u);

  ChunkedBody trickled;
  // Covers each proper prefix, the empty one included, so the input also stops between a CR and
  // its LF. At 36 bytes just the last LF is missing and the answer must still be `more`.
  for (size_t n = 0; n < body.size(); ++n) {
    ASSERT_EQ(trickled.scan(std::string_view(body).substr(0, n)), ChunkedBody::State::more) << n;
  }
  EXPECT_EQ(trickled.scan(body), ChunkedBody::State::complete);
  EXPECT_EQ(trickled.end(), body.size());
}

TEST(ChunkedBody, RefusesWhatTheLibraryWouldReadOtherwise) {
  const char* bodies[] = {
      "zz\r\nhello\r\n0\r\n\r\n",           // no size
      " 5\r\nhello\r\n0\r\n\r\n",           // space before the size
      "+5\r\nhello\r\n0\r\n\r\n",           // a sign
      "0x5\r\nhello\r\n0\r\n\r\n",          // a prefix
      "5\r\nhelloX\r\n0\r\n\r\n",           // data longer than its size
      "5\r\nhello\r\n0\r\nX-T: 1\r\n\r\n",  // a trailer field
      "11111111111111111\r\n",              // a size past 64 bits
  };
  for (const char* b : bodies) {
    // A new object for each body, because an error sticks and would make the later ones fail
    // without being read.
    ChunkedBody c;
    EXPECT_EQ(c.scan(b), ChunkedBody::State::malformed) << b;
    EXPECT_FALSE(c.error().empty());
  }
  ChunkedBody endless;
  // 5002 bytes without a CRLF exceed the 4096 allowed for a size line, so the scan gives up
  // instead of asking for more.
  EXPECT_EQ(endless.scan("5;" + std::string(5000, 'x')), ChunkedBody::State::malformed);
}

}  // namespace
}  // namespace quon
