// Class tests over the generated tables, and the flat lookup table the split uses.
#include "win-tarvo-server/tokenizer/unicode.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace quon::tok {

// Classifies code points in two ways: by binary search in sorted range tables, and through a
// two-level lookup table expanded from the same ranges. The predicates search on each call, while
// char_class only indexes the table, which is built once and then read-only. The search narrows a
// half-open window [lo, hi), so it needs sorted, disjoint ranges, and a count of zero gives false.
bool unicode_in(const Range* table, size_t count, uint32_t cp) {
  size_t lo = 0, hi = count;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (cp < table[mid].first) {
      hi = mid;
    } else if (cp > table[mid].last) {
      lo = mid + 1;
    } else {
      return true;
    }
  }
  return false;
}

bool is_letter(uint32_t cp) { return unicode_in(L_RANGES, L_RANGES_COUNT, cp); }
bool is_mark(uint32_t cp) { return unicode_in(M_RANGES, M_RANGES_COUNT, cp); }
bool is_number(uint32_t cp) { return unicode_in(N_RANGES, N_RANGES_COUNT, cp); }

bool is_space(uint32_t cp) {
  if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x20) return true;
  if (cp == 0x85 || cp == 0x2028 || cp == 0x2029) return true;
  return unicode_in(ZS, ZS_COUNT, cp);
}

namespace {

constexpr uint32_t kMaxCp = 0x110000;

struct ClassTable {
  std::vector<uint16_t> block_of;  // kMaxCp / 256 entries
  std::vector<uint8_t> cells;      // 256 per distinct block

  ClassTable() {
    std::vector<uint8_t> flat(kMaxCp, 0);
    auto fill = [&](const Range* t, size_t n, uint8_t bit) {
      for (size_t i = 0; i < n; ++i) {
        for (uint32_t c = t[i].first; c <= t[i].last && c < kMaxCp; ++c) flat[c] |= bit;
      }
    };
    fill(L_RANGES, L_RANGES_COUNT, kClassLetter);
    fill(N_RANGES, N_RANGES_COUNT, kClassNumber);
    fill(M_RANGES, M_RANGES_COUNT, kClassMark);
    fill(ZS, ZS_COUNT, kClassSpace);
    for (uint32_t c : {0x09u, 0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x20u, 0x85u, 0x2028u, 0x2029u}) {
      flat[c] |= kClassSpace;
    }
    std::unordered_map<std::string, uint16_t> seen;
    block_of.resize(kMaxCp / 256);
    for (uint32_t b = 0; b < kMaxCp / 256; ++b) {
      // Blocks with identical contents share one id. The id is the map's size before insertion, so
      // it matches the order in which blocks are appended to cells, and block id k starts at k *
      // 256. There are 0x110000 / 256 = 4352 blocks, so ids fit in uint16_t.
      std::string block(reinterpret_cast<const char*>(flat.data()) + b * 256, 256);
      auto [it, fresh] = seen.emplace(std::move(block), static_cast<uint16_t>(seen.size()));
      if (fresh) cells.insert(cells.end(), it->first.begin(), it->first.end());
      block_of[b] = it->second;
    }
  }
};

const ClassTable& class_table() {
  static const ClassTable table;
  return table;
}

// Built during static initialisation so that the first encode does not pay for it.
[[maybe_unused]] const ClassTable& warm = class_table();

}  // namespace

uint8_t char_class(uint32_t cp) {
  // Keeps the block index inside block_of, whose last entry covers 0x10FF00 to 0x10FFFF.
  if (cp >= kMaxCp) return 0;
  const ClassTable& t = class_table();
  // For 0x2028 the block index is 0x20 and the offset within that block is 0x28.
  return t.cells[static_cast<size_t>(t.block_of[cp >> 8]) * 256 + (cp & 0xFF)];
}

}  // namespace quon::tok
