// Native extension libraries for the gate's tests, one build per variant:
//   EXT_ABI       the version qeta_ext_abi_version returns; without it the library has no
//                 handshake at all
//   EXT_ALL_KERNELS  exports all three kernels; without it only qeta_test_kernel_a
#include <cstdint>

extern "C" {

#ifdef EXT_ABI
__attribute__((visibility("default"))) std::uint32_t qeta_ext_abi_version() { return EXT_ABI; }
#endif

__attribute__((visibility("default"))) int qeta_test_kernel_a() { return 1; }

#ifdef EXT_ALL_KERNELS
__attribute__((visibility("default"))) int qeta_test_kernel_b() { return 2; }
__attribute__((visibility("default"))) int qeta_test_kernel_c() { return 3; }
#endif

}  // extern "C"
