// The sampling settings every model request carries.
#pragma once

#include <cstdint>
#include <optional>

namespace vesk::sampling {

struct SamplingConfig {
  float temperature = 0.7f;
  std::optional<float> top_p;
  std::optional<std::uint32_t> top_k;
  std::optional<float> presence_penalty;
  std::optional<float> repetition_penalty;

  bool operator==(const SamplingConfig&) const = default;

  // Every key may be missing (the table may also be the array of the values in key order).
  template <class F>
  static void describe(F& f) {
    f.name("SamplingConfig");
    f.field("temperature", &SamplingConfig::temperature).or_default();
    f.field("top_p", &SamplingConfig::top_p).or_default();
    f.field("top_k", &SamplingConfig::top_k).or_default();
    f.field("presence_penalty", &SamplingConfig::presence_penalty).or_default();
    f.field("repetition_penalty", &SamplingConfig::repetition_penalty).or_default();
  }
};

}  // namespace vesk::sampling
