// Affine quantisation along the last axis (groups of 32/64/128, 1-8 bits, packed little-endian
// bit streams in uint32 words) and the products that read quantised weights directly.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tensor/array.h"
#include "tensor/device.h"

namespace tensor {

// Returns {packed weights [..., K*bits/32] uint32, scales [..., K/G], biases [..., K/G]}, the
// scales and biases in w's dtype.
std::vector<array> quantize(const array& w, int group_size = 64, int bits = 4,
                            const std::string& mode = "affine", StreamOrDevice s = {});

// scale*q + bias per element, computed in f32 and rounded to `dtype` (default: the scales'
// dtype). Absent biases count as zeros.
array dequantize(const array& w, const array& scales, const std::optional<array>& biases,
                 int group_size = 64, int bits = 4, const std::string& mode = "affine",
                 std::optional<Dtype> dtype = std::nullopt, StreamOrDevice s = {});

// With transpose, rows of w are output features: y = x . W^T. Batch dims broadcast.
array quantized_matmul(const array& x, const array& w, const array& scales,
                       const std::optional<array>& biases, bool transpose = true,
                       int group_size = 64, int bits = 4, const std::string& mode = "affine",
                       StreamOrDevice s = {});

// One quantised weight matrix: packed rows, their scales and (optional) biases.
struct QuantizedWeights {
  array w;
  array scales;
  std::optional<array> biases;
};

// x . W_i^T for several transposed weight matrices of one format (the same input width, group
// size and bits), one output each, with the bits quantized_matmul gives each. For a 2-D x of a
// few rows (a decode step's projections) they are one node whose products share one pass
// over the threads; otherwise they are separate products.
std::vector<array> quantized_matmul_group(const array& x, const std::vector<QuantizedWeights>& ws,
                                          int group_size = 64, int bits = 4,
                                          const std::string& mode = "affine",
                                          StreamOrDevice s = {});

// out[i] = x_batch[lhs[i]] . W_batch[rhs[i]]^T; absent indices are arange over each batch.
array gather_qmm(const array& x, const array& w, const array& scales,
                 const std::optional<array>& biases,
                 const std::optional<array>& lhs_indices = std::nullopt,
                 const std::optional<array>& rhs_indices = std::nullopt, bool transpose = true,
                 int group_size = 64, int bits = 4, const std::string& mode = "affine",
                 bool sorted_indices = false, StreamOrDevice s = {});

// gather_qmm (transposed) of one x and one pair of indices with several weight stacks of one
// format, one output each, with the bits gather_qmm gives each. When every product's runs are
// decode-sized (a decode step's expert gate and up projections) they share one parallel section.
std::vector<array> gather_qmm_group(const array& x, const std::vector<QuantizedWeights>& ws,
                                    const std::optional<array>& lhs_indices = std::nullopt,
                                    const std::optional<array>& rhs_indices = std::nullopt,
                                    int group_size = 64, int bits = 4,
                                    const std::string& mode = "affine", StreamOrDevice s = {});

// Quantises activations to int8 per group inside the quantised products of every width
// (faster decode, approximate); off by default. Returns the previous setting.
bool set_qmm_int8_activations(bool on);

namespace detail {
// The take-before-dequantise rewrite: when `a` is an unevaluated dequantize node and axis is 0
// (of a 2-D weight), returns dequantize of the selected packed rows, scales and biases; else
// nullopt. take calls this first.
std::optional<array> take_dequantized(const array& a, const array& indices, int axis,
                                      StreamOrDevice s = {});
}  // namespace detail

}  // namespace tensor
