/*
 * Packs float matrices into 4-bit, 2-bit or 8-bit codes with one scale per row, unpacks them, and
 * multiplies float rows by the packed weights. Packed codes are stored unsigned, with 8 or 2 added
 * and the first element in the lowest bits, so each reader has to subtract the same zero point.
 * The products come in two forms: one decodes the weights to float as it goes, the other quantises
 * each input row to int8 and takes exact integer dot products. The select functions choose between
 * them on each call. A registry, filled while static objects are constructed, finds the packed
 * codecs by name.
 */
#include "win-tarvo-server/backend/subquant.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace quon {

namespace {

// Enables AVX2 and FMA for single functions, whatever flags the rest of the file is built with.
// The processor must support both when such a function is called.
#define QUON_AVX2 __attribute__((target("avx2,fma")))

float row_amax(const float* row, int32_t n) {
  float amax = 0.0f;
  // std::max keeps its first argument when the comparison is false, so a NaN element is passed
  // over. An empty row gives 0.
  for (int32_t i = 0; i < n; ++i) amax = std::max(amax, std::fabs(row[i]));
  return amax;
}

// Maps the largest magnitude to qmax: with qmax 7 and a maximum of 3.5 the scale is 0.5. The floor
// of 1e-8 keeps a row of zeros from dividing by zero; its codes are all 0.
float row_scale(const float* row, int32_t n, int32_t qmax) {
  return std::max(1e-8f, row_amax(row, n) / static_cast<float>(qmax));
}

// value / scale to the nearest integer, ties to even (the default rounding mode). Only
// non-finite inputs fall outside int32; their conversion is kept defined.
int32_t code_of(float v, float scale) {
  const float r = std::nearbyint(v / scale);
  // Written as a negated comparison so that NaN takes this branch too, since every comparison with
  // NaN is false.
  if (!(r > -2147483648.0f)) return std::numeric_limits<int32_t>::min();
  if (r >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(r);
}

// Even elements sit in the low half of the byte: 0xA3 holds 3 and then 10.
int32_t nibble(const uint8_t* row, int32_t i) { return (row[i >> 1] >> ((i & 1) * 4)) & 0xF; }
// Four elements per byte, lowest bits first: 0xE4 holds 0, 1, 2, 3.
int32_t crumb(const uint8_t* row, int32_t i) { return (row[i >> 2] >> ((i & 3) * 2)) & 0x3; }

// Adds the eight 32-bit lanes by folding: the upper half onto the lower, then pairs, then
// neighbours.
QUON_AVX2 int32_t lane_total(__m256i v) {
  const __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  const __m128i t = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
  const __m128i u = _mm_add_epi32(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(u);
}

// Sixteen signed bytes of a and b widened to 16 bits, adjacent products summed into 32 bits.
QUON_AVX2 __m256i madd16(const int8_t* a, const int8_t* b) {
  const __m256i wa = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)));
  const __m256i wb = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
  // The largest pair, twice -128 * -128, is 32768. That no longer fits into 16 bits, but the
  // 32-bit lanes of this instruction hold it without saturating.
  return _mm256_madd_epi16(wa, wb);
}

