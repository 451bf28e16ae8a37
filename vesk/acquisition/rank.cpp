// Variant ranking; see rank.h.
#include "vesk/acquisition/rank.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace vesk::acquisition::rank {
namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Testing against kMax - b avoids the wrapping sum that the check is meant to prevent.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

// IEEE 754 total order key: negative values (and -NaN) below positive ones, -0 below +0.
std::int32_t total_key(float f) {
  // Positive floats already sort like their bits. Negative ones sort backwards, so flipping the
  // low 31 bits reverses them: -0 becomes -1, just below the 0 of +0. Plain float comparison would
  // leave NaN unordered and break the sort.
  auto bits = std::bit_cast<std::int32_t>(f);
  return bits < 0 ? static_cast<std::int32_t>(bits ^ 0x7fffffff) : bits;
}
}  // namespace

std::weak_ordering order(const variant::Ranked& a, const variant::Ranked& b) {
  if (a.fits != b.fits) return a.fits ? std::weak_ordering::less : std::weak_ordering::greater;
  if (a.fits) {
    // The operands are swapped so that the higher score comes first.
    if (auto c = total_key(b.score) <=> total_key(a.score); c != 0) return c;
  } else {
    if (auto c = a.needed_bytes <=> b.needed_bytes; c != 0) return c;
  }
  return a.name <=> b.name;
}

std::vector<variant::Ranked> rank_variants(std::vector<variant::Variant> variants,
                                           std::uint64_t budget_bytes) {
  std::vector<variant::Ranked> out;
  out.reserve(variants.size());
  for (auto& v : variants) {
    variant::Ranked r;
    static_cast<variant::Variant&>(r) = std::move(v);
    // For 4,000,000,000 bytes, 100,000 per token and 8,192 tokens this gives 5,356,070,912.
    // Saturation keeps a huge variant from wrapping to a small need and seeming to fit.
    r.needed_bytes =
        sat_add(sat_add(r.size_bytes, sat_mul(r.bytes_per_token, r.context_tokens)), 536'870'912);
    r.fits = budget_bytes == 0 || r.needed_bytes <= budget_bytes;
    out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return order(a, b) < 0; });
  // Fitting variants sort first, so a front entry that does not fit means that none does.
  if (!out.empty() && out.front().fits) out.front().recommended = true;
  return out;
}

}  // namespace vesk::acquisition::rank
