// Tokenizer loading through the component registries, and the encode/decode pipeline with the
// added-token search.
#include "win-tarvo-server/tokenizer/tokenizer.h"

#include <algorithm>
#include <array>
#include <limits>

#include "win-tarvo-server/tokenizer/components.h"
#include "win-tarvo-server/tokenizer/utf8.h"

namespace quon {

namespace tok {

// A byte trie over added-token contents. Each position of the text is tried once, walking the
// trie as far as the text allows, so the search costs the text length times the longest
// content, whatever the number of added tokens.
class AddedTokenMatcher {
 public:
  AddedTokenMatcher() : nodes_(1) { first_.fill(false); }

  void add(std::string_view content, int32_t id) {
    if (content.empty()) return;  // would match everywhere and stall the search
    int32_t node = 0;
    for (unsigned char b : content) {
      int32_t next = child(node, b);
      if (next < 0) {
        next = static_cast<int32_t>(nodes_.size());
        nodes_[node].kids.emplace_back(b, next);
        nodes_.emplace_back();
      }
      node = next;
    }
    nodes_[node].id = id;
    nodes_[node].terminal = true;
    first_[static_cast<unsigned char>(content[0])] = true;
  }

  bool empty() const { return nodes_.size() == 1; }

  // The leftmost occurrence at or after `from`, the longest one among those starting there.
  bool find(std::string_view text, size_t from, size_t& pos, size_t& len, int32_t& id) const {
    if (empty()) return false;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    for (size_t p = from; p < n; ++p) {
      if (!first_[s[p]]) continue;
      int32_t node = 0;
      size_t best = 0;
      for (size_t q = p; q < n; ++q) {
        node = child(node, s[q]);
        if (node < 0) break;
        if (nodes_[node].terminal) {
          best = q + 1 - p;
          id = nodes_[node].id;
        }
      }
      if (best) {
        pos = p;
        len = best;
        return true;
      }
    }
    return false;
  }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, int32_t>> kids;
    int32_t id = -1;
    bool terminal = false;
  };
  int32_t child(int32_t node, unsigned char b) const {
    for (const auto& [c, k] : nodes_[node].kids) {
      if (c == b) return k;
    }
    return -1;
  }
  std::vector<Node> nodes_;
  std::array<bool, 256> first_;
};

namespace {

// Registration lives beside the loader so that linking the loader links every component.
Registrar<INormalizer, NfcNorm> reg_nfc("NFC");
Registrar<INormalizer, SequenceNorm> reg_norm_seq("Sequence");
Registrar<IPreTokenizer, SequencePreTok> reg_pre_seq("Sequence");
Registrar<IPreTokenizer, ByteLevelPreTok> reg_pre_bytelevel("ByteLevel");
Registrar<IPreTokenizer, DigitsPreTok> reg_pre_digits("Digits");
Registrar<IPreTokenizer, SplitPreTok> reg_pre_split("Split");
Registrar<ITokenModel, BpeModel> reg_bpe("BPE");
Registrar<IDecoder, ByteLevelDecoder> reg_dec_bytelevel("ByteLevel");

// Whether normalizing can only compose characters the NFC way (the one normalizer registered;
// a sequence of them is NFC applied more than once).
bool nfc_only(const INormalizer& n) {
  if (dynamic_cast<const NfcNorm*>(&n) != nullptr) return true;
  const auto* seq = dynamic_cast<const SequenceNorm*>(&n);
  if (seq == nullptr) return false;
  for (const auto& m : seq->members()) {
    if (!nfc_only(*m)) return false;
  }
  return true;
}

// What the pre-tokenizer does to the bytes of its text: whether they all reach the token model
// as byte-level characters, and whether it can leave any out.
struct PreTokCover {
  bool byte_level = false;
  bool drops = false;
};

void survey(const IPreTokenizer& p, PreTokCover& cover) {
  if (const auto* seq = dynamic_cast<const SequencePreTok*>(&p)) {
    for (const auto& m : seq->members()) survey(*m, cover);
  } else if (const auto* bl = dynamic_cast<const ByteLevelPreTok*>(&p)) {
    cover.byte_level = true;
    // Its own split matches valid UTF-8 only: malformed bytes fall between the matches.
    if (bl->use_regex) cover.drops = true;
  } else if (const auto* split = dynamic_cast<const SplitPreTok*>(&p)) {
    if (split->drops_text()) cover.drops = true;
  } else if (dynamic_cast<const DigitsPreTok*>(&p) == nullptr) {
    cover.drops = true;
  }
}

// Every byte of the text is covered by the token that takes it, so a token stands for at most
// as many bytes as its own text holds; the bound is the longest text any token can have:
// - a vocabulary token: its string, once every byte reaches the model as one of the 256
//   byte-level characters and all 256 are tokens (else a character could be left out and the
//   bound would not hold). A string's UTF-8 length is at least its character count, which is
//   the number of bytes it covers;
// - an added token: its content, normalized for one found in normalized text;
// - NFC can shorten text, to a third at the most (U+212A KELVIN SIGN becomes "K"; iota with a
//   diaeresis and an acute, six bytes, becomes U+0390, two; a run of Hangul L, V and T jamo
//   becomes one syllable), so every token found after normalizing is counted four times over.
size_t bytes_per_token_bound(const Tokenizer::Impl& impl, const json::Value& added) {
  const auto* bpe = dynamic_cast<const BpeModel*>(impl.model.get());
  if (bpe == nullptr || !impl.pre_tokenizer) return 0;
  PreTokCover cover;
  survey(*impl.pre_tokenizer, cover);
  if (!cover.byte_level || cover.drops) return 0;
  if (impl.normalizer && !nfc_only(*impl.normalizer)) return 0;
  std::string ch;
  for (uint32_t cp : BYTE2CHAR) {
    ch.clear();
    utf8_append(ch, cp);
    if (bpe->token_id(ch) < 0) return 0;
  }
  size_t normalized = 0;
  for (const std::string& t : bpe->id_to_token()) normalized = std::max(normalized, t.size());
  size_t raw = 0;
  size_t count = added.is_array() ? added.arr.size() : added.is_object() ? added.obj.size() : 0;
  for (size_t k = 0; k < count; ++k) {
    const json::Value& entry = added[static_cast<uint64_t>(k)];
    const std::string& content = entry["content"].str;
    bool special = entry["special"].is_bool() && entry["special"].b;
    bool norm = entry["normalized"].is_bool() ? entry["normalized"].b : !special;
    if (norm && impl.normalizer) {
      normalized = std::max(normalized, impl.normalizer->normalize(content).size());
    } else {
      raw = std::max(raw, content.size());
    }
  }
  return std::max(raw, (impl.normalizer ? 4 : 1) * normalized);
}

int32_t to_i32(double d) {
  if (!(d == d)) return 0;
  if (d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

}  // namespace

}  // namespace tok

Tokenizer Tokenizer::from_file(const std::string& path) {
  return from_json(json::parse_file(path));
}

Tokenizer Tokenizer::from_json(const json::Value& doc) {
  auto impl = std::make_shared<Impl>();
  if (!doc["normalizer"].is_null()) {
    impl->normalizer = tok::Registry<tok::INormalizer>::instance().make(doc["normalizer"]);
  }
  if (!doc["pre_tokenizer"].is_null()) {
    impl->pre_tokenizer = tok::Registry<tok::IPreTokenizer>::instance().make(doc["pre_tokenizer"]);
  }
  impl->model = tok::Registry<tok::ITokenModel>::instance().make(doc["model"]);
  if (!doc["decoder"].is_null()) {
    impl->decoder = tok::Registry<tok::IDecoder>::instance().make(doc["decoder"]);
  }

  auto raw = std::make_shared<tok::AddedTokenMatcher>();
  auto normalized = std::make_shared<tok::AddedTokenMatcher>();
  const json::Value& added = doc["added_tokens"];
  size_t count = added.is_array() ? added.arr.size() : added.is_object() ? added.obj.size() : 0;
  for (size_t k = 0; k < count; ++k) {
    const json::Value& entry = added[static_cast<uint64_t>(k)];
    int32_t id = tok::to_i32(entry["id"].num);
    const std::string& content = entry["content"].str;
    impl->added_token_texts[id] = content;
    if (content.empty()) continue;
    impl->added_token_ids[content] = id;
    // A token marked "normalized" is looked for in normalized text, so its own content is
    // normalized the same way; the others are found in the text as given.
    bool special = entry["special"].is_bool() && entry["special"].b;
    bool norm = entry["normalized"].is_bool() ? entry["normalized"].b : !special;
    if (norm && impl->normalizer) {
      normalized->add(impl->normalizer->normalize(content), id);
    } else {
      raw->add(content, id);
    }
  }
  impl->raw_added = std::move(raw);
  impl->normalized_added = std::move(normalized);
  impl->max_bytes_per_token = tok::bytes_per_token_bound(*impl, added);

  Tokenizer t;
  t.impl = std::move(impl);
  return t;
}

std::vector<int32_t> Tokenizer::Impl::encode(std::string_view text) const {
  std::vector<int32_t> out;
  out.reserve(text.size() / 3 + 1);
  size_t p = 0, pos, len;
  int32_t id;
  while (raw_added && raw_added->find(text, p, pos, len, id)) {
    encode_normalized(text.substr(p, pos - p), out);
    out.push_back(id);
    p = pos + len;
  }
  encode_normalized(text.substr(p), out);
  return out;
}

void Tokenizer::Impl::encode_normalized(std::string_view segment, std::vector<int32_t>& out) const {
  if (segment.empty()) return;
  std::string normalized;
  std::string_view text = segment;
  if (normalizer) {
    normalized = normalizer->normalize(segment);
    text = normalized;
  }
  size_t p = 0, pos, len;
  int32_t id;
  while (normalized_added && normalized_added->find(text, p, pos, len, id)) {
    encode_ordinary(text.substr(p, pos - p), out);
    out.push_back(id);
    p = pos + len;
  }
  encode_ordinary(text.substr(p), out);
}

void Tokenizer::Impl::encode_ordinary(std::string_view text, std::vector<int32_t>& out) const {
  if (text.empty()) return;
  if (!pre_tokenizer) {
    model->encode_into(text, out);
    return;
  }
  for (const tok::Piece& piece : pre_tokenizer->pre_tokenize(text)) {
    model->encode_into(piece.text, out);
  }
}

std::string Tokenizer::Impl::decode(const std::vector<int32_t>& ids) const {
  // Added tokens are emitted as their content; only the model's token strings go through the
  // decoder (a byte-level decoder would turn a space or newline of a content into a NUL byte).
  std::string out, run;
  std::vector<int32_t> one(1);
  auto flush = [&] {
    if (run.empty()) return;
    out += decoder ? decoder->decode(run) : run;
    run.clear();
  };
  for (int32_t id : ids) {
    auto it = added_token_texts.find(id);
    if (it != added_token_texts.end()) {
      flush();
      out += it->second;
      continue;
    }
    one[0] = id;
    run += model->decode(one);
  }
  flush();
  return out;
}

}  // namespace quon