// Blocks of 64, 16 and 8 elements, then single ones: n = 95 splits into 64 + 16 + 8 + 7. At no
// more than 16384 per element, the int32 total holds for up to 131071 elements whatever their
// values.
QUON_AVX2 int32_t dot_i8i8_avx2(const int8_t* a, const int8_t* b, int32_t n) {
  int32_t i = 0;
  __m256i acc = _mm256_setzero_si256();
  for (; i + 64 <= n; i += 64) {
    const __m256i p0 = madd16(a + i, b + i);
    const __m256i p1 = madd16(a + i + 16, b + i + 16);
    const __m256i p2 = madd16(a + i + 32, b + i + 32);
    const __m256i p3 = madd16(a + i + 48, b + i + 48);
    acc =
        _mm256_add_epi32(acc, _mm256_add_epi32(_mm256_add_epi32(p0, p1), _mm256_add_epi32(p2, p3)));
  }
  for (; i + 16 <= n; i += 16) acc = _mm256_add_epi32(acc, madd16(a + i, b + i));
  int32_t sum = lane_total(acc);
  // Fewer than 16 elements are left, so one block of 8 at most. The 8-byte loads keep the reads
  // inside the arrays.
  if (i + 8 <= n) {
    const __m128i wa = _mm_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + i)));
    const __m128i wb = _mm_cvtepi8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + i)));
    const __m128i p = _mm_madd_epi16(wa, wb);
    const __m128i t = _mm_add_epi32(p, _mm_shuffle_epi32(p, _MM_SHUFFLE(1, 0, 3, 2)));
    const __m128i u = _mm_add_epi32(t, _mm_shuffle_epi32(t, _MM_SHUFFLE(2, 3, 0, 1)));
    sum += _mm_cvtsi128_si32(u);
    i += 8;
  }
  for (; i < n; ++i) sum += static_cast<int32_t>(a[i]) * static_cast<int32_t>(b[i]);
  return sum;
}

// Packed codes widened to signed bytes (code minus its zero point) meet the activation bytes
// in the same 16-bit multiply-adds; the results are exact, so the order does not matter.
QUON_AVX2 __m256i madd16_codes(__m128i codes, const int8_t* b) {
  const __m256i wb = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b)));
  return _mm256_madd_epi16(_mm256_cvtepi8_epi16(codes), wb);
}

// 32 elements (16 packed bytes) at a time; the rest one by one.
QUON_AVX2 int32_t dot_i4i8_avx2(const uint8_t* a, const int8_t* b, int32_t n) {
  const __m128i low4 = _mm_set1_epi8(0x0F), eight = _mm_set1_epi8(8);
  __m256i acc = _mm256_setzero_si256();
  int32_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i / 2));
    const __m128i lo = _mm_and_si128(v, low4);
    // There is no shift on single bytes, so 16-bit units are shifted and the mask drops the bits
    // that came in from the neighbouring byte.
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(v, 4), low4);
    // Interleaving the low and high halves brings back the element order; subtracting 8 then gives
    // codes from -8 to 7.
    const __m128i e0 = _mm_sub_epi8(_mm_unpacklo_epi8(lo, hi), eight);  // elements 0..15
    const __m128i e1 = _mm_sub_epi8(_mm_unpackhi_epi8(lo, hi), eight);  // elements 16..31
    acc = _mm256_add_epi32(acc,
                           _mm256_add_epi32(madd16_codes(e0, b + i), madd16_codes(e1, b + i + 16)));
  }
  int32_t sum = lane_total(acc);
  for (; i < n; ++i) sum += (nibble(a, i) - 8) * static_cast<int32_t>(b[i]);
  return sum;
}

// 64 elements (16 packed bytes) at a time; the rest one by one.
QUON_AVX2 int32_t dot_i2i8_avx2(const uint8_t* a, const int8_t* b, int32_t n) {
  const __m128i low2 = _mm_set1_epi8(0x03), two = _mm_set1_epi8(2);
  __m256i acc = _mm256_setzero_si256();
  int32_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i / 4));
    const __m128i c0 = _mm_and_si128(v, low2);
    const __m128i c1 = _mm_and_si128(_mm_srli_epi16(v, 2), low2);
    const __m128i c2 = _mm_and_si128(_mm_srli_epi16(v, 4), low2);
    const __m128i c3 = _mm_and_si128(_mm_srli_epi16(v, 6), low2);
    // Byte j holds elements 4j .. 4j + 3: interleave the four planes back into that order.
    const __m128i p01l = _mm_unpacklo_epi8(c0, c1), p23l = _mm_unpacklo_epi8(c2, c3);
    const __m128i p01h = _mm_unpackhi_epi8(c0, c1), p23h = _mm_unpackhi_epi8(c2, c3);
    // p01l holds elements 4j and 4j + 1 side by side, and p23l holds 4j + 2 and 4j + 3.
    // Interleaving them in 16-bit units puts each four in order.
    const __m128i e0 = _mm_sub_epi8(_mm_unpacklo_epi16(p01l, p23l), two);  // elements 0..15
    const __m128i e1 = _mm_sub_epi8(_mm_unpackhi_epi16(p01l, p23l), two);  // 16..31
    const __m128i e2 = _mm_sub_epi8(_mm_unpacklo_epi16(p01h, p23h), two);  // 32..47
    const __m128i e3 = _mm_sub_epi8(_mm_unpackhi_epi16(p01h, p23h), two);  // 48..63
    const __m256i s01 = _mm256_add_epi32(madd16_codes(e0, b + i), madd16_codes(e1, b + i + 16));
    const __m256i s23 =
        _mm256_add_epi32(madd16_codes(e2, b + i + 32), madd16_codes(e3, b + i + 48));
    acc = _mm256_add_epi32(acc, _mm256_add_epi32(s01, s23));
  }
  int32_t sum = lane_total(acc);
  for (; i < n; ++i) sum += (crumb(a, i) - 2) * static_cast<int32_t>(b[i]);
  return sum;
}

