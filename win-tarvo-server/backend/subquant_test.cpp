// Codecs, int8 rows, integer dot products and packed-row products, against byte examples and an
// independent numpy transcription.
#include "win-tarvo-server/backend/subquant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "testkit/temp_home.h"

namespace quon {
namespace {

// Checks the row codecs, integer dot products and matrix products in two ways: short rows whose
// scales and bytes can be worked out by hand, and random inputs compared with scalar loops or with
// files written by a Python script. The tests share nothing but the process environment, which the
// selector test changes and clears again. In the last test the packed weights and quantised
// activations feed the dot and matrix products, so a codec error shows first in the byte
// comparisons that come before them.
TEST(Subquant, Int4PacksTheThreeValueRowIntoTwoBytes) {
  const float row[3] = {0.7f, -0.3f, 0.1f};
  // Both bytes start non-zero, so a packer that merely ORs codes into its destination would fail.
  uint8_t packed[2] = {0xAA, 0xAA};
  float scale = 0;
  pack_int4(row, packed, &scale, 1, 3, 4);
  EXPECT_FLOAT_EQ(scale, 0.1f);
  // Codes 7, -3 and 1 are stored with 8 added, as 15, 5 and 9. Element 0 takes the low nibble,
  // hence 0x5F and not 0xF5.
  EXPECT_EQ(packed[0], 0x5F);
  // The high nibble has no element; it holds 8, the code of value 0.
  EXPECT_EQ(packed[1], 0x89);
  float back[3];
  unpack_int4(packed, &scale, back, 1, 3);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], row[i], 1e-6f) << i;
}

TEST(Subquant, Int2PacksTheThreeValueRowIntoOneByte) {
  const float row[3] = {0.2f, -0.9f, 0.6f};
  uint8_t packed = 0xFF;
  float scale = 0;
  pack_int2(row, &packed, &scale, 1, 3, 2);
  EXPECT_FLOAT_EQ(scale, 0.9f);
  // With scale 0.9 the quotients 0.22, -1 and 0.67 round to 0, -1 and 1, stored as 2, 1 and 3: 2 +
  // (1 << 2) + (3 << 4) = 0x36. Unlike the spare int4 nibble, the spare top pair is 0.
  EXPECT_EQ(packed, 0x36);
  float back[3];
  unpack_int2(&packed, &scale, back, 1, 3);
  // One step is as large as amax, so 0.2 collapses to 0 and 0.6 comes back as 0.9.
  EXPECT_EQ(back[0], 0.0f);
  EXPECT_FLOAT_EQ(back[1], -0.9f);
  EXPECT_FLOAT_EQ(back[2], 0.9f);
}

TEST(Subquant, TiesRoundToEvenAndCodesClamp) {
  // amax 7 gives scale 1 for int4, so the halves are exact ties.
  const float row[8] = {7, 2.5f, -2.5f, 1.5f, 0.5f, -0.5f, -3.5f, 3.5f};
  uint8_t packed[4];
  float scale = 0;
  pack_int4(row, packed, &scale, 1, 8, 4);
  ASSERT_EQ(scale, 1.0f);
  float back[8];
  unpack_int4(packed, &scale, back, 1, 8);
  // Rounding halves away from zero would give 3, -3, 1 and -1 at elements 1, 2, 4 and 5; the other
  // ties come out the same either way.
  const float want[8] = {7, 2, -2, 2, 0, 0, -4, 4};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(back[i], want[i]) << i;
  // Wider codes in the 4- and 2-bit layouts: codes below -8 (int4) or -2 (int2) are stored as 0.
  const float wide[4] = {-15, -8, 7, 3};
  // Width 5 divides amax 15 by 15, so the codes equal the values. With 8 added they are -7, 0, 15
  // and 11, and the first is clamped to 0 instead of wrapping into a wrong nibble.
  pack_int4(wide, packed, &scale, 1, 4, 5);
  EXPECT_EQ(scale, 1.0f);
  EXPECT_EQ(packed[0], 0x00);
  EXPECT_EQ(packed[1], 0xBF);
  const float narrow[4] = {-3, -2, 1, 0};
  // Width 3 divides by 3, again giving scale 1. With 2 added the codes are -1, 0, 3 and 2; after
  // the clamp they pack to (3 << 4) + (2 << 6) = 0xB0.
  pack_int2(narrow, packed, &scale, 1, 4, 3);
  EXPECT_EQ(scale, 1.0f);
  EXPECT_EQ(packed[0], 0xB0);
  // Signed bytes of width 3: [-4, 3].
  const float r[4] = {3, -3, 1.4f, -4.5f};
  int8_t q[4];
  // amax 4.5 over 3 gives 1.5, and the quotients 2, -2, 0.93 and -3 round to the codes below. The
  // scale follows the row's own maximum, so the row stops at -3 although -4 is allowed.
  quant_rows_i8(r, q, &scale, 1, 4, 3);
  EXPECT_EQ(scale, 1.5f);
  EXPECT_EQ(q[0], 2);
  EXPECT_EQ(q[1], -2);
  EXPECT_EQ(q[2], 1);
  EXPECT_EQ(q[3], -3);
}

