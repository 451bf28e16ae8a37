// What the CPU can run, read once from cpuid, and which kernel path the products take.
#pragma once

namespace tensor::detail {

struct CpuFeatures {
  bool avx2 = false, fma = false, f16c = false;
  // AVX-512 with the OS saving its registers (XCR0 opmask and zmm state).
  bool avx512f = false, avx512bw = false, avx512vl = false, avx512vnni = false, avx512bf16 = false;
};

// Read from cpuid (and xgetbv) at the first call; the same record afterwards.
const CpuFeatures& cpu_features();

// The kernel paths: the AVX2/FMA baseline every build runs, and AVX-512 (F, BW, VL, VNNI).
enum class KernelPath { avx2, avx512 };

// The path the products take, chosen once: the widest one this CPU has and this build has
// kernels for, or the baseline when QETA_ARRAY_BASELINE is set to anything but "0" or "".
// This build has AVX2 kernels only, so it is always the baseline.
KernelPath kernel_path();

// Whether the CPU could take the AVX-512 path (kernels aside), QETA_ARRAY_BASELINE aside.
bool cpu_has_avx512_path();

// The rule behind kernel_path(), for tests: the baseline is forced by `baseline_env` (the
// variable's value, null when unset), else AVX-512 where the CPU has it and kernels exist.
KernelPath choose_kernel_path(const CpuFeatures& f, const char* baseline_env, bool have_avx512);

const char* kernel_path_name(KernelPath p);

}  // namespace tensor::detail
