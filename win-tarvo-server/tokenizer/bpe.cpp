// Byte-pair-encoding model over id pairs with a heap-ordered merge loop, and the byte-level
// alphabet of byte-level BPE vocabularies.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "win-tarvo-server/tokenizer/components.h"
#include "win-tarvo-server/tokenizer/utf8.h"

namespace quon::tok {

// ---- byte-level alphabet ----------------------------------------------------------------

namespace {

constexpr std::array<uint32_t, 256> make_byte2char() {
  std::array<uint32_t, 256> t{};
  uint32_t next = 0x100;
  for (uint32_t b = 0; b < 256; ++b) {
    bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
    t[b] = printable ? b : next++;
  }
  return t;
}

constexpr std::array<uint32_t, 256> kByte2Char = make_byte2char();

constexpr std::array<uint8_t, 512> make_char2byte() {
  std::array<uint8_t, 512> t{};
  for (uint32_t b = 0; b < 256; ++b) t[kByte2Char[b] & 0x1FF] = static_cast<uint8_t>(b);
  return t;
}

constexpr std::array<uint8_t, 512> kChar2Byte = make_char2byte();

// The UTF-8 form of each byte's character, for the encoder's inner loop.
struct ByteForms {
  char bytes[256][2];
  uint8_t len[256];
  constexpr ByteForms() : bytes{}, len{} {
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t c = kByte2Char[b];
      if (c < 0x80) {
        bytes[b][0] = static_cast<char>(c);
        len[b] = 1;
      } else {
        bytes[b][0] = static_cast<char>(0xC0 | (c >> 6));
        bytes[b][1] = static_cast<char>(0x80 | (c & 0x3F));
        len[b] = 2;
      }
    }
  }
};

constexpr ByteForms kByteForms;

}  // namespace

const uint32_t BYTE2CHAR[256] = {
#define Q(i) kByte2Char[i], kByte2Char[i + 1], kByte2Char[i + 2], kByte2Char[i + 3]
#define R(i) Q(i), Q(i + 4), Q(i + 8), Q(i + 12)
    R(0),   R(16),  R(32),  R(48),  R(64),  R(80),  R(96),  R(112),
    R(128), R(144), R(160), R(176), R(192), R(208), R(224), R(240),
#undef R
#undef Q
};
const uint8_t* const CHAR2BYTE = kChar2Byte.data();
bool init_done = true;  // both tables are constant data

void byte_level_encode_into(std::string_view bytes, std::string& out) {
  size_t at = out.size();
  out.resize(at + 2 * bytes.size());
  char* d = out.data() + at;
  for (unsigned char b : bytes) {
    d[0] = kByteForms.bytes[b][0];
    d[1] = kByteForms.bytes[b][1];
    d += kByteForms.len[b];
  }
  out.resize(static_cast<size_t>(d - out.data()));
}

std::string byte_level_encode(std::string_view bytes) {
  std::string out;
  byte_level_encode_into(bytes, out);
  return out;
}

