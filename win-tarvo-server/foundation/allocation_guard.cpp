// Allocation guard, hard memory cap and wired-memory limit.
#include "win-tarvo-server/foundation/allocation_guard.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <variant>

#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/foundation/os.h"

namespace quon {

void configure_allocation_guard(uint64_t ceiling) {
  using Marker = int32_t (*)();
  // Looks the marker up by name at run time, so the program has to export it as a dynamic symbol;
  // being linked in is not enough.
  auto marker = reinterpret_cast<Marker>(os::dl_sym_any("qeta_allocation_guard_version"));
  // The null test comes first because the last test calls through the pointer.
  if (marker == nullptr || ceiling == 0 || marker() != 1) {
    throw std::runtime_error("strict MLX allocator required before loading weights");
  }
  // The limit goes to 0 before the cache is emptied, so buffers freed from then on are not kept
  // again.
  mx::set_cache_limit(0);
  mx::clear_cache();
  mx::set_memory_limit(static_cast<size_t>(ceiling));
  std::fprintf(stderr,
               "[allocation-guard] enforced tensor-buffer ceiling=%llu bytes; cache disabled\n",
               static_cast<unsigned long long>(ceiling));
}

uint64_t requested_allocation_limit(uint64_t limit) {
  const char* v = std::getenv("QETA_HARD_MEMORY_BYTES");
  if (v == nullptr) return limit;
  static const char* kError = "QETA_HARD_MEMORY_BYTES must be a positive byte count";
  // A variable that is set but empty is an error; only an unset one means no cap.
  if (*v == '\0') throw std::runtime_error(kError);
  uint64_t cap = 0;
  for (const char* p = v; *p != '\0'; ++p) {
    // Digits alone pass, so "8G", "-1" and " 5" are refused instead of being read in part.
    if (*p < '0' || *p > '9') throw std::runtime_error(kError);
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    // Tests before multiplying, as the product could wrap. After 1844674407370955161 a final 5
    // gives exactly the 64-bit maximum and passes, while a 6 is refused.
    if (cap > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      throw std::runtime_error(kError);
    }
    cap = cap * 10 + digit;
  }
  if (cap == 0) throw std::runtime_error(kError);
  return cap < limit ? cap : limit;
}

void apply_wired_limit() {
  double g = 16.0;
  // 16 * 2^30 bytes; has to agree with g, which the log line prints.
  size_t want = 17179869184ULL;
  const char* v = std::getenv("QETA_WIRED_LIMIT_GB");
  if (v != nullptr && *v != '\0') {
    g = std::atof(v);
    // atof gives 0 for text that is no number, and the negated form also catches NaN.
    if (!(g > 0)) {
      std::fprintf(stderr, "[wired-limit] skipped (QETA_WIRED_LIMIT_GB=%s)\n", v);
      return;
    }
    const double bytes = g * 1073741824.0;
    // Converting a double too large for size_t is undefined, so such values become the maximum.
    want = bytes >= 18446744073709551615.0 ? std::numeric_limits<size_t>::max()
                                           : static_cast<size_t>(bytes);
  }
  try {
    size_t cap = 0;
    const auto info = mx::device_info(mx::default_device());
    if (auto it = info.find("max_recommended_working_set_size"); it != info.end()) {
      if (const size_t* c = std::get_if<size_t>(&it->second)) cap = *c;
    }
    // Stays 512 MiB below the recommendation: 16 GiB wanted on a device recommending 12 GiB
    // becomes 11.5 GiB. The condition keeps the subtraction from wrapping when cap is small or was
    // not found.
    if (cap > 536870912ULL) want = std::min<size_t>(want, cap - 536870912ULL);
    const size_t prev = mx::set_wired_limit(want);
    std::fprintf(stderr, "[wired-limit] %.3f GiB -> %zu bytes (prev %zu, metal_cap %zu)\n", g, want,
                 prev, cap);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[wired-limit] FAILED want=%zu: %s\n", want, e.what());
  }
}

}  // namespace quon
