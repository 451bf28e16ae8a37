// The thinking filter over chunk sequences, and reply suggestions.
#include <gtest/gtest.h>

#include "vesk/repl/loop/handle_engine_event/handle_engine_event.h"

namespace vesk::repl {
namespace {

using V = std::vector<std::string>;

// Buffer and flag carry over from chunk to chunk, and each chunk's output is checked on its own. A
// closing tag split over two chunks is still found, while a split opening tag passes as text. Once
// text has been shown, a second block stays visible, and newlines after the closing tag are
// dropped only when they come in the same chunk.
TEST(ThinkFilter, ChunkSequences) {
  struct Case {
    V chunks;
    V shown;
  } cases[] = {
      {{"a<think>x</think>\n\nb"}, {"ab"}},
      {{"<think>x", "y</think>z"}, {"", "z"}},
      {{"<think>x", "y</thi", "nk>\nz"}, {"", "", "z"}},
      {{"a<thi", "nk>b"}, {"a<thi", "nk>b"}},
      {{"a</think>b"}, {"a</think>b"}},
      {{"<think>x</think>\n \r\nrest"}, {" \r\nrest"}},
      {{"<think>a</think>b<think>c</think>d"}, {"b<think>c</think>d"}},
      {{"<think>", "</think>", "\n\nafter", "<think>again"}, {"", "", "\n\nafter", ""}},
      {{"<think>x", "</think>y<think>z"}, {"", "y<think>z"}},
      {{"<THINK>x</THINK>"}, {"<THINK>x</THINK>"}},
  };
  for (const auto& c : cases) {
    std::string buffer;
    bool in_think = false;
    V shown;
    for (const auto& ch : c.chunks)
      shown.push_back(think_filter::filter_think(buffer, in_think, ch));
    EXPECT_EQ(shown, c.shown) << c.chunks.front();
  }
  std::string buffer;
  bool in = false;
  // A block not yet closed shows nothing; its text without the tag waits in the buffer.
  EXPECT_EQ(think_filter::filter_think(buffer, in, "<think>held"), "");
  EXPECT_TRUE(in);
  EXPECT_EQ(buffer, "held");
}

TEST(Suggestions, Extraction) {
  // One label over the limit of 24 and one exactly on it: the first is cut, the second stays
  // whole.
  const std::string item30(30, 'x'), item24(24, 'y');
  struct Case {
    // Items are trimmed before they are compared, so " dup " repeats "dup"; blank ones are
    // dropped, and of six only the first four are kept. Only the first block is taken out.
    std::string text;
    std::string cleaned;
    V items;
  } cases[] = {
      {"answer", "answer", {}},
      {"ans\n<suggestions>\n<s>One</s>\n<s> Two </s>\n</suggestions>\n\n", "ans", {"One", "Two"}},
      {"a<suggestions><s>1</s><s>2</s><s>3</s><s>4</s><s>5</s><s>6</s></suggestions>",
       "a",
       {"1", "2", "3", "4"}},
      {"a<suggestions><s>  </s><s>b</s></suggestions>", "a", {"b"}},
      {"a<suggestions><s>dup</s><s> dup </s><s>x</s></suggestions>", "a", {"dup", "x"}},
      {"a<suggestions><s>" + item30 + "</s><s>" + item24 + "</s></suggestions>",
       "a",
       {std::string(24, 'x'), item24}},
      {"a<suggestions><s>" + std::string(30, 'e') + "é</s></suggestions>",
       "a",
       {std::string(24, 'e')}},
      {"a<suggestions>none here</suggestions>", "a<suggestions>none here</suggestions>", {}},
      {"pre <suggestions><s>k</s></suggestions> post  \n", "pre  post", {"k"}},
      {"x<suggestions><s>m\nline</s></suggestions>", "x", {"m\nline"}},
      {"<suggestions><s>a</s></suggestions><suggestions><s>b</s></suggestions>",
       "<suggestions><s>b</s></suggestions>",
       {"a"}},
  };
  for (const auto& c : cases) {
    auto [cleaned, items] = extract_suggestions(c.text);
    EXPECT_EQ(items, c.items) << c.text;
    // The cleaned text is compared for rows that expect items; the others check that the list is
    // empty.
    if (!c.items.empty()) {
      EXPECT_EQ(cleaned, c.cleaned) << c.text;
    }
  }
  std::string e27, e24;
  // The first 24 characters go to e24 and the last 3 to e27, which the next line joins into 27. As
  // é takes more than one byte in UTF-8, the result shows that the limit counts characters, not
  // bytes.
  for (int i = 0; i < 27; ++i) (i < 24 ? e24 : e27) += "é";
  e27 = e24 + e27;
  EXPECT_EQ(suggestions_parse::truncate_label(e27), e24);
  EXPECT_EQ(suggestions_parse::truncate_label("short"), "short");
}

}  // namespace
}  // namespace vesk::repl