std::string byte_level_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size(), i = 0;
  while (i < n) {
    unsigned char b = s[i];
    uint32_t cp;
    if (b < 0x80) {
      cp = b;
      i += 1;
    } else if (b < 0xE0) {
      if (i + 1 < n) {
        cp = ((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
        i += 2;
      } else {
        cp = b & 0x1Fu;
        i += 1;
      }
    } else {
      cp = b & 0x0Fu;
      size_t used = 1;
      while (used < 3 && i + used < n) {
        cp = (cp << 6) | (s[i + used] & 0x3Fu);
        ++used;
      }
      i += used;
    }
    out += static_cast<char>(kChar2Byte[cp & 0x1FF]);
  }
  return out;
}

// ---- hash tables ------------------------------------------------------------------------

namespace {

inline uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

inline uint64_t hash_bytes(std::string_view s) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ s.size();
  const char* p = s.data();
  size_t n = s.size();
  while (n >= 8) {
    uint64_t k;
    std::memcpy(&k, p, 8);
    h = mix64(h ^ k);
    p += 8;
    n -= 8;
  }
  if (n) {
    uint64_t k = 0;
    std::memcpy(&k, p, n);
    h = mix64(h ^ k ^ (uint64_t{n} << 56));
  }
  return h;
}

size_t table_size(size_t n) {
  size_t cap = 16;
  while (cap < 2 * n + 1) cap <<= 1;
  return cap;
}

// Open-addressing map from token bytes to id; the keys live in one arena.
class StrIdMap {
 public:
  void reserve(size_t n) {
    slots_.assign(table_size(n), Slot{});
    mask_ = slots_.size() - 1;
  }
  // Later insertions of the same key overwrite the id.
  void put(std::string_view key, int32_t id) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    uint64_t h = hash_bytes(key);
    size_t i = h & mask_;
    while (slots_[i].id != kEmpty) {
      if (slots_[i].hash == h && this->key(slots_[i]) == key) {
        slots_[i].id = id;
        return;
      }
      i = (i + 1) & mask_;
    }
    slots_[i] =
        Slot{h, static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(key.size()), id};
    arena_.append(key);
    ++count_;
  }
  int32_t get(std::string_view key) const {
    if (slots_.empty()) return -1;
    uint64_t h = hash_bytes(key);
    size_t i = h & mask_;
    while (slots_[i].id != kEmpty) {
      if (slots_[i].hash == h && this->key(slots_[i]) == key) return slots_[i].id;
      i = (i + 1) & mask_;
    }
    return -1;
  }

 private:
  static constexpr int32_t kEmpty = std::numeric_limits<int32_t>::min();
  struct Slot {
    uint64_t hash = 0;
    uint32_t off = 0, len = 0;
    int32_t id = kEmpty;
  };
  std::string_view key(const Slot& s) const {
    return std::string_view(arena_).substr(s.off, s.len);
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.id == kEmpty) continue;
      size_t i = s.hash & mask_;
      while (slots_[i].id != kEmpty) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  std::string arena_;
  size_t mask_ = 0, count_ = 0;
};

struct Merge {
  int32_t rank;
  int32_t id;
};

// Open-addressing map from a pair of symbol ids to the merge that joins them. A look-up that
// misses the caches should cost one line: when ids fit 20 bits and ranks 24, a slot is one
// word (both ids and the rank) and the merged id is read by rank only when the pair is found;
// otherwise key and merge share a 16-byte slot.
class PairMap {
 public:
  // Sizes the table for n merges of symbols whose ids are below id_bound.
  void reserve(size_t n, size_t id_bound) {
    narrow_ = id_bound < kIdMask && n < kRankMask;
    if (narrow_) {
      narrow_slots_.assign(table_size(n), kEmpty);
      merged_.assign(n, 0);
      mask_ = narrow_slots_.size() - 1;
    } else {
      wide_slots_.assign(table_size(n), Wide{});
      mask_ = wide_slots_.size() - 1;
    }
  }
  // Later insertions of the same pair overwrite the merge.
  void put(int32_t a, int32_t b, Merge m) {
    uint64_t k = key(a, b);
    size_t i = mix64(k) & mask_;
    if (narrow_) {
      while (narrow_slots_[i] != kEmpty && (narrow_slots_[i] >> kRankBits) != k) {
        i = (i + 1) & mask_;
      }
      narrow_slots_[i] = (k << kRankBits) | static_cast<uint32_t>(m.rank);
      merged_[static_cast<size_t>(m.rank)] = m.id;
      return;
    }
    while (wide_slots_[i].key != kEmpty && wide_slots_[i].key != k) i = (i + 1) & mask_;
    wide_slots_[i] = Wide{k, m};
  }
  bool get(int32_t a, int32_t b, Merge& m) const {
    uint64_t k = key(a, b);
    size_t i = mix64(k) & mask_;
    if (narrow_) {
      for (uint64_t slot; (slot = narrow_slots_[i]) != kEmpty; i = (i + 1) & mask_) {
        if ((slot >> kRankBits) == k) {
          m.rank = static_cast<int32_t>(slot & kRankMask);
          m.id = merged_[static_cast<size_t>(m.rank)];
          return true;
        }
      }
      return false;
    }
    for (; wide_slots_[i].key != kEmpty; i = (i + 1) & mask_) {
      if (wide_slots_[i].key == k) {
        m = wide_slots_[i].merge;
        return true;
      }
    }
    return false;
  }

 private:
  static constexpr uint64_t kEmpty = ~0ull;
  static constexpr int kIdBits = 20, kRankBits = 24;
  static constexpr uint64_t kIdMask = (1ull << kIdBits) - 1;
  static constexpr uint64_t kRankMask = (1ull << kRankBits) - 1;
  struct Wide {
    uint64_t key = kEmpty;
    Merge merge{0, 0};
  };
  uint64_t key(int32_t a, int32_t b) const {
    if (narrow_) return (uint64_t{static_cast<uint32_t>(a)} << kIdBits) | static_cast<uint32_t>(b);
    return (uint64_t{static_cast<uint32_t>(a)} << 32) | static_cast<uint32_t>(b);
  }
  bool narrow_ = false;
  std::vector<uint64_t> narrow_slots_;
  std::vector<int32_t> merged_;  // by rank, narrow form only
  std::vector<Wide> wide_slots_;
  size_t mask_ = 0;
};

