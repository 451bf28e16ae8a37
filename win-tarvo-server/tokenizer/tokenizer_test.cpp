// Loading through the registries, the byte-pair model, the pre-tokenizers and normalizers, and
// the encode/decode pipeline with added tokens, on small hand-made tokenizer files.
#include "win-tarvo-server/tokenizer/tokenizer.h"

#include <gtest/gtest.h>
#include <utf8proc.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>

#include "testkit/temp_home.h"
#include "win-tarvo-server/tokenizer/components.h"
#include "win-tarvo-server/tokenizer/utf8.h"

namespace quon {
namespace {

using Ids = std::vector<int32_t>;

// Reduces pieces to plain strings, which gtest can compare and print.
std::vector<std::string> texts(const std::vector<tok::Piece>& pieces) {
  std::vector<std::string> out;
  for (const auto& p : pieces) out.push_back(p.text);
  return out;
}

// Returns an empty string when loading succeeds, so a test that expects a message also fails if
// nothing is thrown.
std::string error_of(const std::string& doc) {
  try {
    Tokenizer::from_json(json::parse(doc));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// "ac" has an id, but the tests list no merge that yields it, which tells a lookup of the whole
// piece from a result built by merging. The runs of one, two and four "=" give repeated merges
// something to climb.
const char* kVocab =
    R"({"a":0,"b":1,"c":2,"ab":3,"bc":4,"abc":5,"x":6,"ac":7,"=":8,"==":9,"====":10})";

// The text in extra is pasted right after the merges array, so it has to start with a comma, as in
// ,"ignore_merges":true.
tok::BpeModel bpe(const std::string& merges, const std::string& extra = "") {
  return tok::BpeModel(json::parse(std::string(R"({"type":"BPE","vocab":)") + kVocab +
                                   ",\"merges\":" + merges + extra + "}"));
}

TEST(BpeModel, MergesByRankLeftmostFirst) {
  auto m = bpe(R"([["a","b"],["b","c"],["ab","c"],["=","="],["==","=="]])");
  // (a,b) has rank 0 and goes first, giving ab + c; (ab,c) at rank 2 then gives abc, id 5.
  EXPECT_EQ(m.encode("abc"), (Ids{5}));
  // The rank decides before the position: ab at the end is merged first, then bc at the start, and
  // no merge joins the two.
  EXPECT_EQ(m.encode("bcab"), (Ids{4, 3}));
  EXPECT_EQ(m.encode("ac"), (Ids{0, 2}));  // a token, but merges cannot build it
  // Five "=" pair up from the left into == == =, then into ==== =, ids 10 and 8.
  EXPECT_EQ(m.encode("====="), (Ids{10, 8}));
  EXPECT_EQ(m.encode(""), Ids{});
}

// The merge loop against the plain algorithm it must agree with (rescan every adjacent pair,
// merge the lowest rank, leftmost among equals), on random pieces long and short enough to take
// both the scanning and the queued form, over ids on both sides of the direct-indexed table.
TEST(BpeModel, MergeLoopAgreesWithTheRescanningAlgorithm) {
  std::mt19937 rng(86);
  // Alphabet "a".."h" (ids 300..307 leave the direct table) and "q".."t" (ids 0..3).
  const std::string letters = "abcdefghqrst";
  // An ordered map, so that the token list copied from it, and with it the merges drawn by index,
  // do not depend on a library's hashing.
  std::map<std::string, int32_t> vocab;
  for (size_t i = 0; i < letters.size(); ++i) {
    vocab[std::string(1, letters[i])] = i < 8 ? 300 + static_cast<int32_t>(i) : i - 8;
  }
  std::vector<std::pair<std::string, std::string>> merges;
  std::vector<std::string> tokens;
  for (auto& [t, id] : vocab) tokens.push_back(t);
  for (int m = 0; m < 120; ++m) {
    // Both references point into tokens and may dangle once push_back below reallocates. The
    // concatenation is built before that, and nothing may read a or b afterwards.
    const std::string& a = tokens[rng() % tokens.size()];
    const std::string& b = tokens[rng() % tokens.size()];
    merges.emplace_back(a, b);  // repeats allowed: the later listing wins
    // Different pairs can spell the same string, as (ab,c) and (a,bc) do. The token then keeps its
    // first id and simply has several merges leading to it.
    if (!vocab.count(a + b)) {
      // The new ids, 8 to 125 and 1001 to 1119, stay clear of each other and of the single
      // letters' 0 to 3 and 300 to 307, so equal ids always mean equal tokens.
      vocab[a + b] = m % 3 == 0 ? 8 + m : 1000 + m;
      tokens.push_back(a + b);
    }
  }
  std::string doc = R"({"type":"BPE","vocab":{)";
  for (auto& [t, id] : vocab) doc += "\"" + t + "\":" + std::to_string(id) + ",";
  // Overwrites the trailing comma with the closing brace. This relies on at least one entry having
  // been written, as does the same step for the merges.
  doc.back() = '}';
  doc += R"(,"merges":[)";
  for (auto& [a, b] : merges) doc += "[\"" + a + "\",\"" + b + "\"],";
  doc.back() = ']';
  doc += "}";
  tok::BpeModel model(json::parse(doc));
  std::map<std::pair<std::string, std::string>, size_t> rank;
  // Assignment overwrites, so a pair listed twice ends up with its last index as rank, the rule
  // the model is expected to follow.
  for (size_t i = 0; i < merges.size(); ++i) rank[merges[i]] = i;
  for (int trial = 0; trial < 600; ++trial) {
    // Every fourth trial draws up to 200 symbols, the others up to 60, to reach both forms of the
    // loop.
    size_t len = 1 + rng() % (trial % 4 == 0 ? 200 : 60);
    std::string piece;
    for (size_t i = 0; i < len; ++i) piece += letters[rng() % letters.size()];
    std::vector<std::string> syms;
    for (char c : piece) syms.emplace_back(1, c);
    for (;;) {
      // syms.size() stands for "no pair found", since a pair can start at syms.size() - 2 at the
      // latest.
      size_t best = syms.size(), low = SIZE_MAX;
      for (size_t k = 0; k + 1 < syms.size(); ++k) {
        auto it = rank.find({syms[k], syms[k + 1]});
        // The strict comparison keeps the leftmost pair when ranks are equal; <= would pick the
        // rightmost and disagree on runs such as "aaa".
        if (it != rank.end() && it->second < low) {
          low = it->second;
          best = k;
        }
      }
      if (best == syms.size()) break;
      syms[best] += syms[best + 1];
      syms.erase(syms.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
    Ids want;
    // at() cannot miss: the symbols start as single letters, and each merge result was given an id
    // above.
    for (const auto& sym : syms) want.push_back(vocab.at(sym));
    ASSERT_EQ(model.encode(piece), want) << piece;
  }
}

TEST(BpeModel, LegacyStringMergesAreRead) {
  // Each merge is one string with the two halves separated by a space, and its place in the list
  // is again its rank.
  auto m = bpe(R"(["a b","b c","ab c"])");
  EXPECT_EQ(m.encode("abc"), (Ids{5}));
}

TEST(BpeModel, RepeatedMergeKeepsItsLastRank) {
  // Ranks: (a,b) 1, (b,c) 2; had (b,c) kept rank 0 the result would be a + bc.
  auto m = bpe(R"([["b","c"],["a","b"],["b","c"]])");
  EXPECT_EQ(m.encode("abc"), (Ids{3, 2}));
}

TEST(BpeModel, WholePieceLookupOnlyWhenMergesAreIgnored) {
  auto merging = bpe(R"([["a","b"]])");
  auto whole = bpe(R"([["a","b"]])", R"(,"ignore_merges":true)");
  EXPECT_EQ(merging.encode("ac"), (Ids{0, 2}));
  // With merges ignored the whole piece is looked up first, so the id of "ac" is reachable.
  EXPECT_EQ(whole.encode("ac"), (Ids{7}));
  // "abx" is no token, so the lookup fails and the ordinary merging still runs: ab, then x.
  EXPECT_EQ(whole.encode("abx"), (Ids{3, 6}));
}

TEST(BpeModel, CharactersOutsideTheVocabularyAreDropped) {
  auto m = bpe(R"([["a","b"]])");
  // The dropped q still separates its neighbours: a and b come out as two ids although a merge for
  // them exists.
  EXPECT_EQ(m.encode("aqb"), (Ids{0, 1}));  // not id 0 for q
  // The literal is split because the hex escape would otherwise swallow the "a" that follows. Both
  // bytes of the unknown character vanish together.
  EXPECT_EQ(m.encode("\xC3\xA9"
                     "a"),
            (Ids{0}));
}

TEST(BpeModel, DecodeSkipsUnknownIds) {
  tok::BpeModel m(json::parse(R"({"vocab":{"a":0,"b":3},"merges":[]})"));
  EXPECT_EQ(m.decode({0, -1, 1, 3, 99}), "ab");  // 1 is a hole, 99 past the end
}

TEST(BpeModel, LongRepetitiveRunIsMergedFully) {
  auto m = bpe(R"([["=","="],["==","=="]])");
  // 10001 is 4 x 2500 + 1: 2500 tokens of four and one single "=" at the end, id 8.
  Ids ids = m.encode(std::string(10001, '='));
  ASSERT_EQ(ids.size(), 2501u);
  EXPECT_EQ(ids.back(), 8);
}

TEST(PreTokenizers, SplitThenByteLevel) {
  auto p = tok::Registry<tok::IPreTokenizer>::instance().make(json::parse(R"({"type":"Sequence",
      "pretokenizers":[{"type":"Split","behavior":"Isolated","pattern":{"Regex":
        "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"}},
                       {"type":"ByteLevel","add_prefix_space":false,"use_regex":false}]})"));
  // The pattern lets a word take one preceding space, and the byte-level step then writes that
  // space as U+0120, bytes C4 A0.
  EXPECT_EQ(texts(p->pre_tokenize("Hello world")),
            (std::vector<std::string>{"Hello", "\xC4\xA0world"}));
  // The file's pattern decides the cut, whatever it is.
  tok::SplitPreTok other(json::parse(R"({"pattern":{"Regex":"o"}})"));
  // No behavior is given here: the matches become pieces of their own and the text between them is
  // kept.
  EXPECT_EQ(texts(other.pre_tokenize("Hello world")),
            (std::vector<std::string>{"Hell", "o", " w", "o", "rld"}));
}

TEST(PreTokenizers, SplitPatternsOtherThanTheBuiltInOneUsePcre2) {
  auto make = [](const char* j) { return tok::SplitPreTok(json::parse(j)); };
  using V = std::vector<std::string>;
  // U+0085 counts as whitespace for \s, so it forms a single match with the spaces around it.
  EXPECT_EQ(texts(make(R"({"pattern":{"Regex":"\\s+"}})").pre_tokenize("a \xC2\x85 b")),
            (V{"a", " \xC2\x85 ", "b"}));
  EXPECT_EQ(
      texts(make(R"({"pattern":{"Regex":"\\s+"},"behavior":"Removed"})").pre_tokenize("a  b")),
      (V{"a", "b"}));
  // A "String" pattern is taken literally; read as a regular expression, the dot would match every
  // character.
  EXPECT_EQ(texts(make(R"({"pattern":{"String":"."}})").pre_tokenize("a.b")), (V{"a", ".", "b"}));
  // With invert the matches are the pieces, and the x outside them appears in none.
  EXPECT_EQ(
      texts(make(R"({"pattern":{"Regex":"\\p{N}{1,3}"},"invert":true})").pre_tokenize("x12345")),
      (V{"123", "45"}));
  // A pattern that does not compile is refused on construction, not at the first text.
  EXPECT_THROW(make(R"({"pattern":{"Regex":"("}})"), std::runtime_error);
}

TEST(PreTokenizers, ByteLevel) {
  using V = std::vector<std::string>;
  tok::ByteLevelPreTok plain(json::parse(R"({"use_regex":false})"));
  // Without the split the text stays one piece and only its bytes are rewritten.
  EXPECT_EQ(texts(plain.pre_tokenize("a b")), (V{"a\xC4\xA0"
                                                 "b"}));
  tok::ByteLevelPreTok prefixed(json::parse(R"({"add_prefix_space":true,"use_regex":false})"));
  EXPECT_EQ(texts(prefixed.pre_tokenize("a")), (V{"\xC4\xA0"
                                                  "a"}));
  EXPECT_EQ(texts(prefixed.pre_tokenize(" a")), (V{"\xC4\xA0"
                                                   "a"}));  // one space is enough
  // Empty text does not start with a space either, so the prefix is added and one piece comes out.
  EXPECT_EQ(texts(prefixed.pre_tokenize("")), (V{"\xC4\xA0"}));
  // Without "use_regex": false it cuts the text with the byte-level split of its own.
  tok::ByteLevelPreTok splitting(json::parse(R"({})"));
  EXPECT_EQ(texts(splitting.pre_tokenize("Hello world 42!")), (V{"Hello", "\xC4\xA0world",
                                                                 "\xC4\xA0"
                                                                 "42",
                                                                 "!"}));
}

TEST(PreTokenizers, Digits) {
  using V = std::vector<std::string>;
  tok::DigitsPreTok runs(json::parse(R"({"individual_digits":false})"));
  tok::DigitsPreTok single(json::parse(R"({"individual_digits":true})"));
  // Only the JSON value true switches single digits on; the number 1 does not, and "12" stays
  // whole below.
  tok::DigitsPreTok one_is_not_true(json::parse(R"({"individual_digits":1})"));
  EXPECT_EQ(texts(runs.pre_tokenize("abc123xyz45")), (V{"abc", "123", "xyz", "45"}));
  EXPECT_EQ(texts(single.pre_tokenize("abc123xyz45")), (V{"abc", "1", "2", "3", "xyz", "4", "5"}));
  EXPECT_EQ(texts(one_is_not_true.pre_tokenize("12")), (V{"12"}));
  // The two Arabic-Indic digits are not separated from the x: only ASCII digits cause a cut.
  EXPECT_EQ(texts(runs.pre_tokenize("\xD9\xA1\xD9\xA2x")), (V{"\xD9\xA1\xD9\xA2x"}));
  // Empty text yields one empty piece here, whereas a sequence starting with Split yields none.
  EXPECT_EQ(texts(runs.pre_tokenize("")), (V{""}));
}

TEST(PreTokenizers, Sequences) {
  using V = std::vector<std::string>;
  auto& reg = tok::Registry<tok::IPreTokenizer>::instance();
  auto split_first = reg.make(json::parse(
      R"({"type":"Sequence","pretokenizers":[{"type":"Split"},{"type":"ByteLevel","add_prefix_space":true}]})"));
  // Split leaves no piece of an empty text, so the byte-level step has nothing to prefix. On its
  // own it would have returned a lone space piece.
  EXPECT_EQ(texts(split_first->pre_tokenize("")), V{});
  auto nested = reg.make(json::parse(R"({"type":"Sequence","pretokenizers":[
      {"type":"Sequence","pretokenizers":[{"type":"Digits","individual_digits":true}]},
      {"type":"ByteLevel","use_regex":false}]})"));
  // Digits cuts first, into "a ", "1" and "2"; the byte-level step then rewrites each of those
  // pieces.
  EXPECT_EQ(texts(nested->pre_tokenize("a 12")), (V{"a\xC4\xA0", "1", "2"}));
  auto empty = reg.make(json::parse(R"({"type":"Sequence","pretokenizers":[]})"));
  // A sequence without members hands the text through as one piece.
  EXPECT_EQ(texts(empty->pre_tokenize("a b")), (V{"a b"}));
  try {
    // Members are created together with their sequence, so an unknown one fails at load, and the
    // message names the inner type, not "Sequence".
    reg.make(
        json::parse(R"({"type":"Sequence","pretokenizers":[{"type":"Split"},{"type":"Bert"}]})"));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "tok: unknown component type 'Bert'");
  }
}

TEST(Normalizers, NfcAndSequences) {
  auto& reg = tok::Registry<tok::INormalizer>::instance();
  auto nfc = reg.make(json::parse(R"({"type":"NFC"})"));
  EXPECT_EQ(nfc->normalize("Cafe\xCC\x81"), "Caf\xC3\xA9");
  EXPECT_EQ(nfc->normalize("A\xCC\x8A"
                           "b"),
            "\xC3\x85"
            "b");
  EXPECT_EQ(nfc->normalize("plain"), "plain");
  // Malformed UTF-8 comes back byte for byte, even where the rest could be composed.
  EXPECT_EQ(nfc->normalize("bad \xFF\xCC\x81"), "bad \xFF\xCC\x81");  // no normal form
  // The missing member list counts as empty, so the text is returned as it came.
  auto none = reg.make(json::parse(R"({"type":"Sequence"})"));
  EXPECT_EQ(none->normalize("e\xCC\x81"), "e\xCC\x81");
  auto nfcs =
      reg.make(json::parse(R"({"type":"Sequence","normalizers":[{"type":"NFC"},{"type":"NFC"}]})"));
  // NFC applied to text already in NFC changes nothing, so two passes equal one.
  EXPECT_EQ(nfcs->normalize("e\xCC\x81"), "\xC3\xA9");
  EXPECT_THROW(reg.make(json::parse(R"({"type":"Sequence","normalizers":[{"type":"Lowercase"}]})")),
               std::runtime_error);
}

// Text is composed piece by piece between the characters that never change or combine; the
// result must be the library's composition of the whole text, wherever the stretches that do
// change sit (at the start or end, next to ideographs, kana, Hangul or emoji, runs of marks).
TEST(Normalizers, NfcByStretchesEqualsNfcOfTheWholeText) {
  auto nfc = tok::Registry<tok::INormalizer>::instance().make(json::parse(R"({"type":"NFC"})"));
  auto whole = [](const std::string& s) {
    utf8proc_uint8_t* out = nullptr;
    // The length is passed explicitly and no NUL-termination option is set, so utf8proc reads
    // exactly s.size() bytes.
    utf8proc_ssize_t n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                     static_cast<utf8proc_ssize_t>(s.size()), &out,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    // utf8proc returns a negative code for malformed UTF-8. The expected result is then the input
    // itself, and there is no buffer to free.
    if (n < 0) return s;
    std::string r(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
    // utf8proc allocates the result with malloc and leaves it to the caller, hence free and not
    // delete.
    std::free(out);
    return r;
  };
  // In the third case the dot below, U+0323, has a lower combining class than the acute, U+0301,
  // and moves in front of it. The e composes with the dot into U+1EB9 and the acute stays
  // separate, so composing mark by mark in the given order would be wrong.
  const std::vector<std::string> cases = {
      "e\xCC\x81",                                          // mark after a Latin starter
      "\xCC\x81starts with a mark",                         // mark first
      "ends with a mark e\xCC\x81\xCC\xA3",                 // two marks, reordered
      "\xE4\xB8\xAD\xCC\x81\xE6\x96\x87",                   // mark after an ideograph
      "\xE3\x81\x8B\xE3\x82\x99 \xE3\x82\xAB\xE3\x82\x99",  // kana + voicing mark composes
      "\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8",               // Hangul jamo L V T compose
      "\xEA\xB0\x80\xE1\x86\xA8 \xEA\xB0\x80",              // syllable LV + T composes
      "\xD8\xA7\xD9\x93 \xD7\xA9\xD7\x81",                  // Arabic alef + madda, Hebrew shin dot
      "\xE2\x84\xAB \xCD\xB4 \xEF\xAC\xAC",  // singletons that change (Angstrom, ...)
      "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD e\xCC\x81 \xF0\x9F\x98\x80",  // emoji around a change
      "\xD0\x98\xCC\x86 \xD0\x99",                          // Cyrillic: I + breve composes
      "\xE0\xA4\xA8\xE0\xA4\xBC \xE0\xB8\x81\xE0\xB8\xB3",  // Devanagari nukta, Thai
      "a\xCC\x81\xCC\x81\xCC\x81\xCC\x81b\xCC\xA7",         // a run of marks
      "bad \xFF\xCC\x81 and e\xCC\x81",                     // malformed: kept whole
      "\xED\xA0\x80\xCC\x81",                               // a surrogate's bytes: malformed
  };
  for (const std::string& c : cases) EXPECT_EQ(nfc->normalize(c), whole(c)) << c;
}

// A byte-level tokenizer over a tiny alphabet.
std::string small_doc(const std::string& added, const std::string& normalizer = "null") {
  // Both arguments are pasted in as JSON text, and the default "null" builds no normalizer. The
  // vocabulary is written in byte-level characters: U+0120 is the space, U+010A the newline, and
  // U+00C3 with U+00A9 the two bytes of one accented letter, merged into id 6. Letters other than
  // a and b have no id, so text that misses an added token loses them visibly.
  return R"({"normalizer":)" + normalizer + R"(,
    "pre_tokenizer":{"type":"Sequence","pretokenizers":[
      {"type":"Split","pattern":{"Regex":"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"}},
      {"type":"ByteLevel","add_prefix_space":false,"use_regex":false}]},
    "model":{"type":"BPE","vocab":{"a":0,"b":1,"\u0120":2,"\u0120b":3,"\u00c3":4,"\u00a9":5,
      "\u00c3\u00a9":6,"<":7,">":8,"|":9,"\u010a":10},"merges":[["\u0120","b"],["\u00c3","\u00a9"]]},
    "decoder":{"type":"ByteLevel"},
    "added_tokens":)" +
         added + "}";
}

TEST(Pipeline, AddedTokensSplitTheText) {
  // The entry with empty content gets no place in the search; it would match at every position
  // without advancing.
  Tokenizer t = Tokenizer::from_json(json::parse(small_doc(
      R"([{"id":20,"content":"<|im_start|>","special":true,"normalized":false},
          {"id":21,"content":"<|im","special":true,"normalized":false},
          {"id":22,"content":"<|im_end|>","special":true,"normalized":false},
          {"id":23,"content":"","special":true}])")));
  // from_json does not read an end token from the document, so the member keeps its default.
  EXPECT_EQ(t.eos_id, -1);
  EXPECT_EQ(t.encode("a<|im_start|>b"), (Ids{0, 20, 1}));
  // Between two adjacent added tokens lies an empty segment, which contributes no ids.
  EXPECT_EQ(t.encode("<|im_end|><|im_start|>"), (Ids{22, 20}));
  // The search walks on past "<|im" towards "<|im_start|>", meets a space instead of "_" and falls
  // back to the last complete content, id 21. The remaining " b" is id 3.
  EXPECT_EQ(t.encode("<|im b"), (Ids{21, 3}));  // the longest content at a position wins
  EXPECT_EQ(t.encode("<|i"), (Ids{7, 9}));      // "i" is not a token
  EXPECT_EQ(t.encode(""), Ids{});
  EXPECT_EQ(t.decode({}), "");
  // Id 20 interrupts the run of model tokens: "a" is decoded before it, and the strings of 3 and 6
  // are gathered and decoded together after it, while -1 adds nothing.
  EXPECT_EQ(t.decode({0, 20, 3, -1, 6}), "a<|im_start|> b\xC3\xA9");
}

TEST(Pipeline, AddedTokenContentsDecodeAsThemselves) {
  Tokenizer t = Tokenizer::from_json(json::parse(small_doc(
      R"([{"id":30,"content":"\n\n","special":false,"normalized":false},
          {"id":31,"content":"a \u00e9","special":false,"normalized":false},
          {"id":32,"content":"dup","special":true},{"id":32,"content":"later","special":true}])")));
  EXPECT_EQ(t.encode("b\n\nb"), (Ids{1, 30, 1}));
  // Both contents bypass the byte-level decoder, which expects byte-level characters and would not
  // give back a literal newline or space.
  EXPECT_EQ(t.decode({30, 31}), "\n\na \xC3\xA9");
  // The later entry replaces the text kept for id 32, while both contents stay in the search, so
  // either one still encodes to 32.
  EXPECT_EQ(t.decode({32}), "later");
  EXPECT_EQ(t.encode("dup"), (Ids{32}));
  EXPECT_EQ(t.encode("later"), (Ids{32}));
  std::string streamed;
  // Decoding id by id matches the whole only because each token here holds complete characters:
  // the accented letter is the single id 6, not the two ids of its bytes.
  for (int32_t id : t.encode("a\n\nb \xC3\xA9")) streamed += t.decode({id});
  EXPECT_EQ(streamed, "a\n\nb \xC3\xA9");
}

TEST(Pipeline, NormalizedAddedTokensAreFoundAfterNormalization) {
  Tokenizer t = Tokenizer::from_json(
      json::parse(small_doc(R"([{"id":40,"content":"e\u0301","special":false,"normalized":true}])",
                            R"({"type":"NFC"})")));
  // The content was composed when loading, so the composed letter in the text matches it directly.
  // As ordinary text it would be id 6.
  EXPECT_EQ(t.encode("a\xC3\xA9"
                     "b"),
            (Ids{0, 40, 1}));
  // The decomposed spelling is found too, since the search runs on the text after NFC.
  EXPECT_EQ(t.encode("ae\xCC\x81"
                     "b"),
            (Ids{0, 40, 1}));
}

TEST(Pipeline, NoNormalizerNoDecoder) {
  Tokenizer t = Tokenizer::from_json(json::parse(
      R"({"normalizer":null,"model":{"type":"BPE","vocab":{"a":0,"\u0120":1},"merges":[]}})"));
  EXPECT_EQ(t.encode("aa"), (Ids{0, 0}));
  // Without a decoder the token strings are joined as they are, and U+0120 stays two bytes instead
  // of becoming a space.
  EXPECT_EQ(t.decode({0, 1}), "a\xC4\xA0");
  // With no pre-tokenizer the whole text reaches the model as one piece, and the characters
  // without an id are left out.
  EXPECT_EQ(t.encode("a<b"), (Ids{0}));
}

// A byte-level vocabulary holding all 256 byte characters, plus the tokens given.
std::string byte_level_vocab(const std::string& extra) {
  // Returns the bare members without braces, each byte having its own value as id. Additions
  // therefore start with a comma and use ids from 256.
  std::string vocab;
  for (int b = 0; b < 256; ++b) {
    std::string ch;
    tok::utf8_append(ch, tok::BYTE2CHAR[b]);
    // Only the quote and the backslash need escaping: the byte-level alphabet writes control bytes
    // as characters from U+0100 up, so none enters the JSON raw.
    vocab += (b ? ",\"" : "\"") +
             (ch == "\""   ? "\\\""
              : ch == "\\" ? "\\\\"
                           : ch) +
             "\":" + std::to_string(b);
  }
  return vocab + extra;
}

TEST(Pipeline, BytesPerTokenBoundHoldsOnlyWherePipelinesKeepEveryByte) {
  const std::string bl = R"({"type":"ByteLevel","use_regex":false})";
  // No merge ever builds "aaaaaa", yet it sets the bound, which is taken from the vocabulary's
  // strings and not from what merging can reach.
  const std::string full = byte_level_vocab(R"(,"aaaaaa":256)");
  // Cuts at the last comma, which removes the entry of byte 255 and leaves 255 of the 256
  // characters.
  const std::string lacking = byte_level_vocab("").substr(0, byte_level_vocab("").rfind(','));
  struct Case {
    const char* name;
    std::string normalizer;
    std::string pre;
    std::string vocab;
    std::string added;
    // The expected value, 0 meaning that no bound exists. The marker is 17 bytes long and, being
    // special, is matched in the raw text, so it is not multiplied: under NFC the result is the
    // larger of 17 and 4 x 6 = 24. Counted among the normalized tokens it would have given 68.
    size_t bound;
  } cases[] = {
      {"byte level, longest token six bytes", "null", bl, full, "[]", 6},
      {"an added token longer than any", "null", bl, full,
       R"([{"id":300,"content":"<|a_long_marker|>","special":true}])", 17},
      {"NFC: four times the longest found after normalizing", R"({"type":"NFC"})", bl, full,
       R"([{"id":300,"content":"<|a_long_marker|>","special":true}])", 24},
      {"split before byte level", "null",
       R"({"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":"\\s+"},)"
       R"("behavior":"Isolated"},)" +
           bl + "]}",
       full, "[]", 6},
      {"a split that removes its matches", "null",
       R"({"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":"\\s+"},)"
       R"("behavior":"Removed"},)" +
           bl + "]}",
       full, "[]", 0},
      {"byte level with its own split drops malformed bytes", "null",
       R"({"type":"ByteLevel","use_regex":true})", full, "[]", 0},
      {"a byte character missing from the vocabulary", "null", bl, lacking, "[]", 0},
      {"no byte level: characters outside the vocabulary vanish", "null", "null", R"("a":0,"b":1)",
       "[]", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string doc = R"({"normalizer":)" + c.normalizer + R"(,"pre_tokenizer":)" + c.pre +
                            R"(,"model":{"type":"BPE","merges":[],"vocab":{)" + c.vocab +
                            R"(}},"added_tokens":)" + c.added + "}";
    EXPECT_EQ(Tokenizer::from_json(json::parse(doc)).max_bytes_per_token(), c.bound);
  }
}

TEST(Loading, UnknownComponentsFailWithTheirType) {
  EXPECT_EQ(error_of(R"({"model":{"type":"WordPiece"}})"),
            "tok: unknown component type 'WordPiece'");
  // A null normalizer is skipped, but the model is always created; its missing entry has no type
  // string, which is reported as an empty name.
  EXPECT_EQ(error_of(R"({"normalizer":null})"), "tok: unknown component type ''");
  // The decoder is created after the model, so this document needs a model that loads, and
  // {"type":"BPE"} alone does.
  EXPECT_EQ(error_of(R"({"model":{"type":"BPE"},"decoder":{"type":"Sequence"}})"),
            "tok: unknown component type 'Sequence'");
  // An object in place of the member array is refused, with an empty type name in the message.
  EXPECT_EQ(error_of(R"({"model":{"type":"BPE"},"pre_tokenizer":{"type":"Sequence",
      "pretokenizers":{"x":{"type":"Split"}}}})"),
            "tok: unknown component type ''");
  EXPECT_EQ(error_of(R"({"model":{"type":"BPE"},"normalizer":{"type":"NFKC"}})"),
            "tok: unknown component type 'NFKC'");
}

TEST(Loading, FileErrorsComeFromTheReader) {
  testkit::TempDir dir;
  try {
    Tokenizer::from_file((dir.path() / "missing.json").string());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "json: cannot open " + (dir.path() / "missing.json").string());
  }
  testkit::write_file(dir.path() / "bad.json", "{\"model\": [1,}");
  // Accepts any exception, so the parser's wording and type are left open here.
  EXPECT_ANY_THROW(Tokenizer::from_file((dir.path() / "bad.json").string()));
  testkit::write_file(dir.path() / "ok.json", R"({"model":{"type":"BPE","vocab":{"a":0}}})");
  // A model without "merges" and a document without the other components still load and encode.
  EXPECT_EQ(Tokenizer::from_file((dir.path() / "ok.json").string()).encode("a"), (Ids{0}));
}

}  // namespace
}  // namespace quon
