// Small safetensors fixtures for the tests of the weight-group code: raw files with a given
// header text, and real files written by the array framework.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testkit/temp_home.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/arch_compat.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon::sttest {

// The built-in Llama/Mistral layout ("model.layers.", "model.embed_tokens", "model.norm",
// "lm_head"), as the architecture check gives it when no architecture pack applies.
inline LayerLayout generic_layout(bool tied = false) {
  return resolve_arch_compat("LlamaForCausalLM", tied, "/nonexistent-arch-packs");
}

// 8-byte little-endian header length, the header text as given, then `payload` bytes.
inline void write_raw_st(const std::filesystem::path& path, const std::string& header,
                         const std::string& payload = "") {
  std::string bytes(8, '\0');
  uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  testkit::write_file(path, bytes + header + payload);
}

// A float32 tensor of `n` values start, start + 1, ...
inline mx::array ramp(float start, int32_t n) {
  std::vector<float> v(n);
  for (int32_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return mx::array(v, {n});
}

inline std::vector<float> values(const mx::array& a) {
  mx::array f = mx::astype(a, mx::float32);
  f.eval();
  const float* p = f.data<float>();
  return std::vector<float>(p, p + f.size());
}

// Writes one float32 ramp tensor per name (each of `n` values, the i-th starting at 10 * i).
inline void write_st(const std::filesystem::path& path, const std::vector<std::string>& names,
                     int32_t n = 2) {
  WeightMap m;
  for (size_t i = 0; i < names.size(); ++i) m.emplace(names[i], ramp(10.0f * i, n));
  std::filesystem::create_directories(path.parent_path());
  mx::save_safetensors(path.string(), m);
}

inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

}  // namespace quon::sttest