TEST(Subquant, ZeroRowsAndEmptyRows) {
  const std::vector<float> zeros(9, 0.0f);
  // Nine elements leave a single one in the last byte of either layout: 5 bytes for int4, 3 for
  // int2.
  std::vector<uint8_t> p4(5, 0xFF), p2(3, 0xFF);
  float s4 = 0, s2 = 0;
  pack_int4(zeros.data(), p4.data(), &s4, 1, 9, 4);
  pack_int2(zeros.data(), p2.data(), &s2, 1, 9, 2);
  // amax is 0 here, so the 1e-8 floor becomes the scale and the encoder does not divide by zero.
  EXPECT_EQ(s4, 1e-8f);
  EXPECT_EQ(s2, 1e-8f);
  // The non-zero fill shows that the decoder really writes its zeros; it is renewed before the
  // second decoder.
  std::vector<float> back(9, 5.0f);
  unpack_int4(p4.data(), &s4, back.data(), 1, 9);
  for (float v : back) EXPECT_EQ(v, 0.0f);
  back.assign(9, 5.0f);
  unpack_int2(p2.data(), &s2, back.data(), 1, 9);
  for (float v : back) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(p2[2], 0x02);  // one zero code, the unused pairs 0

  // Zero width: scale 1e-8 and no bytes; decoders write nothing for an empty shape.
  uint8_t untouched = 0xAB;
  float s = 0;
  pack_int4(zeros.data(), &untouched, &s, 1, 0, 4);
  EXPECT_EQ(s, 1e-8f);
  EXPECT_EQ(untouched, 0xAB);
  float out = 5.0f;
  // One call has no rows and the other no columns, so each kind of empty shape is tried.
  unpack_int4(p4.data(), &s4, &out, 0, 9);
  unpack_int2(p2.data(), &s2, &out, 1, 0);
  EXPECT_EQ(out, 5.0f);
  int8_t q = 9;
  EXPECT_EQ(qrow_i8(zeros.data(), &q, 0), 1e-8f);
  EXPECT_EQ(q, 9);
  EXPECT_EQ(dot_i8i8(&q, &q, 0), 0);
  EXPECT_EQ(dot_i4i8(p4.data(), &q, 0), 0);
  EXPECT_EQ(dot_i2i8(p2.data(), &q, 0), 0);
}

