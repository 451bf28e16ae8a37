/*
 * Cuts documents into overlapping chunks, ranks stored vectors against a query and formats
 * citations. Cutting works in code points and converts to byte offsets only when a chunk is
 * stored. Search scores every entry in the index, so its cost grows with the index, and its hits
 * point into the index's own storage. Embeddings come from the caller.
 */
#include "vesk/rag/rag.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "vesk/util/utf8.h"

namespace vesk::rag {

namespace {

constexpr std::size_t kChunkChars = 1000;
constexpr std::size_t kBackoffChars = 500;
constexpr std::size_t kOverlapChars = 150;

bool is_boundary(char32_t c) { return c == '.' || c == '!' || c == '?' || util::is_white_space(c); }

// The key of the IEEE total order: as signed integers, these compare as the floats do.
std::int32_t total_order_key(float f) {
  const auto bits = std::bit_cast<std::int32_t>(f);
  // Negative floats grow in magnitude as their bits grow, so flipping all but the sign bit
  // reverses them: -2.0 then sorts below -1.0.
  return bits < 0 ? bits ^ 0x7FFFFFFF : bits;
}

}  // namespace

std::size_t backoff_boundary(std::string_view text, const std::vector<std::size_t>& offsets,
                             std::size_t start, std::size_t target, std::size_t n) {
  if (target >= n) return n;
  // The min keeps the unsigned subtraction from going below start. For start 850 and target 1850
  // the search stops at 1350.
  const std::size_t floor = start + std::min(target - start, kBackoffChars);
  for (std::size_t p = target; p > floor; --p) {
    // A copy, because next_code_point advances the offset it is given.
    std::size_t at = offsets[p - 1];
    if (is_boundary(util::next_code_point(text, at))) return p;
  }
  return target;
}

std::vector<Chunk> chunk_text(std::string_view text) {
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < text.size();) {
    offsets.push_back(i);
    util::next_code_point(text, i);
  }
  const std::size_t n = offsets.size();
  std::vector<Chunk> out;
  if (n == 0) return out;
  const auto byte_at = [&](std::size_t ch) { return ch == n ? text.size() : offsets[ch]; };
  for (std::size_t start = 0, ordinal = 0;; ++ordinal) {
    const std::size_t target = std::min(start + kChunkChars, n);
    const std::size_t end = backoff_boundary(text, offsets, start, target, n);
    const std::size_t b0 = byte_at(start), b1 = byte_at(end);
    out.push_back({"", std::string(text.substr(b0, b1 - b0)), ordinal, b0, b1});
    // Must come before the step back, or the overlap would produce further chunks of the tail
    // alone.
    if (end == n) break;
    // Without boundaries, 2000 characters give 0-1000, 850-1850 and 1700-2000. The max guarantees
    // progress, and the test avoids unsigned wrap.
    start = std::max(start + 1, end > kOverlapChars ? end - kOverlapChars : 0);
  }
  return out;
}

std::vector<Chunk> ingest(std::string_view source, std::string_view text) {
  auto chunks = chunk_text(text);
  for (auto& c : chunks) c.source = std::string(source);
  return chunks;
}

float cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return 0.0f;
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  // Avoids dividing zero by zero, which would give NaN.
  if (na == 0.0f || nb == 0.0f) return 0.0f;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

std::size_t VectorIndex::remove_source(std::string_view source) {
  const auto before = entries_.size();
  std::erase_if(entries_, [&](const VectorEntry& e) { return e.source == source; });
  return before - entries_.size();
}

std::size_t VectorIndex::replace_source(std::string_view source, std::vector<VectorEntry> entries) {
  // Removal comes first, so new entries of the same source survive; they go to the end of the
  // index, which matters for ties.
  const std::size_t removed = remove_source(source);
  for (auto& e : entries) entries_.push_back(std::move(e));
  return removed;
}

std::vector<Hit> VectorIndex::search(const std::vector<float>& query, std::size_t k) const {
  std::vector<Hit> hits;
  hits.reserve(entries_.size());
  for (const auto& e : entries_) hits.push_back({&e, cosine(query, e.embedding)});
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return total_order_key(a.score) > total_order_key(b.score);
  });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

std::string Citation::text() const {
  std::string out = source + ":chunk" + std::to_string(ordinal);
  if (span) out += "@" + std::to_string(span->start) + "-" + std::to_string(span->end);
  return out;
}

std::string cited_passage(std::string_view passage, const Citation& citation) {
  return "[" + citation.text() + "] " + std::string(passage);
}

bool EmbedderSlot::evict_if_idle(std::uint64_t now) {
  if (idle_limit == 0 || !embedder) return false;
  // A clock reading before last_use counts as no idle time instead of wrapping to a huge value.
  const std::uint64_t idle = now > last_use ? now - last_use : 0;
  // Idle time equal to the limit still keeps the embedder.
  if (idle <= idle_limit) return false;
  embedder.reset();
  return true;
}

}  // namespace vesk::rag
