/*
 * Packs attention pages into a smaller lossy form and restores them. kv_storage_encode picks a
 * codec by environment variable and puts its output behind an envelope; kv_storage_decode finds
 * the codec by the id in that envelope, so reading does not depend on the current setting, and
 * bytes without the signature pass through unchanged. The fp8 codec keeps a page's first 32 bytes,
 * then stores one scale per group of up to 64 elements and one byte per element. It joins the
 * shared codec list during static initialisation.
 */
#include "win-tarvo-server/kvcache/storage_codec.h"

#include <immintrin.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace quon {
namespace {

uint32_t rd32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint64_t rd64(const uint8_t* p) { return uint64_t(rd32(p)) | uint64_t(rd32(p + 4)) << 32; }
void wr32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void wr64(uint8_t* p, uint64_t v) {
  wr32(p, uint32_t(v));
  wr32(p + 4, uint32_t(v >> 32));
}

bool ascii_iequal(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char x = (*a >= 'A' && *a <= 'Z') ? char(*a + 32) : *a;
    char y = (*b >= 'A' && *b <= 'Z') ? char(*b + 32) : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

// Element size of the page types the codec takes (float16, float32, bfloat16), else 0.
uint32_t codec_elem_size(uint32_t code) {
  if (code == 9 || code == 12) return 2;
  if (code == 10) return 4;
  return 0;
}

float read_elem(const uint8_t* p, uint32_t code) {
  if (code == 10) {
    float f;
    std::memcpy(&f, p, 4);
    return f;
  }
  uint16_t h = uint16_t(p[0] | p[1] << 8);
  return code == 9 ? half_bits_to_float(h) : bf16_bits_to_float(h);
}

uint8_t encode_e4m3(float y, const float* table) {
  uint8_t sign = std::signbit(y) ? 0x80 : 0x00;
  y = std::fabs(y);
  // NaN is stored as a signed zero, so it does not survive a round trip.
  if (std::isnan(y)) return sign;
  // 448 is the largest value in the table, at code 0x7E; anything above it, infinity included, is
  // clamped there.
  if (y >= 448.0f) return sign | 0x7E;
  int lo = 0, hi = 126;  // smallest code whose value is >= y
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (table[mid] >= y) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  int c = lo;
  // Steps down when the lower neighbour is at least as near, so ties go to the smaller magnitude:
  // 17, midway between 16 and 18, becomes 16.
  if (c > 0 && table[c] - y >= y - table[c - 1]) --c;
  return sign | uint8_t(c);
}

}  // namespace

// The target attribute enables F16C for this function alone; the processor running it must support
// those instructions.
__attribute__((target("f16c"))) uint16_t float_to_half_bits(float f) {
  return static_cast<uint16_t>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT));
}

__attribute__((target("f16c"))) float half_bits_to_float(uint16_t h) { return _cvtsh_ss(h); }

uint16_t float_to_bf16_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  // Setting the top mantissa bit keeps a NaN whose payload sits only in the dropped low half from
  // turning into infinity.
  if (std::isnan(f)) return uint16_t((u >> 16) | 0x40);
  // Rounds to nearest, ties to even: a low half of 0x8000 carries into the upper half only when
  // that half is odd.
  u += 0x7FFF + ((u >> 16) & 1);
  return uint16_t(u >> 16);
}

const float* e4m3_table() {
  static float table[256];
  static std::once_flag once;
  std::call_once(once, [] {
    for (int c = 0; c < 256; ++c) {
      int e = (c >> 3) & 15, m = c & 7;
      // Exponent 0 holds the subnormals, m * 2^-9; the others have a bias of 7. Code 0x7E has e =
      // 15 and m = 6, giving 1.75 * 2^8 = 448.
      float v = e == 0 ? std::ldexp(float(m), -9) : std::ldexp(1.0f + float(m) / 8.0f, e - 7);
      if ((c & 0x7F) == 0x7F) v = 0.0f;
      table[c] = (c & 0x80) ? -v : v;
    }
  });
  return table;
}

std::vector<KVStorageCodec>& codecs() {
  static std::vector<KVStorageCodec> list;
  return list;
}

void register_kv_storage_codec(const KVStorageCodec& codec) { codecs().push_back(codec); }

std::optional<KVStorageCodec> find_kv_storage_codec(const char* name) {
  if (name == nullptr) return std::nullopt;
  for (const auto& c : codecs())
    if (c.name != nullptr && ascii_iequal(c.name, name)) return c;
  return std::nullopt;
}

std::optional<KVStorageCodec> find_kv_storage_codec(uint32_t id) {
  for (const auto& c : codecs())
    if (c.id == id) return c;
  return std::nullopt;
}

KVBytes kv_storage_encode(KVBytes bytes) {
  const char* v = std::getenv("QETA_KV_STORAGE_QUANT");
  if (v == nullptr || *v == '\0' || ascii_iequal(v, "none") || ascii_iequal(v, "off")) return bytes;
  auto codec = find_kv_storage_codec(v);
  if (!codec || !codec->encode) return bytes;
  KVBytes e = codec->encode(bytes);
  // The envelope's own 24 bytes count against the saving.
  if (e.empty() || e.size() + kEnvelopeHeader >= bytes.size()) return bytes;
  KVBytes out(kEnvelopeHeader + e.size());
  std::memcpy(out.data(), kEnvelopeSignature, 8);
  // After the signature come the codec id at byte 8, a zero word at 12 and the original size at
  // 16, all little-endian.
  wr32(out.data() + 8, codec->id);
  wr32(out.data() + 12, 0);
  wr64(out.data() + 16, bytes.size());
  std::memcpy(out.data() + kEnvelopeHeader, e.data(), e.size());
  return out;
}