// The codec entry calls its quantiser without a bit count, so this wrapper and the next one fix
// it.
void pack_int4_impl(const float* src, uint8_t* dst, float* scales, int32_t rows, int32_t cols) {
  pack_int4(src, dst, scales, rows, cols, 4);
}
void pack_int2_impl(const float* src, uint8_t* dst, float* scales, int32_t rows, int32_t cols) {
  pack_int2(src, dst, scales, rows, cols, 2);
}

}  // namespace

// Rounded up to whole bytes: five elements take 3 bytes as int4 and 2 bytes as int2. Rows
// therefore always start on a byte of their own.
int32_t row_bytes_i4(int32_t n) { return (n + 1) / 2; }
int32_t row_bytes_i2(int32_t n) { return (n + 3) / 4; }

// --- registry ------------------------------------------------------------------------------------

SubquantRegistry& SubquantRegistry::instance() {
  // Built on first use, because registrars run during static initialisation and may need the
  // registry before other globals of the program exist.
  static SubquantRegistry registry;
  return registry;
}

void SubquantRegistry::reg(const SubquantCodec& codec) {
  // Registering a name again overwrites the earlier entry.
  SubquantCodec& entry = codecs_[codec.name];
  entry.name = codec.name;
  entry.bits = codec.bits;
  entry.row_bytes = codec.row_bytes;
  entry.quantize = codec.quantize;
  entry.dequantize = codec.dequantize;
}

// Returns null for an unknown name, otherwise a pointer to the registry's own entry and not a
// copy.
const SubquantCodec* SubquantRegistry::get(const std::string& name) const {
  const auto it = codecs_.find(name);
  return it == codecs_.end() ? nullptr : &it->second;
}

bool SubquantRegistry::has(const std::string& name) const { return codecs_.count(name) != 0; }

std::vector<std::string> SubquantRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(codecs_.size());
  for (const auto& [name, codec] : codecs_) out.push_back(name);
  // Sorted so that callers see the same order however the map keeps its entries.
  std::sort(out.begin(), out.end());
  return out;
}

SubquantRegistrar::SubquantRegistrar(const SubquantCodec& codec) {
  SubquantRegistry::instance().reg(codec);
}

// Constructing these two globals is what registers the codecs; nothing else refers to them here.
SubquantRegistrar g_int4_codec(SubquantCodec{"int4", 4, row_bytes_i4, pack_int4_impl, unpack_int4});
SubquantRegistrar g_int2_codec(SubquantCodec{"int2", 2, row_bytes_i2, pack_int2_impl, unpack_int2});

// --- codecs --------------------------------------------------------------------------------------

