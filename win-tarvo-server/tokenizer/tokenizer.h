// The server's tokenizer: a pipeline of normalizer, pre-tokenizer, token model and decoder read
// from a model directory's tokenizer.json, with component registries filled at start-up.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "win-tarvo-server/foundation/json.h"

namespace quon {

namespace tok {

// One unit of pre-tokenized text; it carries no offsets.
struct Piece {
  std::string text;
};

class INormalizer {
 public:
  virtual ~INormalizer() = default;
  virtual std::string normalize(std::string_view text) const = 0;
};

class IPreTokenizer {
 public:
  virtual ~IPreTokenizer() = default;
  virtual std::vector<Piece> pre_tokenize(std::string_view text) const = 0;
};

class ITokenModel {
 public:
  virtual ~ITokenModel() = default;
  virtual std::vector<int32_t> encode(std::string_view piece) const = 0;
  virtual std::string decode(const std::vector<int32_t>& ids) const = 0;
  // Appends the ids of one piece; the pipeline's hot path, free of per-piece allocations.
  virtual void encode_into(std::string_view piece, std::vector<int32_t>& out) const {
    auto ids = encode(piece);
    out.insert(out.end(), ids.begin(), ids.end());
  }
};

class IDecoder {
 public:
  virtual ~IDecoder() = default;
  virtual std::string decode(std::string_view text) const = 0;
};

// Process-wide map from a component's "type" name to its factory, one per interface.
template <class I>
class Registry {
 public:
  using Factory = std::unique_ptr<I> (*)(const json::Value&);

  static Registry& instance() {
    static Registry registry;
    return registry;
  }

  void add(const char* name, Factory factory) { factories_[name] = factory; }

  std::unique_ptr<I> make(const json::Value& component) const {
    const json::Value& type = component["type"];
    std::string name = type.is_string() ? type.str : std::string();
    auto it = factories_.find(name);
    if (it == factories_.end()) {
      throw std::runtime_error("tok: unknown component type '" + name + "'");
    }
    return it->second(component);
  }

 private:
  Registry() = default;
  std::unordered_map<std::string, Factory> factories_;
};

template <class I, class T>
struct Registrar {
  explicit Registrar(const char* name) {
    Registry<I>::instance().add(
        name, [](const json::Value& v) -> std::unique_ptr<I> { return std::make_unique<T>(v); });
  }
};

class AddedTokenMatcher;

}  // namespace tok

// Immutable after loading; copies share the loaded components.
class Tokenizer {
 public:
  struct Impl {
    std::unique_ptr<tok::INormalizer> normalizer;
    std::unique_ptr<tok::IPreTokenizer> pre_tokenizer;
    std::unique_ptr<tok::ITokenModel> model;
    std::unique_ptr<tok::IDecoder> decoder;
    std::unordered_map<std::string, int32_t> added_token_ids;
    std::unordered_map<int32_t, std::string> added_token_texts;
    // Leftmost-longest search over the added tokens: those matched in the raw text and those
    // matched after normalization.
    std::shared_ptr<const tok::AddedTokenMatcher> raw_added;
    std::shared_ptr<const tok::AddedTokenMatcher> normalized_added;
    size_t max_bytes_per_token = 0;  // see Tokenizer::max_bytes_per_token

    std::vector<int32_t> encode(std::string_view text) const;
    std::string decode(const std::vector<int32_t>& ids) const;

   private:
    void encode_normalized(std::string_view text, std::vector<int32_t>& out) const;
    void encode_ordinary(std::string_view text, std::vector<int32_t>& out) const;
  };

  std::shared_ptr<const Impl> impl;
  int32_t eos_id = -1;
  // Further ids that end an answer as eos_id does (the end-of-turn and end-of-text tokens a
  // checkpoint's generation configuration lists beside it).
  std::vector<int32_t> end_ids;

  bool is_end(int32_t id) const {
    if (id == eos_id) return true;
    for (int32_t e : end_ids) {
      if (e == id) return true;
    }
    return false;
  }

  // Loads tokenizer.json; throws std::runtime_error ("json: ...", "tok: ...") on failure.
  static Tokenizer from_file(const std::string& path);
  // The same from an already parsed document.
  static Tokenizer from_json(const json::Value& doc);

  // The most bytes of text that one token of encode() can stand for, so that a text longer than
  // n times this never encodes to n tokens or fewer; 0 when the pipeline can leave text out
  // (a character missing from the vocabulary, a split that removes its matches), since then
  // any length of text may come to few tokens.
  size_t max_bytes_per_token() const { return impl ? impl->max_bytes_per_token : 0; }

  std::vector<int32_t> encode(std::string_view text) const { return impl->encode(text); }
  std::string decode(const std::vector<int32_t>& ids) const { return impl->decode(ids); }
};

}  // namespace quon
