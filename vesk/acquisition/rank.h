// Downloadable variants of a model ranked against a memory budget.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::acquisition {

namespace variant {
struct Variant {
  std::string name;
  std::string detail;
  std::uint64_t size_bytes = 0;
  std::uint64_t bytes_per_token = 0;
  std::uint32_t context_tokens = 0;
  float score = 0;
};
struct Ranked : Variant {
  std::uint64_t needed_bytes = 0;
  bool fits = false;
  bool recommended = false;
};
}  // namespace variant

namespace rank {
// Fitting first (higher score first, IEEE total order), then the rest by needed bytes, then name.
std::weak_ordering order(const variant::Ranked& a, const variant::Ranked& b);
// Needs size + per-token bytes x context + 512 MiB (saturating); budget 0 fits everything. The
// first entry is recommended when it fits.
std::vector<variant::Ranked> rank_variants(std::vector<variant::Variant> variants,
                                           std::uint64_t budget_bytes);
}  // namespace rank

}  // namespace vesk::acquisition
