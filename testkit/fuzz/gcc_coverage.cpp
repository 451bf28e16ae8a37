// Coverage for libFuzzer from g++-built code. g++ instruments with -fsanitize-coverage=trace-pc
// only: a call at every basic block, which today's libFuzzer no longer counts. The fuzz link
// wraps that call to here (-Wl,--wrap=__sanitizer_cov_trace_pc), where the caller's address is
// hashed into a table of 8-bit counters that libFuzzer is told about at start-up, as it is of
// the counters clang's inline instrumentation emits. Collisions only make coverage coarser.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(uint8_t* start, uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const uintptr_t* start, const uintptr_t* stop);

namespace {

constexpr size_t kSlots = size_t{1} << 18;
uint8_t counters[kSlots];
// libFuzzer pairs each counter with a (pc, flags) entry; slot numbers stand in for addresses.
uintptr_t slot_table[2 * kSlots];

struct Registration {
  __attribute__((no_sanitize_coverage)) Registration() {
    for (size_t i = 0; i < kSlots; ++i) {
      slot_table[2 * i] = i + 1;
      slot_table[2 * i + 1] = 0;
    }
    __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
    __sanitizer_cov_pcs_init(slot_table, slot_table + 2 * kSlots);
  }
};
Registration registration __attribute__((init_priority(101)));

}  // namespace

extern "C" __attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void
__wrap___sanitizer_cov_trace_pc() {
  const uintptr_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  const uint64_t h = static_cast<uint64_t>(pc ^ (pc >> 17)) * 0x9E3779B97F4A7C15ull;
  ++counters[(h >> 46) & (kSlots - 1)];
}

// g++ also traces floating-point comparisons, which libFuzzer has no use for.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