// Nothing is registered here: the test relies on the static registration objects having run before
// main. The full name list is compared, so a codec added later must be added here too.
TEST(Subquant, RegistryHoldsTheTwoCodecs) {
  const SubquantRegistry& r = SubquantRegistry::instance();
  EXPECT_EQ(r.names(), (std::vector<std::string>{"int2", "int4"}));
  EXPECT_EQ(r.get("int8"), nullptr);
  EXPECT_FALSE(r.has("int8"));
  struct Case {
    const char* name;
    int32_t bits, bytes_of_9;
  };
  for (const Case c : {Case{"int4", 4, 5}, Case{"int2", 2, 3}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(r.has(c.name));
    const SubquantCodec* codec = r.get(c.name);
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->name, c.name);
    EXPECT_EQ(codec->bits, c.bits);
    EXPECT_EQ(codec->row_bytes(9), c.bytes_of_9);
    // The registered callables are the codecs with their own widths.
    const float row[3] = {0.7f, -0.3f, 0.1f};
    // Two bytes hold three int4 elements. The int2 row fills only one, and the zero initialisers
    // keep the comparison of the second byte meaningful.
    uint8_t a[2] = {}, b[2] = {};
    float sa = 0, sb = 0;
    // The registered callable takes no width, so equal output shows that it passes the width the
    // codec advertises in bits.
    codec->quantize(row, a, &sa, 1, 3);
    if (c.bits == 4) {
      pack_int4(row, b, &sb, 1, 3, 4);
    } else {
      pack_int2(row, b, &sb, 1, 3, 2);
    }
    EXPECT_EQ(sa, sb);
    EXPECT_EQ(a[0], b[0]);
    EXPECT_EQ(a[1], b[1]);
    float da[3], db[3];
    codec->dequantize(a, &sa, da, 1, 3);
    if (c.bits == 4) {
      unpack_int4(b, &sb, db, 1, 3);
    } else {
      unpack_int2(b, &sb, db, 1, 3);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(da[i], db[i]);
  }
}

// Each length from 0 to 200 is tried, so whatever block size a vector loop uses, its tails of
// every size are covered as well as the empty row.
TEST(Subquant, VectorDotsEqualTheirScalarLoopsForEveryLength) {
  std::mt19937 rng(11);
  // Drawn as int and cast, because the standard does not allow the distribution a char-sized type.
  std::uniform_int_distribution<int> byte(-128, 127);
  // 203 is the longest length, 200, plus the larger offset, 3.
  std::vector<int8_t> a(203), b(203);
  std::vector<uint8_t> packed(203);
  for (auto& v : a) v = static_cast<int8_t>(byte(rng));
  for (auto& v : b) v = static_cast<int8_t>(byte(rng));
  for (auto& v : packed) v = static_cast<uint8_t>(byte(rng));
  a[0] = b[0] = -128;  // the largest product
  // A zero byte decodes to -8 in int4 and -2 in int2, so element 0 contributes 1024 and 256
  // against -128. These extremes are seen only at offset 0.
  packed[0] = 0;       // codes at their most negative against -128
  // Offset 3 moves the start off the beginning of the buffers, so a kernel that needs aligned
  // loads would be caught.
  for (int offset : {0, 3}) {
    const int8_t* pa = a.data() + offset;
    const int8_t* pb = b.data() + offset;
    const uint8_t* pp = packed.data() + offset;
    for (int n = 0; n <= 200; ++n) {
      int32_t w8 = 0, w4 = 0, w2 = 0;
      for (int i = 0; i < n; ++i) {
        w8 += int32_t{pa[i]} * int32_t{pb[i]};
        w4 += ((pp[i / 2] >> (4 * (i % 2)) & 15) - 8) * int32_t{pb[i]};
        w2 += ((pp[i / 4] >> (2 * (i % 4)) & 3) - 2) * int32_t{pb[i]};
      }
      ASSERT_EQ(dot_i8i8(pa, pb, n), w8) << n << " @" << offset;
      ASSERT_EQ(dot_i4i8(pp, pb, n), w4) << n << " @" << offset;
      ASSERT_EQ(dot_i2i8(pp, pb, n), w2) << n << " @" << offset;
    }
  }
}

TEST(Subquant, SelectorsFollowTheSwitchOnEveryCall) {
  // K = 37 is no multiple of 2 or 4, so rows take 19 and 10 bytes and end in a partly used byte.
  const int M = 2, K = 37, N = 3;
  std::mt19937 rng(5);
  std::normal_distribution<float> g;
  std::vector<float> x(M * K), w(N * K);
  for (auto& v : x) v = g(rng);
  for (auto& v : w) v = g(rng);
  std::vector<uint8_t> p4(N * row_bytes_i4(K)), p2(N * row_bytes_i2(K));
  std::vector<float> s4(N), s2(N);
  pack_int4(w.data(), p4.data(), s4.data(), N, K, 4);
  pack_int2(w.data(), p2.data(), s2.data(), N, K, 2);
  std::vector<float> f4(M * N), i4(M * N), f2(M * N), i2(M * N), got(M * N);
  matmul_i4(f4.data(), x.data(), p4.data(), s4.data(), M, K, N);
  matmul_i4_idot(i4.data(), x.data(), p4.data(), s4.data(), M, K, N);
  matmul_i2(f2.data(), x.data(), p2.data(), s2.data(), M, K, N);
  matmul_i2_idot(i2.data(), x.data(), p2.data(), s2.data(), M, K, N);
  // If both variants gave equal results, the comparisons below could not tell which one the
  // selector ran.
  ASSERT_NE(f4, i4);
  ASSERT_NE(f2, i2);
  struct Case {
    const char* value;  // null: unset
    bool idot;
  };
  // The closing "0" comes after values that enable the switch, so a value cached on an earlier
  // call would fail. "00" and "no" count as set because only the exact text "0" disables it.
  for (const Case c : {Case{nullptr, false}, Case{"", false}, Case{"0", false}, Case{"1", true},
                       Case{"00", true}, Case{"no", true}, Case{"0", false}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      setenv("QETA_SUBQUANT_IDOT", c.value, 1);
    } else {
      unsetenv("QETA_SUBQUANT_IDOT");
    }
    EXPECT_EQ(subquant_idot_enabled(), c.idot);
    matmul_i4_select(got.data(), x.data(), p4.data(), s4.data(), M, K, N);
    // Exact equality is right here: the selector must run the same variant on the same input.
    EXPECT_EQ(got, c.idot ? i4 : f4);
    matmul_i2_select(got.data(), x.data(), p2.data(), s2.data(), M, K, N);
    EXPECT_EQ(got, c.idot ? i2 : f2);
  }
  unsetenv("QETA_SUBQUANT_IDOT");
}

// The one-element buffers suffice only because a width of -1 must throw before any element is
// read.
TEST(Subquant, NegativeWidthInTheIdotProductsIsALengthError) {
  float y = 0, x = 0, s = 1;
  uint8_t w = 0;
  EXPECT_THROW(matmul_i4_idot(&y, &x, &w, &s, 1, -1, 1), std::length_error);
  EXPECT_THROW(matmul_i2_idot(&y, &x, &w, &s, 1, -1, 1), std::length_error);
}

// Reads exactly n values of T in host byte order. A short file fails the stream check and a longer
// one the peek, which has to come second because it sets the end-of-file state. Failures are
// non-fatal, as a function returning a value cannot use ASSERT, so the caller gets a vector of
// full size with zeros where nothing was read.
template <typename T>
std::vector<T> load(const std::filesystem::path& p, size_t n) {
  std::vector<T> v(n);
  std::ifstream in(p, std::ios::binary);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(n * sizeof(T)));
  EXPECT_TRUE(in.good()) << p;
  EXPECT_EQ(in.peek(), std::char_traits<char>::eof()) << p;
  return v;
}