void pack_int4(const float* src, uint8_t* dst, float* scales, int32_t rows, int32_t cols,
               int32_t bits) {
  // Four bits give qmax = 7. The row {3.5, -1.0, 0.7} gets the scale 0.5 and the codes 7, -2 and
  // 1, stored as 15, 6 and 9 in the bytes 0x6F and 0x89. A smaller bit count narrows the codes,
  // but each still takes half a byte with zero point 8.
  const int32_t qmax = (1 << (bits - 1)) - 1;
  const int32_t rb = row_bytes_i4(cols);
  for (int32_t r = 0; r < rows; ++r) {
    const float* row = src + static_cast<int64_t>(r) * cols;
    uint8_t* out = dst + static_cast<int64_t>(r) * rb;
    const float scale = row_scale(row, cols, qmax);
    scales[r] = scale;
    // The codes are or-ed in below, so the bytes must start out as zero.
    std::fill(out, out + rb, static_cast<uint8_t>(0));
    for (int32_t i = 0; i < cols; ++i) {
      const int32_t q = std::min(code_of(row[i], scale), qmax);
      // Dividing by the scale keeps finite values within -qmax..qmax; the lower bound catches the
      // extreme code that code_of returns for NaN, which is stored as 0.
      const uint32_t stored = q < -8 ? 0u : static_cast<uint32_t>(q + 8) & 0xFu;
      out[i >> 1] = static_cast<uint8_t>(out[i >> 1] | (stored << ((i & 1) * 4)));
    }
    // With an odd column count the unused upper half gets 8, the stored form of zero.
    if (cols & 1) out[rb - 1] = static_cast<uint8_t>(out[rb - 1] | 0x80);
  }
}

void pack_int2(const float* src, uint8_t* dst, float* scales, int32_t rows, int32_t cols,
               int32_t bits) {
  // Two bits give qmax = 1, so finite values become -1, 0 or 1. The row {2, -2, 0.4} gets the
  // scale 2 and is stored as 3, 1 and 2, which makes the byte 0x27.
  const int32_t qmax = (1 << (bits - 1)) - 1;
  const int32_t rb = row_bytes_i2(cols);
  for (int32_t r = 0; r < rows; ++r) {
    const float* row = src + static_cast<int64_t>(r) * cols;
    uint8_t* out = dst + static_cast<int64_t>(r) * rb;
    const float scale = row_scale(row, cols, qmax);
    scales[r] = scale;
    std::fill(out, out + rb, static_cast<uint8_t>(0));
    for (int32_t i = 0; i < cols; ++i) {
      const int32_t q = std::min(code_of(row[i], scale), qmax);
      const uint32_t stored = q < -2 ? 0u : static_cast<uint32_t>(q + 2) & 0x3u;
      out[i >> 2] = static_cast<uint8_t>(out[i >> 2] | (stored << ((i & 3) * 2)));
    }
  }
}

void unpack_int4(const uint8_t* src, const float* scales, float* dst, int32_t rows, int32_t cols) {
  if (rows <= 0 || cols <= 0) return;
  const int32_t rb = row_bytes_i4(cols);
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* row = src + static_cast<int64_t>(r) * rb;
    float* out = dst + static_cast<int64_t>(r) * cols;
    // Undoes the packing up to rounding: 0x6F with the scale 0.5 gives back 3.5 and -1.0.
    for (int32_t i = 0; i < cols; ++i) out[i] = static_cast<float>(nibble(row, i) - 8) * scales[r];
  }
}

void unpack_int2(const uint8_t* src, const float* scales, float* dst, int32_t rows, int32_t cols) {
  if (rows <= 0 || cols <= 0) return;
  const int32_t rb = row_bytes_i2(cols);
  for (int32_t r = 0; r < rows; ++r) {
    const uint8_t* row = src + static_cast<int64_t>(r) * rb;
    float* out = dst + static_cast<int64_t>(r) * cols;
    for (int32_t i = 0; i < cols; ++i) out[i] = static_cast<float>(crumb(row, i) - 2) * scales[r];
  }
}

