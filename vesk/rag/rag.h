// Building blocks of retrieval over documents: overlapping chunks cut at natural boundaries,
// an in-memory index of embedding vectors grouped by source, cosine search, citations that
// point back to a chunk, and a slot that drops an idle embedder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::rag {

struct Chunk {
  std::string source;  // empty until ingest names it
  std::string text;
  std::uint64_t ordinal = 0;
  std::size_t start = 0;  // byte offsets into the document, end exclusive
  std::size_t end = 0;
};

// Chunks of at most 1000 characters that overlap by 150; each one that is not the last ends
// just after the latest boundary character within its last 500 characters.
std::vector<Chunk> chunk_text(std::string_view text);

// Where a chunk from character `start` that would end at `target` ends; `offsets` are the
// byte offsets of the text's `n` characters.
std::size_t backoff_boundary(std::string_view text, const std::vector<std::size_t>& offsets,
                             std::size_t start, std::size_t target, std::size_t n);

// chunk_text with every chunk naming `source`.
std::vector<Chunk> ingest(std::string_view source, std::string_view text);

struct VectorEntry {
  std::string source;
  std::vector<float> embedding;
  std::uint64_t ordinal = 0;
  std::uint64_t extra = 0;  // the user's own value; nothing here reads it
};

// 0 for vectors of different lengths, empty ones and zero vectors; sums in index order.
float cosine(const std::vector<float>& a, const std::vector<float>& b);

struct Hit {
  const VectorEntry* entry;  // valid while the index is unchanged
  float score;
};

class VectorIndex {
 public:
  void insert(VectorEntry entry) { entries_.push_back(std::move(entry)); }
  // Removes every entry of `source`; the others keep their order.
  std::size_t remove_source(std::string_view source);
  std::size_t replace_source(std::string_view source, std::vector<VectorEntry> entries);
  void rebuild(std::vector<VectorEntry> entries) { entries_ = std::move(entries); }
  // The k best by cosine, ties in index order, scores in IEEE total order; no threshold.
  std::vector<Hit> search(const std::vector<float>& query, std::size_t k) const;
  const std::vector<VectorEntry>& entries() const { return entries_; }

 private:
  std::vector<VectorEntry> entries_;
};

struct Citation {
  struct Span {
    std::size_t start, end;
  };
  std::optional<Span> span;
  std::string source;
  std::uint64_t ordinal = 0;

  static Citation from_chunk(const Chunk& c) { return {Span{c.start, c.end}, c.source, c.ordinal}; }
  static Citation from_entry(const VectorEntry& e) { return {std::nullopt, e.source, e.ordinal}; }
  static Citation from_hit(const Hit& h) { return from_entry(*h.entry); }
  // "notes.md:chunk2", with "@start-end" when there is a span.
  std::string text() const;
};

// "[citation] passage".
std::string cited_passage(std::string_view passage, const Citation& citation);

class Embedder {
 public:
  virtual ~Embedder() = default;
};

struct EmbedderSlot {
  std::unique_ptr<Embedder> embedder;
  std::uint64_t idle_limit = 0;  // 0: never evicted
  std::uint64_t last_use = 0;

  // Drops the embedder once it has been idle for longer than the limit.
  bool evict_if_idle(std::uint64_t now);
};

}  // namespace vesk::rag
