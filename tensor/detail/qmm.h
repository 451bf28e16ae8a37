// The CPU product kernels behind matmul and the quantised products. Every output is reduced
// along K in one fixed order (8 lanes, each over a fixed sequence of elements: consecutive
// ones for dense rows, a fixed permutation within small blocks for packed codes; per group
// for quantised weights; then hsum8), whatever M, the tile it falls in and the thread count.
#pragma once

#include <cstdint>

#include "tensor/dtype.h"

namespace tensor::detail {

// y[m*ldy + n] = sum_k x[m*ldx + k] * W[n][k] for affine-quantised rows of W: `w` holds N
// rows of ldw words, scales and biases N rows of lds elements of dtype `sdt` (biases may be
// null: zeros). x holds M rows of K contiguous elements of dtype `xdt` (f32, bf16 or f16),
// read in place; y is written in dtype `ydt` (the same three), rounded from the f32 result.
// K is a multiple of G, G of 32. Parallel over the pool.
struct QmmArgs {
  void* y;
  int64_t ldy;
  const void* x;
  int64_t ldx;
  const uint32_t* w;
  int64_t ldw;
  const void* scales;
  const void* biases;
  Dtype sdt = float32;
  int64_t lds;
  int M, N, K, G, bits;
  Dtype xdt = float32;
  Dtype ydt = float32;
};
void qmm_t(const QmmArgs& a);

// Several products of one x: the parts share x, ldx, M, K, G, bits and xdt, and each has its
// own weights, scales, biases and y. Every output has the bits qmm_t gives it; the parts take
// one parallel section and one preparation of x instead of one each (with the int8 setting, at
// decode sizes only).
void qmm_t_many(const QmmArgs* parts, int count);

// Products whose parts may each have their own x (the gathered experts of a decode step): parts
// that share K, G, bits and the dtype of x, each of a few rows, take one parallel section per
// few parts, parts of one x sharing its preparation; anything else runs part by part. Every
// output has the bits qmm_t gives it.
void qmm_t_runs(const QmmArgs* parts, int count);

// The int8-activation toggle (off by default): with it on, products of every width quantise
// each group of x to int8 with a per-group scale and take integer dot products, for every M,
// so rows stay invariant but differ from the exact kernel within the activation rounding.
bool int8_activations();

// The blocked kernels of products with many rows (on by default; off, such products take the
// row-at-a-time kernels of fewer rows and the exact ones one run of all rows per panel). Both
// give every output the same bits; the benchmark's A/B runs switch between them. Returns the
// previous setting.
bool set_blocked_prefill(bool on);

// The products of the parts (products of one x, as qmm_t_many's parts) for many rows, exact, on
// the packed kernel of gemm_packed: every output has the bits the decode kernels give it.
void qmm_t_packed(const QmmArgs* parts, int count);

// c[m*ldc + n] = sum_k a[m*lda + k] * W[k, n] for W [K, N] quantised along N (row k's codes at
// w + k*wrow_stride words, its scales and biases at k*srow_stride elements of `sdt`; b null for
// none). The weights are converted a panel at a time, never as a whole matrix; the bits are
// those of gemm_t_f32 over the dequantised transpose.
void qmm_n(float* c, int64_t ldc, const float* a, int64_t lda, const uint32_t* w,
           int64_t wrow_stride, const void* s, const void* b, Dtype sdt, int64_t srow_stride, int M,
           int N, int K, int G, int bits);

// qmm_n for many rows on the packed kernel (the same bits).
void qmm_n_packed(float* c, int64_t ldc, const float* a, int64_t lda, const uint32_t* w,
                  int64_t wrow_stride, const void* s, const void* b, Dtype sdt, int64_t srow_stride,
                  int M, int N, int K, int G, int bits);

// c[m*ldc + n] = sum_k a[m*lda + k] * bt[n*ldb + k]; rows of a and bt hold Kp = K rounded up
// to 8 elements, the padding zero. Parallel over the pool.
void gemm_t_f32(float* c, int64_t ldc, const float* a, int64_t lda, const float* bt, int64_t ldb,
                int M, int N, int Kp);

// The same product with bt read in place: rows of K elements of dtype `bdt` (f32, bf16 or
// f16) at row stride ldb, unit element stride. Same bits as gemm_t_f32 on the converted rows.
void gemm_t_direct(float* c, int64_t ldc, const float* a, int64_t lda, const void* bt, Dtype bdt,
                   int64_t ldb, int M, int N, int K);

// The same product for weights of any real dtype and strides: element (n, k) of bt at
// bt[n*ns + k*ks] elements. Rows contiguous along K (ks == 1) of f32, bf16 or f16 take
// gemm_t_direct; the others are converted a panel at a time (per thread, reused by every row of
// a), never as a whole matrix. Same bits as gemm_t_f32 on the converted rows.
void gemm_t_strided(float* c, int64_t ldc, const float* a, int64_t lda, const void* bt, Dtype bdt,
                    int64_t ns, int64_t ks, int M, int N, int K);

// The same product for many rows with both operands read through strides: element (m, k) of a
// at a[m*ars + k*aks] and element (n, k) of b at b[n*bns + k*bks] elements of their dtypes (any
// real dtype; f32, bf16 and f16 runs along either axis take the fast packing). a is packed a K
// superblock at a time into one buffer of the call, b a block at a time per thread, so the
// weights are never converted as a whole. Same bits as gemm_t_f32 on the converted rows.
// Parallel over the pool.
void gemm_packed(float* c, int64_t ldc, const void* a, Dtype adt, int64_t ars, int64_t aks,
                 const void* b, Dtype bdt, int64_t bns, int64_t bks, int M, int N, int K);

// Unpacks the codes of one quantised row (K codes of `bits` bits, rowbytes = K*bits/8) to
// floats; used by dequantize and the non-transposed product.
void unpack_codes(const uint32_t* row, int K, int bits, float* out);

inline int64_t round_up8(int64_t k) { return (k + 7) & ~int64_t(7); }

}  // namespace tensor::detail