TEST(Subquant, AgreesWithAnIndependentNumpyTranscription) {
  testkit::TempDir dir;
  const int M = 5, N = 17;
  // 203 leaves the last byte partly used in both layouts (102 and 51 bytes), 256 fills all bytes,
  // and 1 is the shortest non-empty row.
  for (int K : {203, 256, 1}) {
    SCOPED_TRACE("K=" + std::to_string(K));
    const std::string cmd =
        "/usr/bin/python3 " +
        (testkit::source_dir() / "win-tarvo-server/backend/testdata/subquant_reference.py")
            .string() +
        " " + dir.path().string() + " 3 " + std::to_string(M) + " " + std::to_string(K) + " " +
        std::to_string(N);
    // Fatal, because without the script's files every load below would fail too.
    ASSERT_EQ(0, std::system(cmd.c_str())) << cmd;
    const auto f = [&](const char* name) { return dir.path() / name; };
    const auto x = load<float>(f("x.f32"), M * K);
    const auto w = load<float>(f("w.f32"), N * K);
    const size_t b4 = static_cast<size_t>(row_bytes_i4(K)),
                 b2 = static_cast<size_t>(row_bytes_i2(K));

    std::vector<uint8_t> p4(N * b4), p2(N * b2);
    std::vector<float> s4(N), s2(N), deq(N * K);
    pack_int4(w.data(), p4.data(), s4.data(), N, K, 4);
    pack_int2(w.data(), p2.data(), s2.data(), N, K, 2);
    EXPECT_EQ(p4, load<uint8_t>(f("i4.u8"), N * b4));
    EXPECT_EQ(s4, load<float>(f("i4.scales.f32"), N));
    EXPECT_EQ(p2, load<uint8_t>(f("i2.u8"), N * b2));
    EXPECT_EQ(s2, load<float>(f("i2.scales.f32"), N));
    unpack_int4(p4.data(), s4.data(), deq.data(), N, K);
    EXPECT_EQ(deq, load<float>(f("i4.deq.f32"), N * K));
    unpack_int2(p2.data(), s2.data(), deq.data(), N, K);
    EXPECT_EQ(deq, load<float>(f("i2.deq.f32"), N * K));

    std::vector<int8_t> q8(M * K), r6(N * K);
    std::vector<float> s8(M), s6(N);
    for (int m = 0; m < M; ++m) s8[m] = qrow_i8(x.data() + m * K, q8.data() + m * K, K);
    EXPECT_EQ(q8, load<int8_t>(f("q8.i8"), M * K));
    EXPECT_EQ(s8, load<float>(f("q8.scales.f32"), M));
    // Width 6 divides by 31 and clamps to [-32, 31]; these rows serve as the weight side of the
    // int8 dot products below.
    quant_rows_i8(w.data(), r6.data(), s6.data(), N, K, 6);
    EXPECT_EQ(r6, load<int8_t>(f("r6.i8"), N * K));
    EXPECT_EQ(s6, load<float>(f("r6.scales.f32"), N));

    std::vector<int32_t> d88(M * N), d48(M * N), d28(M * N);
    for (int m = 0; m < M; ++m) {
      for (int n = 0; n < N; ++n) {
        d88[m * N + n] = dot_i8i8(q8.data() + m * K, r6.data() + n * K, K);
        // Packed rows are addressed by their byte width b4, activation rows by K elements.
        d48[m * N + n] = dot_i4i8(p4.data() + n * b4, q8.data() + m * K, K);
        d28[m * N + n] = dot_i2i8(p2.data() + n * b2, q8.data() + m * K, K);
      }
    }
    EXPECT_EQ(d88, load<int32_t>(f("d88.i32"), M * N));
    EXPECT_EQ(d48, load<int32_t>(f("d48.i32"), M * N));
    EXPECT_EQ(d28, load<int32_t>(f("d28.i32"), M * N));

    std::vector<float> y(M * N);
    // Compares whatever y holds now, so it must follow its product directly. The tolerance grows
    // with K because rounding errors add up over K float terms: for K = 256 it is 5.12e-4 * (1 +
    // |want|).
    const auto near = [&](const char* name) {
      const auto want = load<float>(f(name), M * N);
      for (int i = 0; i < M * N; ++i)
        EXPECT_NEAR(y[i], want[i], 2e-6f * K * (1 + std::fabs(want[i]))) << name << " " << i;
    };
    matmul_i4(y.data(), x.data(), p4.data(), s4.data(), M, K, N);
    near("y4.f32");
    matmul_i2(y.data(), x.data(), p2.data(), s2.data(), M, K, N);
    near("y2.f32");
    // The idot products are integer sums with two float32 roundings, so exactly reproducible.
    matmul_i4_idot(y.data(), x.data(), p4.data(), s4.data(), M, K, N);
    EXPECT_EQ(y, load<float>(f("y4i.f32"), M * N));
    matmul_i2_idot(y.data(), x.data(), p2.data(), s2.data(), M, K, N);
    EXPECT_EQ(y, load<float>(f("y2i.f32"), M * N));
  }
}

}  // namespace
}  // namespace quon