void quant_rows_i8(const float* src, int8_t* dst, float* scales, int32_t rows, int32_t cols,
                   int32_t bits) {
  // For 8 bits e is 128: the scale maps the largest magnitude to 127, and the clamp allows
  // -128..127. Fewer bits narrow the range but still use one byte per element.
  const int32_t e = 1 << (bits - 1);
  for (int32_t r = 0; r < rows; ++r) {
    const float* row = src + static_cast<int64_t>(r) * cols;
    int8_t* out = dst + static_cast<int64_t>(r) * cols;
    const float scale = row_scale(row, cols, e - 1);
    scales[r] = scale;
    for (int32_t i = 0; i < cols; ++i)
      out[i] = static_cast<int8_t>(std::clamp(code_of(row[i], scale), -e, e - 1));
  }
}

// Quantises one row symmetrically to -127..127 and returns the scale that turns the codes back
// into values. An empty row leaves q untouched and returns the same floor that row_scale gives a
// row of zeros.
float qrow_i8(const float* x, int8_t* q, int32_t n) {
  if (n <= 0) return 1e-8f;
  const float scale = row_scale(x, n, 127);
  for (int32_t i = 0; i < n; ++i)
    q[i] = static_cast<int8_t>(std::clamp(code_of(x[i], scale), -127, 127));
  return scale;
}

// --- dot products --------------------------------------------------------------------------------

int32_t dot_i8i8(const int8_t* a, const int8_t* b, int32_t n) {
  if (n <= 0) return 0;
  return dot_i8i8_avx2(a, b, n);
}

int32_t dot_i4i8(const uint8_t* a, const int8_t* b, int32_t n) {
  if (n <= 0) return 0;
  return dot_i4i8_avx2(a, b, n);
}

int32_t dot_i2i8(const uint8_t* a, const int8_t* b, int32_t n) {
  if (n <= 0) return 0;
  return dot_i2i8_avx2(a, b, n);
}

// --- products ------------------------------------------------------------------------------------

// Both float products keep the summation order of one output fixed; they run four weight rows
// side by side, whose sums are independent chains, to hide the latency of the adds.
// The int4 product is built with FMA enabled so that its fused multiply-adds are instructions,
// not library calls; it has no other product that the compiler could fuse.
constexpr int32_t kRows = 4;

QUON_AVX2 void matmul_i4(float* y, const float* x, const uint8_t* w, const float* scales, int32_t M,
                         int32_t K, int32_t N) {
  if (M <= 0) return;
  const int32_t rb = row_bytes_i4(K);
  const int32_t even = K & ~1;
  // Weight rows go in blocks of four, the last one shorter: N = 10 runs as 4, 4 and 2.
  for (int32_t n0 = 0; n0 < N; n0 += kRows) {
    const int32_t rows = std::min(kRows, N - n0);
    for (int32_t m = 0; m < M; ++m) {
      const float* xr = x + static_cast<int64_t>(m) * K;
      float sum[kRows] = {};
      for (int32_t k = 0; k < even; k += 2) {
        const float x0 = xr[k], x1 = xr[k + 1];
        for (int32_t r = 0; r < rows; ++r) {
          const uint8_t* row = w + static_cast<int64_t>(n0 + r) * rb;
          // Two elements are combined before they join the sum. This grouping decides the
          // rounding, so another block width or a plain loop over k could change the last bits of
          // the result.
          sum[r] += std::fma(static_cast<float>(nibble(row, k) - 8), x0,
                             static_cast<float>(nibble(row, k + 1) - 8) * x1);
        }
      }
      for (int32_t r = 0; r < rows; ++r) {
        const int32_t n = n0 + r;
        const uint8_t* row = w + static_cast<int64_t>(n) * rb;
        float& out = y[static_cast<int64_t>(m) * N + n];
        // The element left over by an odd K joins its sum through one more fused step, ahead of
        // the scaling.
        if (K & 1) {
          out = std::fma(static_cast<float>(nibble(row, K - 1) - 8), xr[K - 1], sum[r]) * scales[n];
        } else {
          out = scales[n] * sum[r];
        }
      }
    }
  }
}

