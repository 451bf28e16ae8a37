// Counter-based random numbers: a key (uint32 [2]) and an element's position determine its
// value, so the same seed gives the same draws on any thread count. Without a key, ops take the
// next key from the global one (under a mutex).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "tensor/array.h"
#include "tensor/device.h"

namespace tensor::random {

// Resets the global key.
void seed(uint64_t seed);
array key(uint64_t seed);
// num new keys, [num, 2].
array split(const array& key, int num, StreamOrDevice s = {});
std::pair<array, array> split(const array& key, StreamOrDevice s = {});

// uint32 words.
array bits(const Shape& shape, const std::optional<array>& key = std::nullopt,
           StreamOrDevice s = {});

// [low, high), broadcast with shape.
array uniform(const array& low, const array& high, const Shape& shape, Dtype dtype = float32,
              const std::optional<array>& key = std::nullopt, StreamOrDevice s = {});
template <HostScalar L, HostScalar H>
array uniform(L low, H high, const Shape& shape, Dtype dtype = float32,
              const std::optional<array>& key = std::nullopt, StreamOrDevice s = {}) {
  return uniform(array(low), array(high), shape, dtype, key, s);
}
array uniform(const Shape& shape, Dtype dtype, const std::optional<array>& key = std::nullopt,
              StreamOrDevice s = {});
array uniform(const Shape& shape, const std::optional<array>& key = std::nullopt,
              StreamOrDevice s = {});

array normal(const Shape& shape, Dtype dtype, float loc, float scale,
             const std::optional<array>& key = std::nullopt, StreamOrDevice s = {});
array normal(const Shape& shape, float loc, float scale,
             const std::optional<array>& key = std::nullopt, StreamOrDevice s = {});
array normal(const Shape& shape, Dtype dtype = float32,
             const std::optional<array>& key = std::nullopt, StreamOrDevice s = {});
array normal(const Shape& shape, const std::optional<array>& key, StreamOrDevice s = {});

array gumbel(const Shape& shape, Dtype dtype = float32,
             const std::optional<array>& key = std::nullopt, StreamOrDevice s = {});

// uint32 draws from the distribution softmax(logits) along axis (Gumbel-max). NaN logits are
// never drawn. `num_samples` adds a trailing axis of that many draws per row.
array categorical(const array& logits, int axis = -1,
                  const std::optional<array>& key = std::nullopt, StreamOrDevice s = {});
array categorical(const array& logits, int axis, int num_samples,
                  const std::optional<array>& key = std::nullopt, StreamOrDevice s = {});

}  // namespace tensor::random
