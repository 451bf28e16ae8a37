// cpuid-based feature detection and the choice of kernel path (see detail/cpu.h).
#include "tensor/detail/cpu.h"

#include <cpuid.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tensor::detail {
namespace {

// No AVX-512 kernels are built yet: the products' AVX-512 path could not be run or tested on
// the machines this was written on, so the baseline is taken everywhere.
constexpr bool kHaveAvx512Kernels = false;

uint64_t xgetbv0() {
  uint32_t lo, hi;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

CpuFeatures detect() {
  CpuFeatures f;
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  const bool osxsave = c & bit_OSXSAVE;
  const uint64_t xcr0 = osxsave ? xgetbv0() : 0;
  const bool ymm_state = (xcr0 & 0x6) == 0x6;                 // SSE and AVX state
  const bool zmm_state = ymm_state && (xcr0 & 0xe0) == 0xe0;  // opmask, zmm hi256, hi16 zmm
  f.fma = ymm_state && (c & bit_FMA);
  f.f16c = ymm_state && (c & bit_F16C);
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d)) {
    f.avx2 = ymm_state && (b & bit_AVX2);
    f.avx512f = zmm_state && (b & bit_AVX512F);
    f.avx512bw = f.avx512f && (b & bit_AVX512BW);
    f.avx512vl = f.avx512f && (b & bit_AVX512VL);
    f.avx512vnni = f.avx512f && (c & bit_AVX512VNNI);
    unsigned a1 = 0, b1, c1, d1;
    if (a >= 1 && __get_cpuid_count(7, 1, &a1, &b1, &c1, &d1)) {
      f.avx512bf16 = f.avx512f && (a1 & (1u << 5));
    }
  }
  return f;
}

}  // namespace

const CpuFeatures& cpu_features() {
  static const CpuFeatures f = detect();
  return f;
}

bool cpu_has_avx512_path() {
  const CpuFeatures& f = cpu_features();
  return f.avx512f && f.avx512bw && f.avx512vl && f.avx512vnni;
}

KernelPath choose_kernel_path(const CpuFeatures& f, const char* baseline_env, bool have_avx512) {
  const bool forced = baseline_env && *baseline_env && std::strcmp(baseline_env, "0") != 0;
  const bool cpu = f.avx512f && f.avx512bw && f.avx512vl && f.avx512vnni;
  return !forced && have_avx512 && cpu ? KernelPath::avx512 : KernelPath::avx2;
}

KernelPath kernel_path() {
  static const KernelPath p =
      choose_kernel_path(cpu_features(), std::getenv("QETA_ARRAY_BASELINE"), kHaveAvx512Kernels);
  return p;
}

const char* kernel_path_name(KernelPath p) { return p == KernelPath::avx512 ? "avx512" : "avx2"; }

}  // namespace tensor::detail