int32_t to_i32(double d) {
  if (!(d == d)) return 0;
  if (d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(d);
}

size_t entry_count(const json::Value& v) {
  return v.is_array() ? v.arr.size() : v.is_object() ? v.obj.size() : 0;
}

}  // namespace

// ---- model ------------------------------------------------------------------------------

struct BpeModel::Tables {
  StrIdMap vocab;
  PairMap merge_ranks;
  // Merges of two symbols whose ids are both below kFlatIds, indexed directly: the first pairs
  // of every piece are of single characters, which such vocabularies number first.
  static constexpr int32_t kFlatIds = 256;
  std::vector<Merge> flat = std::vector<Merge>(kFlatIds * kFlatIds, Merge{kNoRank, 0});
  // Ids of the one- and two-byte characters, which are all a byte-level piece holds.
  std::vector<int32_t> small_char_id = std::vector<int32_t>(0x800, -1);

  static constexpr int32_t kNoRank = std::numeric_limits<int32_t>::max();
  void put(int32_t a, int32_t b, Merge m) {
    if (a < kFlatIds && b < kFlatIds) {
      flat[static_cast<size_t>(a) * kFlatIds + b] = m;
    } else {
      merge_ranks.put(a, b, m);
    }
  }
  // The merge of symbols a and b, or a merge of rank kNoRank; unknown symbols (-1) never merge.
  Merge get(int32_t a, int32_t b) const {
    if (static_cast<uint32_t>(a) < kFlatIds && static_cast<uint32_t>(b) < kFlatIds) {
      return flat[static_cast<size_t>(a) * kFlatIds + b];
    }
    if (a < 0 || b < 0) return Merge{kNoRank, 0};
    Merge m;
    return merge_ranks.get(a, b, m) ? m : Merge{kNoRank, 0};
  }
};

BpeModel::BpeModel(const json::Value& model) : t_(std::make_unique<Tables>()) {
  const json::Value& vocab = model["vocab"];
  id_to_token_.resize(entry_count(vocab));
  t_->vocab.reserve(vocab.obj.size());
  for (const auto& [token, idv] : vocab.obj) {
    int32_t id = to_i32(idv.num);
    t_->vocab.put(token, id);
    if (id < 0) continue;  // no row to hold it
    if (static_cast<size_t>(id) >= id_to_token_.size()) id_to_token_.resize(size_t(id) + 1);
    id_to_token_[id] = token;
  }
  std::string buf;
  for (uint32_t cp = 0; cp < 0x800; ++cp) {
    buf.clear();
    utf8_append(buf, cp);
    t_->small_char_id[cp] = t_->vocab.get(buf);
  }

  // Merges come as ["a", "b"] pairs or, in older files, as "a b" strings. A merge whose parts
  // or result are not tokens can never take part in an encoding and is left out.
  const json::Value& merges = model["merges"];
  size_t count = entry_count(merges);
  t_->merge_ranks.reserve(count, id_to_token_.size());
  std::string joined;
  for (size_t i = 0; i < count; ++i) {
    const json::Value& m = merges[static_cast<uint64_t>(i)];
    std::string_view a, b;
    if (m.is_string()) {
      std::string_view s = m.str;
      size_t sp = s.find(' ');
      if (sp == std::string_view::npos) continue;
      a = s.substr(0, sp);
      b = s.substr(sp + 1);
    } else {
      a = m[0].str;
      b = m[1].str;
    }
    int32_t ia = t_->vocab.get(a), ib = t_->vocab.get(b);
    if (ia < 0 || ib < 0) continue;
    joined.assign(a);
    joined.append(b);
    int32_t im = t_->vocab.get(joined);
    if (im < 0) continue;
    t_->put(ia, ib, Merge{static_cast<int32_t>(i), im});
  }
  ignore_merges_ = model["ignore_merges"].is_bool() && model["ignore_merges"].b;
}

BpeModel::~BpeModel() = default;

#ifdef QETA_TOKENIZER_FORMER_LOOP
namespace {
bool former_loop = false;
}
void set_former_merge_loop(bool on) { former_loop = on; }
#endif

