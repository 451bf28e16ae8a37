// The registered tokenizer components: byte-pair-encoding model, byte-level mapping and decoder,
// normalizers, pre-tokenizers and the pattern split they cut text with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "win-tarvo-server/tokenizer/tokenizer.h"

namespace quon::tok {

// ---- byte-level alphabet ----------------------------------------------------------------

// Byte to printable character of byte-level BPE; bytes without a printable form map to
// U+0100 upwards in byte order.
extern const uint32_t BYTE2CHAR[256];
// Inverse, indexed by the low nine bits of a code point.
extern const uint8_t* const CHAR2BYTE;
extern bool init_done;

std::string byte_level_encode(std::string_view bytes);
void byte_level_encode_into(std::string_view bytes, std::string& out);
std::string byte_level_decode(std::string_view text);
// True when every character of `text` belongs to the byte-level alphabet.
bool in_byte_level_alphabet(std::string_view text);

// ---- token model ------------------------------------------------------------------------

class BpeModel final : public ITokenModel {
 public:
  explicit BpeModel(const json::Value& model);
  ~BpeModel() override;

  std::vector<int32_t> encode(std::string_view piece) const override;
  void encode_into(std::string_view piece, std::vector<int32_t>& out) const override;
  std::string decode(const std::vector<int32_t>& ids) const override;

  // The vocabulary id of a token string, or -1.
  int32_t token_id(std::string_view token) const;
  const std::vector<std::string>& id_to_token() const { return id_to_token_; }

 private:
  struct Tables;
  // Merge a piece's symbol ids in place, lowest rank first (leftmost among equals).
  void merge_scan(std::vector<int32_t>& ids) const;
  void merge_heap(std::vector<int32_t>& ids) const;
#ifdef QETA_TOKENIZER_FORMER_LOOP
  void former_merge_heap(std::vector<int32_t>& ids) const;
#endif
  std::unique_ptr<Tables> t_;
  std::vector<std::string> id_to_token_;
  bool ignore_merges_ = false;
};

#ifdef QETA_TOKENIZER_FORMER_LOOP
// Benchmark builds only: run the former merge loop instead of the current one.
void set_former_merge_loop(bool on);
#endif

class ByteLevelDecoder final : public IDecoder {
 public:
  explicit ByteLevelDecoder(const json::Value&) {}
  std::string decode(std::string_view text) const override { return byte_level_decode(text); }
};

// ---- normalizers ------------------------------------------------------------------------

class NfcNorm final : public INormalizer {
 public:
  explicit NfcNorm(const json::Value&) {}
  std::string normalize(std::string_view text) const override;
};

class SequenceNorm final : public INormalizer {
 public:
  explicit SequenceNorm(const json::Value& v);
  std::string normalize(std::string_view text) const override;
  const std::vector<std::unique_ptr<INormalizer>>& members() const { return members_; }

 private:
  std::vector<std::unique_ptr<INormalizer>> members_;
};

// ---- the pattern split ------------------------------------------------------------------

// How many numbers one piece of the built-in split takes: one (the Qwen form "\p{N}"), up to
// three (the Llama 3 form "\p{N}{1,3}"), or any run ("\p{N}+").
enum class DigitRun { kOne, kUpToThree, kUnlimited };

// Cuts text the way the GPT-2-family pattern
//   (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|<numbers>| ?[^\s\p{L}\p{N}]+[\r\n]*|
//   \s*[\r\n]+|\s+(?!\S)|\s+
// does, without a regular-expression engine (\s is White_Space). Pieces are byte ranges of
// the input, so malformed UTF-8 survives byte for byte.
std::vector<std::string> split_gpt2(std::string_view text, DigitRun digits = DigitRun::kUnlimited);
// The same as (offset, length) byte ranges appended to `out`.
void split_gpt2_ranges(std::string_view text, DigitRun digits,
                       std::vector<std::pair<uint32_t, uint32_t>>& out);

// A compiled PCRE2 pattern (UTF, Unicode classes, JIT) for split patterns the scanner does
// not cover. \s and \S mean White_Space, as in the patterns' home dialect.
class SplitRegex {
 public:
  explicit SplitRegex(const std::string& pattern);
  ~SplitRegex();
  SplitRegex(const SplitRegex&) = delete;
  SplitRegex& operator=(const SplitRegex&) = delete;
  // Byte ranges of the successive non-overlapping matches.
  void matches(std::string_view text, std::vector<std::pair<uint32_t, uint32_t>>& out) const;

 private:
  void* code_ = nullptr;
};

// ---- pre-tokenizers ---------------------------------------------------------------------

class SplitPreTok final : public IPreTokenizer {
 public:
  explicit SplitPreTok(const json::Value& v);
  std::vector<Piece> pre_tokenize(std::string_view text) const override;
  // Matches or the text between them are left out of the pieces.
  bool drops_text() const { return removed_ || invert_; }

 private:
  enum class Mode { kScanner, kRegex };
  Mode mode_ = Mode::kScanner;
  DigitRun digits_ = DigitRun::kUnlimited;
  std::shared_ptr<SplitRegex> regex_;
  bool removed_ = false;  // behavior "Removed": matches are dropped
  bool invert_ = false;   // matches are the pieces; the text between them is dropped
};

class DigitsPreTok final : public IPreTokenizer {
 public:
  explicit DigitsPreTok(const json::Value& v);
  std::vector<Piece> pre_tokenize(std::string_view text) const override;
  bool individual_digits = false;
};

class SequencePreTok final : public IPreTokenizer {
 public:
  explicit SequencePreTok(const json::Value& v);
  std::vector<Piece> pre_tokenize(std::string_view text) const override;
  const std::vector<std::unique_ptr<IPreTokenizer>>& members() const { return members_; }

 private:
  std::vector<std::unique_ptr<IPreTokenizer>> members_;
};

class ByteLevelPreTok final : public IPreTokenizer {
 public:
  explicit ByteLevelPreTok(const json::Value& v);
  std::vector<Piece> pre_tokenize(std::string_view text) const override;
  bool add_prefix_space = false;
  bool use_regex = true;
};

}  // namespace quon::tok
