// Software prefetches that the compiler keeps. g++ 12 drops __builtin_prefetch (and so
// _mm_prefetch) in some loops whose only effect is the prefetch, as it would a dead store;
// an asm statement marked volatile is always emitted.
#pragma once

namespace tensor::detail {

// Into every cache level (the line is needed soon).
inline void prefetch_l1(const void* p) {
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
}

// Into the second-level cache and below (the line is needed later).
inline void prefetch_l2(const void* p) {
  asm volatile("prefetcht1 %0" : : "m"(*static_cast<const char*>(p)));
}

}  // namespace tensor::detail