int32_t BpeModel::token_id(std::string_view token) const { return t_->vocab.get(token); }

namespace {

// Pieces up to this many symbols merge over flat arrays: a scan for the lowest rank over a few
// cache lines beats a heap's bookkeeping. Longer ones use the heap so that a long run stays
// n log n.
constexpr size_t kScanSymbols = 64;

}  // namespace

void BpeModel::encode_into(std::string_view piece, std::vector<int32_t>& out) const {
  if (piece.empty()) return;
  if (ignore_merges_) {
    int32_t whole = t_->vocab.get(piece);
    if (whole >= 0) {
      out.push_back(whole);
      return;
    }
  }
  // Per-thread buffers: once they have grown, a piece allocates nothing.
  thread_local std::vector<int32_t> ids;
  ids.clear();
  const auto* s = reinterpret_cast<const unsigned char*>(piece.data());
  size_t n = piece.size();
  for (size_t i = 0; i < n;) {
    unsigned char b = s[i];
    size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    len = std::min(len, n - i);
    int32_t id;
    if (len == 1) {
      id = t_->small_char_id[b];
    } else if (len == 2 && b >= 0xC0) {
      id = t_->small_char_id[((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu)];
      // An overlong or broken two-byte form is not the character the table was built for.
      if ((s[i + 1] & 0xC0) != 0x80 || b < 0xC2) id = t_->vocab.get(piece.substr(i, len));
    } else {
      id = t_->vocab.get(piece.substr(i, len));
    }
    ids.push_back(id);
    i += len;
  }
  // The former loop differs only for long pieces: short ones were already scanned.
  if (ids.size() <= kScanSymbols) {
    merge_scan(ids);
#ifdef QETA_TOKENIZER_FORMER_LOOP
  } else if (former_loop) {
    former_merge_heap(ids);
#endif
  } else {
    merge_heap(ids);
  }
  for (int32_t id : ids) {
    if (id >= 0) out.push_back(id);
  }
}

// Symbols stay contiguous: a merge moves the tail down by one, which for a short piece costs
// less than following links.
void BpeModel::merge_scan(std::vector<int32_t>& ids) const {
  thread_local std::vector<Merge> pairs_buf;
  size_t m = ids.size();
  if (m < 2) return;
  pairs_buf.resize(m);
  int32_t* id = ids.data();
  Merge* pr = pairs_buf.data();
  for (size_t k = 0; k + 1 < m; ++k) pr[k] = t_->get(id[k], id[k + 1]);
  while (m > 1) {
    size_t best = 0;
    int32_t low = pr[0].rank;
    for (size_t k = 1; k + 1 < m; ++k) {
      if (pr[k].rank < low) {
        low = pr[k].rank;
        best = k;
      }
    }
    if (low == Tables::kNoRank) break;
    id[best] = pr[best].id;
    for (size_t k = best + 1; k + 1 < m; ++k) {
      id[k] = id[k + 1];
      pr[k] = pr[k + 1];
    }
    --m;
    if (best + 1 < m) pr[best] = t_->get(id[best], id[best + 1]);
    if (best > 0) pr[best - 1] = t_->get(id[best - 1], id[best]);
  }
  ids.resize(m);
}

// Symbols form a doubly linked list over their start positions; each position holds the
// rank and result of the pair it starts, and the queue holds (rank, position) packed in one
// word, so that the smallest word is the lowest rank and, among equals, the leftmost pair. An
// entry whose position no longer starts a pair of that rank is stale and skipped: a rank names
// one pair, so an equal rank at a live position is the same merge.
void BpeModel::merge_heap(std::vector<int32_t>& ids) const {
  struct Pos {
    int32_t prev, next;
    int32_t rank;    // of the pair starting here; kNoRank when none or merged away
    int32_t merged;  // the pair's result
  };
  thread_local std::vector<Pos> pos_buf;
  thread_local std::vector<uint64_t> queue;
  const int32_t m = static_cast<int32_t>(ids.size());
  if (m < 2) return;
  pos_buf.resize(static_cast<size_t>(m));
  queue.clear();
  int32_t* id = ids.data();
  Pos* p = pos_buf.data();
  auto key = [](int32_t rank, int32_t k) {
    return (uint64_t{static_cast<uint32_t>(rank)} << 32) | static_cast<uint32_t>(k);
  };
  for (int32_t k = 0; k < m; ++k) {
    p[k].prev = k - 1;
    p[k].next = k + 1;
    Merge mg = k + 1 < m ? t_->get(id[k], id[k + 1]) : Merge{Tables::kNoRank, 0};
    p[k].rank = mg.rank;
    p[k].merged = mg.id;
    if (mg.rank != Tables::kNoRank) queue.push_back(key(mg.rank, k));
  }
  p[m - 1].next = -1;
  std::greater<uint64_t> later;
  std::make_heap(queue.begin(), queue.end(), later);
  // Recomputes the pair starting at k and queues it.
  auto offer = [&](int32_t k) {
    int32_t r = p[k].next;
    Merge mg = r >= 0 ? t_->get(id[k], id[r]) : Merge{Tables::kNoRank, 0};
    p[k].rank = mg.rank;
    p[k].merged = mg.id;
    if (mg.rank == Tables::kNoRank) return;
    queue.push_back(key(mg.rank, k));
    std::push_heap(queue.begin(), queue.end(), later);
  };
  while (!queue.empty()) {
    std::pop_heap(queue.begin(), queue.end(), later);
    uint64_t top = queue.back();
    queue.pop_back();
    int32_t k = static_cast<int32_t>(top & 0xFFFFFFFFu);
    if (p[k].rank != static_cast<int32_t>(top >> 32)) continue;  // stale
    int32_t r = p[k].next;
    id[k] = p[k].merged;
    p[r].rank = Tables::kNoRank;  // r's own pair is gone with r
    p[k].next = p[r].next;
    if (p[k].next >= 0) p[p[k].next].prev = k;
    offer(k);
    if (p[k].prev >= 0) offer(p[k].prev);
  }
  int32_t out = 0;
  for (int32_t k = 0; k >= 0; k = p[k].next) id[out++] = id[k];
  ids.resize(static_cast<size_t>(out));
}

#ifdef QETA_TOKENIZER_FORMER_LOOP
namespace {

struct Sym {
  int32_t id;  // -1: not a token (dropped from the output); -2: merged into its left neighbour
  int32_t prev, next;
};

struct Cand {
  int32_t rank;
  int32_t pos;
  int32_t left, right, merged;
};

// Heap order: the lowest rank on top, and among equal ranks the leftmost pair.
struct Later {
  bool operator()(const Cand& x, const Cand& y) const {
    return x.rank != y.rank ? x.rank > y.rank : x.pos > y.pos;
  }
};

}  // namespace

void BpeModel::former_merge_heap(std::vector<int32_t>& ids) const {
  thread_local std::vector<Sym> syms;
  thread_local std::vector<Cand> heap;
  syms.clear();
  heap.clear();
  const int32_t m = static_cast<int32_t>(ids.size());
  for (int32_t k = 0; k < m; ++k) syms.push_back(Sym{ids[k], k - 1, k + 1});
  syms[m - 1].next = -1;
  auto offer = [&](int32_t k) {
    if (k < 0) return;
    int32_t r = syms[k].next;
    if (r < 0) return;
    Merge mg = t_->get(syms[k].id, syms[r].id);
    if (mg.rank == Tables::kNoRank) return;
    heap.push_back(Cand{mg.rank, k, syms[k].id, syms[r].id, mg.id});
    std::push_heap(heap.begin(), heap.end(), Later{});
  };
  for (int32_t k = 0; k + 1 < m; ++k) offer(k);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), Later{});
    Cand c = heap.back();
    heap.pop_back();
    Sym& left = syms[c.pos];
    if (left.id != c.left || left.next < 0) continue;
    Sym& right = syms[left.next];
    if (right.id != c.right) continue;  // stale: a neighbour changed since it was queued
    left.id = c.merged;
    right.id = -2;
    left.next = right.next;
    if (left.next >= 0) syms[left.next].prev = c.pos;
    offer(left.prev);
    offer(c.pos);
  }
  ids.clear();
  for (int32_t k = 0; k >= 0; k = syms[k].next) ids.push_back(syms[k].id);
}

#endif

std::vector<int32_t> BpeModel::encode(std::string_view piece) const {
  std::vector<int32_t> out;
  encode_into(piece, out);
  return out;
}

std::string BpeModel::decode(const std::vector<int32_t>& ids) const {
  std::string out;
  for (int32_t id : ids) {
    if (id < 0 || static_cast<size_t>(id) >= id_to_token_.size()) continue;
    out += id_to_token_[id];
  }
  return out;
}

}  // namespace quon::tok
