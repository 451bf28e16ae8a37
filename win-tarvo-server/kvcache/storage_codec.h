// Lossy storage of attention pages on their way to the host and disk tiers: a registry of codecs
// looked up by name (ignoring ASCII case) or by the id an envelope carries, the envelope itself,
// and the one codec that ships, "fp8" (E4M3 codes with one scale per 64 elements).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace quon {

using KVBytes = std::vector<uint8_t>;

struct KVStorageCodec {
  const char* name = nullptr;
  uint32_t id = 0;
  // An empty result means the codec refuses the page.
  std::function<KVBytes(const KVBytes&)> encode;
  std::function<std::optional<KVBytes>(const uint8_t*, uint64_t, uint64_t)> decode;
};

inline constexpr char kEnvelopeSignature[8] = {'Q', 'E', 'T', 'A', 'S', 'Q', '1', '\0'};
inline constexpr uint64_t kEnvelopeHeader = 24;

// Registration order is lookup order: the first match wins.
std::vector<KVStorageCodec>& codecs();
void register_kv_storage_codec(const KVStorageCodec& codec);
std::optional<KVStorageCodec> find_kv_storage_codec(const char* name);
std::optional<KVStorageCodec> find_kv_storage_codec(uint32_t id);

// QETA_KV_STORAGE_QUANT (read on every call) chooses the codec; the input comes back unchanged
// when none is chosen, the codec refuses, or the result would not be smaller.
KVBytes kv_storage_encode(KVBytes bytes);
// Anything written under any setting reads back; a bad envelope gives none.
std::optional<KVBytes> kv_storage_decode(const KVBytes& bytes);

KVBytes fp8_codec_encode(const KVBytes& page);
std::optional<KVBytes> fp8_codec_decode(const uint8_t* data, uint64_t length,
                                        uint64_t decoded_length);
// The 256 code values, built once.
const float* e4m3_table();

// Half-precision conversions the codec writes and reads with.
uint16_t float_to_half_bits(float f);
float half_bits_to_float(uint16_t h);
uint16_t float_to_bf16_bits(float f);
inline float bf16_bits_to_float(uint16_t b) {
  uint32_t u = static_cast<uint32_t>(b) << 16;
  float f;
  __builtin_memcpy(&f, &u, 4);
  return f;
}

}  // namespace quon