std::optional<KVBytes> kv_storage_decode(const KVBytes& bytes) {
  if (bytes.size() < kEnvelopeHeader || std::memcmp(bytes.data(), kEnvelopeSignature, 8) != 0)
    return bytes;
  auto codec = find_kv_storage_codec(rd32(bytes.data() + 8));
  if (!codec || !codec->decode) return std::nullopt;
  uint64_t want = rd64(bytes.data() + 16);
  auto out = codec->decode(bytes.data() + kEnvelopeHeader, bytes.size() - kEnvelopeHeader, want);
  // A codec that returns another size than the envelope recorded counts as a failed decode.
  if (!out || out->size() != want) return std::nullopt;
  return out;
}

KVBytes fp8_codec_encode(const KVBytes& page) {
  if (page.size() < 32) return {};
  const uint32_t code = rd32(page.data());
  const uint32_t es = codec_elem_size(code);
  if (es == 0) return {};
  const uint64_t b = rd64(page.data() + 24);
  // The body must be exactly two parts of b bytes. Bounding b first keeps 2 * b from wrapping
  // around.
  if (b > (page.size() - 32) / 2 || page.size() != 2 * b + 32) return {};
  if (es == 4 && page.size() % 4 != 0) return {};
  const uint64_t n = (page.size() - 32) / es;
  const uint64_t g = (n + 63) / 64;
  if (g > UINT32_MAX) return {};
  const float* table = e4m3_table();
  // Layout: the 32 header bytes, group size, group count, g scales, then n codes. For 130 float16
  // elements g is 3, and 292 bytes become 40 + 12 + 130 = 182.
  KVBytes out(40 + 4 * g + n);
  std::memcpy(out.data(), page.data(), 32);
  wr32(out.data() + 32, 64);
  wr32(out.data() + 36, uint32_t(g));
  const uint8_t* body = page.data() + 32;
  uint8_t* codes = out.data() + 40 + 4 * g;
  float vals[64];
  for (uint64_t gi = 0; gi < g; ++gi) {
    const uint64_t first = gi * 64;
    const uint64_t count = std::min<uint64_t>(64, n - first);
    float amax = 0.0f;
    for (uint64_t i = 0; i < count; ++i) {
      vals[i] = read_elem(body + (first + i) * es, code);
      // Infinities and NaN stay out of the maximum, since either would spoil the scale for the
      // whole group.
      if (std::isfinite(vals[i])) amax = std::max(amax, std::fabs(vals[i]));
    }
    // Maps the group's largest magnitude onto 448, the top code; a group with no finite non-zero
    // value uses 1 to avoid dividing by zero.
    const float scale = amax > 0.0f ? amax / 448.0f : 1.0f;
    std::memcpy(out.data() + 40 + 4 * gi, &scale, 4);
    for (uint64_t i = 0; i < count; ++i) codes[first + i] = encode_e4m3(vals[i] / scale, table);
  }
  return out;
}

std::optional<KVBytes> fp8_codec_decode(const uint8_t* data, uint64_t length,
                                        uint64_t decoded_length) {
  if (data == nullptr || length < 40) return std::nullopt;
  const uint32_t code = rd32(data);
  const uint32_t es = codec_elem_size(code);
  if (es == 0 || rd32(data + 32) != 64) return std::nullopt;
  if (decoded_length < 32 || (decoded_length - 32) % es != 0) return std::nullopt;
  const uint64_t n = (decoded_length - 32) / es;
  const uint64_t g = (n + 63) / 64;
  // The claimed decoded size must agree with the real input length before the output is allocated
  // or any code is read.
  if (rd32(data + 36) != g || length != n + 4 * g + 40) return std::nullopt;
  const uint64_t b = rd64(data + 24);
  if (b > (decoded_length - 32) / 2 || decoded_length != 2 * b + 32) return std::nullopt;
  const float* table = e4m3_table();
  KVBytes out(decoded_length);
  std::memcpy(out.data(), data, 32);
  const uint8_t* codes = data + 40 + 4 * g;
  uint8_t* body = out.data() + 32;
  for (uint64_t i = 0; i < n; ++i) {
    float scale;
    std::memcpy(&scale, data + 40 + 4 * (i / 64), 4);
    float v = scale * table[codes[i]];
    uint8_t* p = body + i * es;
    if (code == 10) {
      std::memcpy(p, &v, 4);
    } else {
      uint16_t h = code == 9 ? float_to_half_bits(v) : float_to_bf16_bits(v);
      p[0] = uint8_t(h);
      p[1] = uint8_t(h >> 8);
    }
  }
  return out;
}

namespace {

// The initialiser runs for its side effect; codecs() builds its list on first call, so the list
// exists by then.
const bool fp8_registered = [] {
  register_kv_storage_codec({"fp8", 1, fp8_codec_encode, fp8_codec_decode});
  return true;
}();

}  // namespace

}  // namespace quon
