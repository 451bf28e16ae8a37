// Normalizers and pre-tokenizers read from tokenizer.json.
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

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

namespace {

// Characters of the common scripts that are their own normal form and never combine with a
// neighbour (combining class 0, quick check "yes"). Normalisation restarts before each of them,
// so only the stretches around the other characters need the library's full pass.
bool nfc_boundary(uint32_t cp) {
  if (cp < 0x300) return true;  // Latin, ASCII included
  if (cp < 0x3000)
    return (cp >= 0x400 && cp <= 0x482) || (cp >= 0x48A && cp <= 0x52F) ||
           (cp >= 0x2010 && cp <= 0x2027);  // Cyrillic; dashes and quotes
  return (cp <= 0x3029) ||                  // CJK symbols and punctuation
         (cp >= 0x3041 && cp <= 0x3096) || (cp >= 0x30A0 && cp <= 0x30FF) ||    // kana
         (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x4E00 && cp <= 0x9FFF) ||    // ideographs
         (cp >= 0xAC00 && cp <= 0xD7A3) ||                                      // Hangul
         (cp >= 0xFF01 && cp <= 0xFF5E) ||                                      // full width
         (cp >= 0x1F300 && cp <= 0x1F64F) || (cp >= 0x1F900 && cp <= 0x1F9FF);  // emoji
}

// Length of the well-formed UTF-8 sequence at s[i] and its code point; 0 for a malformed one.
size_t utf8_at(const unsigned char* s, size_t n, size_t i, uint32_t& cp) {
  unsigned char b = s[i];
  if (b < 0x80) {
    cp = b;
    return 1;
  }
  size_t len = b >= 0xC2 && b <= 0xDF   ? 2
               : b >= 0xE0 && b <= 0xEF ? 3
               : b >= 0xF0 && b <= 0xF4 ? 4
                                        : 0;
  if (len == 0 || i + len > n) return 0;
  cp = b & (0x7Fu >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i + k] & 0x3Fu);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return len;
}

// Appends the canonical composition of `text`; false when the library rejects it.
bool nfc_append(std::string_view text, std::string& out) {
  const auto* s = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto n = static_cast<utf8proc_ssize_t>(text.size());
  const auto opts = static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE);
  thread_local std::vector<utf8proc_int32_t> buf;
  if (buf.size() < text.size() + 1) buf.resize(text.size() + 1);
  utf8proc_ssize_t cps =
      utf8proc_decompose(s, n, buf.data(), static_cast<utf8proc_ssize_t>(buf.size()), opts);
  if (cps < 0) return false;
  if (static_cast<size_t>(cps) >= buf.size()) {  // longer once decomposed: size and redo
    buf.resize(static_cast<size_t>(cps) + 1);
    cps = utf8proc_decompose(s, n, buf.data(), static_cast<utf8proc_ssize_t>(buf.size()), opts);
    if (cps < 0) return false;
  }
  utf8proc_ssize_t bytes = utf8proc_reencode(buf.data(), cps, opts);
  if (bytes < 0) return false;
  out.append(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(bytes));
  return true;
}

}  // namespace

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
  // Text that is NFC as it stands is copied; each stretch that may change runs from the
  // boundary character before it to the next one and is composed alone, which gives the same
  // result as composing the whole text. Malformed text has no normal form: it is kept whole.
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t done = 0, boundary = 0, i = 0;
  uint32_t cp = 0;
  while (i < n) {
    size_t len = utf8_at(s, n, i, cp);
    if (len != 0 && nfc_boundary(cp)) {
      boundary = i;
      i += len;
      continue;
    }
    size_t j = i + (len == 0 ? 1 : len);
    while (j < n) {
      size_t l = utf8_at(s, n, j, cp);
      if (l != 0 && nfc_boundary(cp)) break;
      j += l == 0 ? 1 : l;
    }
    size_t start = std::max(boundary, done);
    out.append(text.substr(done, start - done));
    if (!nfc_append(text.substr(start, j - start), out)) return std::string(text);
    done = boundary = i = j;
  }
  out.append(text.substr(done));
  return out;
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