// Not marked QUON_AVX2, so unless the whole file is built with FMA each product is rounded before
// it is added, one element at a time.
void matmul_i2(float* y, const float* x, const uint8_t* w, const float* scales, int32_t M,
               int32_t K, int32_t N) {
  if (M <= 0) return;
  const int32_t rb = row_bytes_i2(K);
  for (int32_t n0 = 0; n0 < N; n0 += kRows) {
    const int32_t rows = std::min(kRows, N - n0);
    for (int32_t m = 0; m < M; ++m) {
      const float* xr = x + static_cast<int64_t>(m) * K;
      float sum[kRows] = {};
      for (int32_t k = 0; k < K; ++k) {
        for (int32_t r = 0; r < rows; ++r) {
          const uint8_t* row = w + static_cast<int64_t>(n0 + r) * rb;
          sum[r] += static_cast<float>(crumb(row, k) - 2) * xr[k];
        }
      }
      for (int32_t r = 0; r < rows; ++r)
        y[static_cast<int64_t>(m) * N + n0 + r] = scales[n0 + r] * sum[r];
    }
  }
}

namespace {

// The dot product and the row size are template arguments, so one loop serves both packings with
// the calls fixed at compile time. Both must belong to the same packing, or the rows are read at
// the wrong offsets.
template <int32_t (*Dot)(const uint8_t*, const int8_t*, int32_t), int32_t (*RowBytes)(int32_t)>
void matmul_idot(float* y, const float* x, const uint8_t* w, const float* scales, int32_t M,
                 int32_t K, int32_t N) {
  // A negative K converts to a size beyond max_size, which the vector refuses with length_error.
  std::vector<int8_t> buf(static_cast<size_t>(static_cast<int64_t>(K)));
  const int32_t rb = RowBytes(K);
  for (int32_t m = 0; m < M; ++m) {
    // Each input row is quantised once and its codes are reused for all N weight rows.
    const float xs = qrow_i8(x + static_cast<int64_t>(m) * K, buf.data(), K);
    for (int32_t n = 0; n < N; ++n) {
      const int32_t d = Dot(w + static_cast<int64_t>(n) * rb, buf.data(), K);
      // A weight is about its code times scales[n] and an input about its code times xs, so the
      // integer sum takes both factors. A sum of 100 with scales 0.5 and 0.01 gives 0.5. With K =
      // 0 the sum and the output are 0.
      y[static_cast<int64_t>(m) * N + n] = (static_cast<float>(d) * scales[n]) * xs;
    }
  }
}

}  // namespace

void matmul_i4_idot(float* y, const float* x, const uint8_t* w, const float* scales, int32_t M,
                    int32_t K, int32_t N) {
  matmul_idot<dot_i4i8, row_bytes_i4>(y, x, w, scales, M, K, N);
}

void matmul_i2_idot(float* y, const float* x, const uint8_t* w, const float* scales, int32_t M,
                    int32_t K, int32_t N) {
  matmul_idot<dot_i2i8, row_bytes_i2>(y, x, w, scales, M, K, N);
}

// Only an unset or empty variable and exactly "0" mean off; "00" or "false" turn it on.
bool subquant_idot_enabled() {
  const char* v = std::getenv("QETA_SUBQUANT_IDOT");
  return v != nullptr && v[0] != '\0' && !(v[0] == '0' && v[1] == '\0');
}

void matmul_i4_select(float* y, const float* x, const uint8_t* w, const float* scales, int32_t M,
                      int32_t K, int32_t N) {
  // The variable is read on each call, so a change takes effect with the next product. The two
  // routes can differ in their results, since the integer one also rounds the inputs to int8.
  if (subquant_idot_enabled()) {
    matmul_i4_idot(y, x, w, scales, M, K, N);
  } else {
    matmul_i4(y, x, w, scales, M, K, N);
  }
}

void matmul_i2_select(float* y, const float* x, const uint8_t* w, const float* scales, int32_t M,
                      int32_t K, int32_t N) {
  if (subquant_idot_enabled()) {
    matmul_i2_idot(y, x, w, scales, M, K, N);
  } else {
    matmul_i2(y, x, w, scales, M, K, N);
  }
}

}  // namespace quon
