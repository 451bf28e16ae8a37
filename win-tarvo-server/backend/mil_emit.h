// Small fixed-shape half-precision programs in MIL, the text form of Core ML programs (program
// version 1.3, function opset ios18), with the dimensions written in. No dimension is checked.
#pragma once

#include <cstdint>
#include <string>

namespace quon::mil {

// out = a + b, all [1, d1, 1, d2].
std::string elementwise_add(std::uint64_t d1, std::uint64_t d2);
// A matrix product as a 1x1 convolution: x [1, d2, 1, d1], w [d3, d2, 1, 1] -> out [1, d3, 1, d1].
std::string matmul_as_conv(std::uint64_t d1, std::uint64_t d2, std::uint64_t d3);
// Attention scores q * k^T: q, k [d1, d2, 1, d3] -> scores [d1, d3, 1, d3].
std::string qk_attention(std::uint64_t d1, std::uint64_t d2, std::uint64_t d3);
// Attention weights times values: scores [d1, d2, 1, d2], v [d1, d3, 1, d2] -> out [d1, d3, 1, d2].
std::string values_matmul(std::uint64_t d1, std::uint64_t d2, std::uint64_t d3);

}  // namespace quon::mil
