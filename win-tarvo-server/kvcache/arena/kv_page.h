// One block of one layer's attention state, and the byte layout it leaves memory in: a 32-byte
// header (element type code, K's four dimensions, B) followed by K's and V's B bytes each.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tensor/tensor.h"

namespace quon {

struct KVPage {
  ::tensor::array K;
  ::tensor::array V;
};

inline constexpr uint64_t kKVPageHeader = 32;

// Empty when the page is not four-dimensional or K and V differ in type or byte size.
std::vector<uint8_t> pack_kv_page(const KVPage& page);
// None for bytes that are not a valid page, including dimensions that do not make B.
std::optional<KVPage> unpack_kv_page(const std::vector<uint8_t>& bytes);
std::optional<::tensor::Dtype> dtype_from_val(uint32_t code);

}  // namespace quon
