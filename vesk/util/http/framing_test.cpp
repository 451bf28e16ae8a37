// Tests of the stream framers: frames and lines survive any cutting of the byte stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk/util/http/ndjson.h"
#include "vesk/util/http/sse.h"

namespace vesk::http {
namespace {

// A recorded-style stream: CRLF and LF lines, comments, event and id fields, "data:" with and
// without the space, multi-line data, and multi-byte characters inside a data line.
const std::string kSse =
    ": keep-alive\r\n"
    "event: message_start\r\n"
    "id: 1\r\n"
    "data: {\"text\":\"h\xC3\xA9llo \xF0\x9F\x91\x8B \xE4\xB8\x96\xE7\x95\x8C\"}\r\n"
    "\r\n"
    "data:no-space\n"
    "data: second line\n"
    "retry: 10\n"
    "\n"
    "event: ping\n"
    "\n"
    ":only a comment\n"
    "\n"
    "data: \xF0\x9F\x8E\x89 \xE6\x9C\xAB\n"
    "data\n"
    "\n";

// What kSse must yield: four frames from five blocks, since the comment-only block gives none. The
// retry line leaves no trace, an event without data still counts, and the bare "data" line adds an
// empty second line, hence the trailing "\n" in the last frame.
std::vector<SseFrame> expected_frames() {
  return {
      {"message_start", "{\"text\":\"h\xC3\xA9llo \xF0\x9F\x91\x8B \xE4\xB8\x96\xE7\x95\x8C\"}",
       "1"},
      {"", "no-space\nsecond line", std::nullopt},
      {"ping", "", std::nullopt},
      {"", "\xF0\x9F\x8E\x89 \xE6\x9C\xAB\n", std::nullopt},
  };
}

// Drains next() after each piece, so later pieces are fed to a partly consumed buffer. The flush()
// loop ends because the reader is empty after the unfinished frame.
std::vector<SseFrame> read_sse(const std::vector<std::string_view>& pieces) {
  SseReader r;
  std::vector<SseFrame> out;
  for (auto p : pieces) {
    r.feed(p);
    while (auto f = r.next()) out.push_back(std::move(*f));
  }
  while (auto f = r.flush()) out.push_back(std::move(*f));
  return out;
}

TEST(SseReader, SplitAtEveryByteBoundary) {
  const auto want = expected_frames();
  // The uncut stream goes first, so a framing mistake is told apart from one caused by cutting.
  ASSERT_EQ(read_sse({kSse}), want);
  // Both ends are included: at 0 and at size() one of the two pieces is empty, which must change
  // nothing.
  for (std::size_t i = 0; i <= kSse.size(); ++i) {
    std::string_view s(kSse);
    ASSERT_EQ(read_sse({s.substr(0, i), s.substr(i)}), want) << "split at " << i;
  }
  // One byte per read splits every CRLF pair and every multi-byte character at once, which a
  // single cut cannot do.
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < kSse.size(); ++i)
    bytes.push_back(std::string_view(kSse).substr(i, 1));
  EXPECT_EQ(read_sse(bytes), want);
}

// Each body starts with the complete frame "a", so flush() is tried on a reader that has already
// handed one out.
TEST(SseReader, FlushHandsOutTheUnterminatedFrame) {
  struct Case {
    const char* name;
    std::string body;
    // What flush() must return; none when no field follows the first frame.
    std::optional<SseFrame> last;
  };
  const Case cases[] = {
      {"last line without line feed", "data: a\n\ndata: part \xE4\xB8\x96",
       SseFrame{"", "part \xE4\xB8\x96", std::nullopt}},
      {"frame without blank line", "data: a\n\nevent: e\ndata: b\r\n",
       SseFrame{"e", "b", std::nullopt}},
      {"character cut by the end", "data: a\n\ndata: x\xE4\xB8",
       SseFrame{"", "x\xEF\xBF\xBD", std::nullopt}},
      {"stream ends cleanly", "data: a\n\n", std::nullopt},
      {"only a comment left", "data: a\n\n: bye", std::nullopt},
  };
  for (const auto& c : cases) {
    SseReader r;
    r.feed(c.body);
    auto first = r.next();
    ASSERT_TRUE(first) << c.name;
    EXPECT_EQ(first->data, "a") << c.name;
    // In the "frame without blank line" case this call takes in both remaining lines yet returns
    // none; their fields wait in the reader for flush().
    EXPECT_FALSE(r.next()) << c.name;
    EXPECT_EQ(r.flush(), c.last) << c.name;
    EXPECT_FALSE(r.flush()) << c.name;
  }
}

TEST(SseReader, InvalidBytesBecomeReplacementCharacters) {
  SseReader r;
  // The literal is split after \xFF because the hex escape would otherwise take the "b" as a
  // further digit.
  r.feed(
      "data: a\xFF"
      "b\n\n");
  auto f = r.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data,
            "a\xEF\xBF\xBD"
            "b");
}

TEST(SseReader, LaterFieldsReplaceEarlierOnes) {
  SseReader r;
  // The second "id:" sets an empty id rather than removing it, and only the first of the two
  // spaces after "data:" is dropped.
  r.feed("event: a\nevent: b\nid: 1\nid:\ndata:  two spaces\n\n");
  auto f = r.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (SseFrame{"b", " two spaces", ""}));
}

// Has an empty line and a white-space line to skip, and a last line without its line feed.
const std::string kNdjson =
    "{\"a\":\"\xF0\x9F\x91\x8B\"}\r\n"
    "\n"
    "  \r\n"
    "{\"b\":\"\xE4\xB8\x96\xE7\x95\x8C\"}\n"
    "{\"c\":1}";

// The "flush:" prefix shows which call handed a line out, so a terminated line that only appeared
// at the end would fail the comparison.
std::vector<std::string> read_ndjson(const std::vector<std::string_view>& pieces) {
  NdjsonReader r;
  std::vector<std::string> out;
  for (auto p : pieces) {
    r.feed(p);
    while (auto l = r.next()) out.push_back(std::move(*l));
  }
  while (auto l = r.flush()) out.push_back("flush:" + *l);
  return out;
}

TEST(NdjsonReader, SplitAtEveryByteBoundary) {
  const std::vector<std::string> want = {"{\"a\":\"\xF0\x9F\x91\x8B\"}",
                                         "{\"b\":\"\xE4\xB8\x96\xE7\x95\x8C\"}", "flush:{\"c\":1}"};
  for (std::size_t i = 0; i <= kNdjson.size(); ++i) {
    std::string_view s(kNdjson);
    ASSERT_EQ(read_ndjson({s.substr(0, i), s.substr(i)}), want) << "split at " << i;
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < kNdjson.size(); ++i) {
    bytes.push_back(std::string_view(kNdjson).substr(i, 1));
  }
  EXPECT_EQ(read_ndjson(bytes), want);
}

TEST(NdjsonReader, BlankTailIsNotALine) {
  // The tail "  \r" loses its "\r" and leaves two spaces, which flush() drops as blank.
  EXPECT_EQ(read_ndjson({"{}\n  \r"}), std::vector<std::string>{"{}"});
  EXPECT_EQ(read_ndjson({""}), std::vector<std::string>{});
}

}  // namespace
}  // namespace vesk::http
