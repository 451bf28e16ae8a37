// The hand-written pattern split against its cases and against PCRE2 running the same patterns.
#include <gtest/gtest.h>

#include <random>

#include "win-tarvo-server/tokenizer/components.h"

namespace quon::tok {
namespace {

using Pieces = std::vector<std::string>;

// The number alternative goes between the two halves and is the one part that differs between
// digit forms. Together they spell out the alternatives that the scanner implements by hand, in
// the same order.
const char* kHead = "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|";
const char* kTail = "| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

// Several rows pin the order of the alternatives. "'sup" splits because the contraction is tried
// before the word; "  word" gives up its last blank to the word; "a  \n\n  b" cuts after the last
// line break and then treats the two remaining blanks like any other run.
TEST(SplitGpt2, Cases) {
  struct Case {
    std::string in;
    Pieces want;
  } cases[] = {
      {"", {}},
      {"don't", {"don", "'t"}},
      {"I'M", {"I", "'M"}},
      {"'LL", {"'LL"}},
      {"'Re", {"'Re"}},
      {"'sup", {"'s", "up"}},
      {"Hello world", {"Hello", " world"}},
      {"  word", {" ", " word"}},
      {"$hello", {"$hello"}},
      {"$5", {"$", "5"}},
      {" !!", {" !!"}},
      {"\t!!", {"\t", "!!"}},
      {"hello!!\n\nworld", {"hello", "!!\n\n", "world"}},
      {"a  \n\n  b", {"a", "  \n\n", " ", " b"}},
      {"a \n  ", {"a", " \n", "  "}},
      {"x 5", {"x", " ", "5"}},
      {"x\xC2\xB2", {"x", "\xC2\xB2"}},                            // x²
      {"\xD9\xA1\xD9\xA2\xD9\xA3", {"\xD9\xA1\xD9\xA2\xD9\xA3"}},  // Arabic-Indic digits
      {"e\xCC\x81t\xC3\xA9", {"e", "\xCC\x81t\xC3\xA9"}},          // a mark is not part of a word
      {"\xCC\x81"
       "abc",
       {"\xCC\x81"
        "abc"}},  // but may lead one
      {"a\xC2\xA0"
       "b",
       {"a",
        "\xC2\xA0"
        "b"}},  // NBSP joins the word like a space
      {"a\xC2\x85"
       "b",
       {"a",
        "\xC2\x85"
        "b"}},  // U+0085 too
      {"a\xC2\x85\xC2\x85"
       "b",
       {"a", "\xC2\x85",
        "\xC2\x85"
        "b"}},  // and it is whitespace
      {"\r\n", {"\r\n"}},
      {"!!\r\nx", {"!!\r\n", "x"}},
      {" \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9!",
       {" \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9!"}},  // ZWJ emoji are one punctuation run
      {"a\xE2\x80\x8B"
       "b",
       {"a",
        "\xE2\x80\x8B"
        "b"}},  // U+200B starts a lead word
      {"a\xFF"
       "b",
       {"a",
        "\xFF"
        "b"}},  // malformed bytes are kept as they are
  };
  // Runs with the default digit form. No row has more than three digits in a row, so the
  // difference between a limit of three and no limit is left to DigitRuns.
  for (const Case& c : cases) EXPECT_EQ(split_gpt2(c.in), c.want) << c.in;
}

TEST(SplitGpt2, DigitRuns) {
  EXPECT_EQ(split_gpt2("12345", DigitRun::kUnlimited), (Pieces{"12345"}));
  // Groups fill from the left, so the short one comes last: "123", "45" and not "12", "345".
  EXPECT_EQ(split_gpt2("12345", DigitRun::kUpToThree), (Pieces{"123", "45"}));
  EXPECT_EQ(split_gpt2("12345", DigitRun::kOne), (Pieces{"1", "2", "3", "4", "5"}));
}

// Random texts over an alphabet of every class the pattern distinguishes; the scanner must cut
// them exactly where PCRE2 does with the files' own patterns.
TEST(SplitGpt2, EqualsPcre2OnThePatterns) {
  // Each entry is one complete character, so the generated texts are valid UTF-8; malformed bytes
  // are covered in Cases. The ASCII letters are those of the contractions in mixed case, which
  // makes endings such as 'LL or 've turn up by chance.
  const std::vector<std::string> alphabet = {"a",
                                             "Z",
                                             "s",
                                             "T",
                                             "l",
                                             "L",
                                             "e",
                                             "R",
                                             "v",
                                             "d",
                                             "m",
                                             "'",
                                             "\xC3\xA9",
                                             "\xD0\xB6",
                                             "\xE4\xB8\xAD",
                                             "\xCC\x81",
                                             "\xE0\xA4\xBF",
                                             "5",
                                             "\xC2\xB2",
                                             "\xD9\xA1",
                                             " ",
                                             "\t",
                                             "\n",
                                             "\r",
                                             "\xC2\xA0",
                                             "\xC2\x85",
                                             "\xE2\x80\xA8",
                                             "\xE2\x80\x8B",
                                             "\xEF\xBB\xBF",
                                             "!",
                                             ".",
                                             "\xF0\x9F\x98\x80",
                                             "\xE2\x80\x8D",
                                             "\xE3\x80\x80"};
  // Ties each DigitRun value to the regular expression it must equal.
  struct Form {
    DigitRun run;
    const char* numbers;
  } forms[] = {{DigitRun::kOne, "\\p{N}"},
               {DigitRun::kUpToThree, "\\p{N}{1,3}"},
               {DigitRun::kUnlimited, "\\p{N}+"}};
  // A fixed seed, and plain remainders instead of a library distribution, give the same texts on
  // every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (const Form& f : forms) {
    // Compiled once per form; the 1500 trials share it.
    SplitRegex re(std::string(kHead) + f.numbers + kTail);
    for (int trial = 0; trial < 1500; ++trial) {
      std::string text;
      // Lengths run from 0 to 19, so the empty text is included.
      int len = static_cast<int>(rng() % 20);
      for (int i = 0; i < len; ++i) text += alphabet[rng() % alphabet.size()];
      // Must be fresh for each trial, because matches() appends.
      std::vector<std::pair<uint32_t, uint32_t>> ranges;
      re.matches(text, ranges);
      Pieces want;
      // matches() leaves out unmatched text, while the scanner's pieces cover everything, so a gap
      // in the pattern would show up as a difference here.
      for (auto [o, n] : ranges) want.push_back(text.substr(o, n));
      ASSERT_EQ(split_gpt2(text, f.run), want) << f.numbers << " on " << text;
    }
  }
}

TEST(SplitGpt2, LongRunsStayWhole) {
  // A long run must not be cut at some internal limit.
  EXPECT_EQ(split_gpt2(std::string(10000, '=')), Pieces{std::string(10000, '=')});
  std::string spaces(5000, ' ');
  // The whitespace run is 5000 long and is followed by a letter, so it ends one short at 4999; the
  // last blank then leads the word as " x".
  EXPECT_EQ(split_gpt2(spaces + "x"), (Pieces{std::string(4999, ' '), " x"}));
}

}  // namespace
}  // namespace quon::tok
