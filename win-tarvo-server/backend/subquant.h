// Row codecs for weights below 8 bits with one float scale per row (int4, int2), int8 activation
// rows, integer dot products on packed rows and the matrix products built on them.
//
// Packed rows follow one another without padding. int4: element i in byte i / 2, low nibble for
// even i, value (nibble - 8) * scale. int2: element i in byte i / 4 at bits 2 * (i % 4), value
// (code - 2) * scale. int8: one signed byte per element, value q * scale.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quon {

int32_t row_bytes_i4(int32_t n);
int32_t row_bytes_i2(int32_t n);

using SubquantQuantizeFn =
    std::function<void(const float* src, uint8_t* dst, float* scales, int32_t rows, int32_t cols)>;
using SubquantDequantizeFn = std::function<void(const uint8_t* src, const float* scales, float* dst,
                                                int32_t rows, int32_t cols)>;

struct SubquantCodec {
  std::string name;
  int32_t bits = 0;
  int32_t (*row_bytes)(int32_t n) = nullptr;
  SubquantQuantizeFn quantize;
  SubquantDequantizeFn dequantize;
};

// One per process, filled by static registration objects before main and read-only afterwards.
class SubquantRegistry {
 public:
  static SubquantRegistry& instance();
  // Stores a copy under codec.name, replacing a codec of the same name.
  void reg(const SubquantCodec& codec);
  // Null when no codec has that name.
  const SubquantCodec* get(const std::string& name) const;
  bool has(const std::string& name) const;
  // Registered names in ascending byte order.
  std::vector<std::string> names() const;

 private:
  std::unordered_map<std::string, SubquantCodec> codecs_;
};

struct SubquantRegistrar {
  explicit SubquantRegistrar(const SubquantCodec& codec);
};

extern SubquantRegistrar g_int4_codec;
extern SubquantRegistrar g_int2_codec;

// Encoders: scale = max(1e-8, amax / (2^(bits-1) - 1)) per row, codes rounded to nearest (ties
// to even). A zero-width row gets scale 1e-8 and no bytes.
void pack_int4(const float* src, uint8_t* dst, float* scales, int32_t rows, int32_t cols,
               int32_t bits);
void pack_int2(const float* src, uint8_t* dst, float* scales, int32_t rows, int32_t cols,
               int32_t bits);
// Decoders; nothing is written when rows <= 0 or cols <= 0.
void unpack_int4(const uint8_t* src, const float* scales, float* dst, int32_t rows, int32_t cols);
void unpack_int2(const uint8_t* src, const float* scales, float* dst, int32_t rows, int32_t cols);

// Signed-byte rows of width `bits`: codes clamped to [-2^(bits-1), 2^(bits-1) - 1].
void quant_rows_i8(const float* src, int8_t* dst, float* scales, int32_t rows, int32_t cols,
                   int32_t bits);
// One activation row to int8 in [-127, 127]; returns its scale (1e-8 for n <= 0).
float qrow_i8(const float* x, int8_t* q, int32_t n);

// Integer dot products in 32-bit arithmetic; an empty row gives 0.
int32_t dot_i8i8(const int8_t* a, const int8_t* b, int32_t n);
int32_t dot_i4i8(const uint8_t* a, const int8_t* b, int32_t n);
int32_t dot_i2i8(const uint8_t* a, const int8_t* b, int32_t n);

// y [M, N] = x [M, K] times the transpose of N packed rows of K values with one scale per row.
void matmul_i4(float* y, const float* x, const uint8_t* w, const float* scales, int32_t M,
               int32_t K, int32_t N);
void matmul_i2(float* y, const float* x, const uint8_t* w, const float* scales, int32_t M,
               int32_t K, int32_t N);
// The same on int8-quantised activation rows with integer dot products.
void matmul_i4_idot(float* y, const float* x, const uint8_t* w, const float* scales, int32_t M,
                    int32_t K, int32_t N);
void matmul_i2_idot(float* y, const float* x, const uint8_t* w, const float* scales, int32_t M,
                    int32_t K, int32_t N);
// The idot variant when subquant_idot_enabled(), else the float variant.
void matmul_i4_select(float* y, const float* x, const uint8_t* w, const float* scales, int32_t M,
                      int32_t K, int32_t N);
void matmul_i2_select(float* y, const float* x, const uint8_t* w, const float* scales, int32_t M,
                      int32_t K, int32_t N);
// QETA_SUBQUANT_IDOT set, non-empty and not exactly "0"; looked up on every call.
bool subquant_idot_enabled();

}  // namespace quon
