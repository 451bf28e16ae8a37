// The CPU features read from cpuid against the kernel's own view (/proc/cpuinfo), and the
// choice of kernel path with and without the baseline switch.
#include "tensor/detail/cpu.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace tensor::detail {
namespace {

// Gives the words after the colon of the first line starting with "flags", so one logical CPU
// stands for the whole machine. The set is empty when the file can't be opened or has no such
// line.
std::set<std::string> proc_cpu_flags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    // Without a colon, find gives npos and npos + 1 wraps to 0, so the whole line is split rather
    // than substr throwing.
    std::istringstream words(line.substr(line.find(':') + 1));
    std::set<std::string> out;
    for (std::string w; words >> w;) out.insert(w);
    return out;
  }
  return {};
}

TEST(CpuFeatures, AgreeWithProcCpuinfo) {
  const auto flags = proc_cpu_flags();
  // An empty set would make each comparison below expect false, and fail on a CPU that has the
  // feature.
  if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags";
  const CpuFeatures& f = cpu_features();
  EXPECT_EQ(f.avx2, flags.count("avx2") == 1);
  EXPECT_EQ(f.fma, flags.count("fma") == 1);
  EXPECT_EQ(f.f16c, flags.count("f16c") == 1);
  EXPECT_EQ(f.avx512f, flags.count("avx512f") == 1);
  EXPECT_EQ(f.avx512bw, flags.count("avx512bw") == 1);
  EXPECT_EQ(f.avx512vl, flags.count("avx512vl") == 1);
  // The kernel spells this flag and the bf16 one with an underscore, unlike the fields.
  EXPECT_EQ(f.avx512vnni, flags.count("avx512_vnni") == 1);
  EXPECT_EQ(f.avx512bf16, flags.count("avx512_bf16") == 1);
  EXPECT_EQ(&cpu_features(), &f);  // read once
}

TEST(CpuFeatures, KernelPathChoice) {
  CpuFeatures wide;
  wide.avx2 = wide.fma = wide.f16c = true;
  wide.avx512f = wide.avx512bw = wide.avx512vl = wide.avx512vnni = true;
  // Lacks just one of the four AVX-512 features the choice needs, which must be enough to fall
  // back to avx2.
  CpuFeatures no_vnni = wide;
  no_vnni.avx512vnni = false;
  CpuFeatures narrow;
  narrow.avx2 = narrow.fma = narrow.f16c = true;
  struct Case {
    const CpuFeatures* f;
    const char* env;
    bool kernels;
    KernelPath want;
  };
  // Unset, empty and "0" leave the switch off; other text, such as "yes", forces avx2.
  const Case cases[] = {
      {&wide, nullptr, true, KernelPath::avx512},  {&wide, "", true, KernelPath::avx512},
      {&wide, "0", true, KernelPath::avx512},      {&wide, "1", true, KernelPath::avx2},
      {&wide, "yes", true, KernelPath::avx2},      {&wide, nullptr, false, KernelPath::avx2},
      {&no_vnni, nullptr, true, KernelPath::avx2}, {&narrow, nullptr, true, KernelPath::avx2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "env " << (c.env ? c.env : "(unset)") << " kernels "
                                      << c.kernels << " vnni " << c.f->avx512vnni);
    EXPECT_EQ(choose_kernel_path(*c.f, c.env, c.kernels), c.want);
  }
  // This build has the baseline kernels only.
  EXPECT_EQ(kernel_path(), KernelPath::avx2);
  // Holds whatever the CPU or environment, as kHaveAvx512Kernels is false.
  EXPECT_STREQ(kernel_path_name(kernel_path()), "avx2");
}

}  // namespace
}  // namespace tensor::detail
