// Normalizers and pre-tokenizers read from tokenizer.json.
#include <utf8proc.h>

#include <cctype>
#include <cstdlib>

#include "win-tarvo-server/tokenizer/components.h"

namespace quon::tok {

namespace {

bool flag(const json::Value& v) { return v.is_bool() && v.b; }

size_t entry_count(const json::Value& v) {
  return v.is_array() ? v.arr.size() : v.is_object() ? v.obj.size() : 0;
}

template <class I>
std::vector<std::unique_ptr<I>> build_members(const json::Value& list) {
  std::vector<std::unique_ptr<I>> members;
  size_t n = entry_count(list);
  for (size_t i = 0; i < n; ++i) {
    members.push_back(Registry<I>::instance().make(list[static_cast<uint64_t>(i)]));
  }
  return members;
}

}  // namespace

// ---- normalizers ------------------------------------------------------------------------

std::string NfcNorm::normalize(std::string_view text) const {
  // Nothing below U+0300 (lead byte 0xCC) composes or decomposes, so most text is NFC as it is.
  bool may_change = false;
  for (unsigned char b : text) {
    if (b >= 0xCC) {
      may_change = true;
      break;
    }
  }
  if (!may_change) return std::string(text);
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &out,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return std::string(text);  // malformed UTF-8 has no normal form; keep the bytes
  std::string result(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  std::free(out);
  return result;
}

SequenceNorm::SequenceNorm(const json::Value& v)
    : members_(build_members<INormalizer>(v["normalizers"])) {}

std::string SequenceNorm::normalize(std::string_view text) const {
  std::string s(text);
  for (const auto& m : members_) s = m->normalize(s);
  return s;
}

// ---- Split ------------------------------------------------------------------------------

namespace {

const std::string kGpt2Head = "(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|";
const std::string kGpt2Tail = "| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";

bool scanner_form(const std::string& pattern, DigitRun& digits) {
  if (pattern.size() <= kGpt2Head.size() + kGpt2Tail.size()) return false;
  if (pattern.compare(0, kGpt2Head.size(), kGpt2Head) != 0) return false;
  if (pattern.compare(pattern.size() - kGpt2Tail.size(), kGpt2Tail.size(), kGpt2Tail) != 0) {
    return false;
  }
  std::string mid =
      pattern.substr(kGpt2Head.size(), pattern.size() - kGpt2Head.size() - kGpt2Tail.size());
  if (mid == "\\p{N}") {
    digits = DigitRun::kOne;
  } else if (mid == "\\p{N}{1,3}") {
    digits = DigitRun::kUpToThree;
  } else if (mid == "\\p{N}+") {
    digits = DigitRun::kUnlimited;
  } else {
    return false;
  }
  return true;
}

std::string quote_literal(const std::string& s) {
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !std::isalnum(u)) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

SplitPreTok::SplitPreTok(const json::Value& v) {
  const json::Value& pattern = v["pattern"];
  if (pattern["Regex"].is_string()) {
    const std::string& re = pattern["Regex"].str;
    if (!scanner_form(re, digits_)) {
      mode_ = Mode::kRegex;
      regex_ = std::make_shared<SplitRegex>(re);
    }
  } else if (pattern["String"].is_string()) {
    mode_ = Mode::kRegex;
    regex_ = std::make_shared<SplitRegex>(quote_literal(pattern["String"].str));
  }
  // Without a pattern the split is the scanner's default form.
  removed_ = v["behavior"].is_string() && v["behavior"].str == "Removed";
  invert_ = flag(v["invert"]);
}

std::vector<Piece> SplitPreTok::pre_tokenize(std::string_view text) const {
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  std::vector<Piece> out;
  if (mode_ == Mode::kScanner) {
    split_gpt2_ranges(text, digits_, ranges);
    out.reserve(ranges.size());
    for (auto [o, n] : ranges) out.push_back(Piece{std::string(text.substr(o, n))});
    return out;
  }
  regex_->matches(text, ranges);
  size_t prev = 0;
  for (auto [o, n] : ranges) {
    if (!invert_ && o > prev) out.push_back(Piece{std::string(text.substr(prev, o - prev))});
    if (invert_ || !removed_) out.push_back(Piece{std::string(text.substr(o, n))});
    prev = o + n;
  }
  if (!invert_ && prev < text.size()) out.push_back(Piece{std::string(text.substr(prev))});
  return out;
}

// ---- Digits -----------------------------------------------------------------------------

DigitsPreTok::DigitsPreTok(const json::Value& v)
    : individual_digits(flag(v["individual_digits"])) {}

std::vector<Piece> DigitsPreTok::pre_tokenize(std::string_view text) const {
  std::vector<Piece> out;
  if (text.empty()) {
    out.push_back(Piece{});
    return out;
  }
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  while (i < text.size()) {
    bool d = digit(text[i]);
    size_t j = i + 1;
    while (j < text.size() && digit(text[j]) == d) ++j;
    if (d && individual_digits) {
      for (size_t k = i; k < j; ++k) out.push_back(Piece{std::string(1, text[k])});
    } else {
      out.push_back(Piece{std::string(text.substr(i, j - i))});
    }
    i = j;
  }
  return out;
}

// ---- Sequence ---------------------------------------------------------------------------

SequencePreTok::SequencePreTok(const json::Value& v)
    : members_(build_members<IPreTokenizer>(v["pretokenizers"])) {}

std::vector<Piece> SequencePreTok::pre_tokenize(std::string_view text) const {
  // With no members the text is one piece.
  if (members_.empty()) return {Piece{std::string(text)}};
  std::vector<Piece> current = members_[0]->pre_tokenize(text);
  for (size_t m = 1; m < members_.size() && !current.empty(); ++m) {
    std::vector<Piece> next;
    next.reserve(current.size());
    for (const Piece& p : current) {
      std::vector<Piece> sub = members_[m]->pre_tokenize(p.text);
      for (Piece& q : sub) next.push_back(std::move(q));
    }
    current = std::move(next);
  }
  return current;
}

// ---- ByteLevel --------------------------------------------------------------------------

ByteLevelPreTok::ByteLevelPreTok(const json::Value& v)
    : add_prefix_space(flag(v["add_prefix_space"])),
      use_regex(!(v["use_regex"].is_bool() && !v["use_regex"].b)) {}

std::vector<Piece> ByteLevelPreTok::pre_tokenize(std::string_view text) const {
  std::string spaced;
  if (add_prefix_space && (text.empty() || text[0] != ' ')) {
    spaced.reserve(text.size() + 1);
    spaced += ' ';
    spaced.append(text);
    text = spaced;
  }
  std::vector<Piece> out;
  if (!use_regex) {
    out.push_back(Piece{byte_level_encode(text)});
    return out;
  }
  // The byte-level split of the original GPT-2 tokenizer.
  static const SplitRegex gpt2(
      "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+");
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  gpt2.matches(text, ranges);
  out.reserve(ranges.size());
  for (auto [o, n] : ranges) out.push_back(Piece{byte_level_encode(text.substr(o, n))});
  return out;
}

}  // namespace quon::tok
