// Fused operations of the model layers: norms, rotary embeddings and attention. Each equals
// its composed formula (f32 arithmetic, the output rounded as documented) and gives a row the
// same bits whatever the number of rows in the call and the thread count.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tensor/array.h"
#include "tensor/device.h"

namespace tensor::fast {

// Over the last axis in f32: x * rsqrt(mean(x^2) + eps), rounded to the output dtype, then
// multiplied by the weight (and rounded again).
array rms_norm(const array& x, const std::optional<array>& weight, float eps,
               StreamOrDevice s = {});

// Mean and population variance over the last axis; normalised, rounded, then * weight + bias.
// {a + b, rms_norm(a + b, weight, eps)} in one pass over the rows, with the bits of add followed
// by rms_norm (a residual sum and the norm of the next sub-layer); other operand pairs take the
// two ops.
std::pair<array, array> add_rms_norm(const array& a, const array& b,
                                     const std::optional<array>& weight, float eps,
                                     StreamOrDevice s = {});
array layer_norm(const array& x, const std::optional<array>& weight,
                 const std::optional<array>& bias, float eps, StreamOrDevice s = {});

// Rotary embedding of the first `dims` features; positions along axis -2 are
// (offset + t) * scale. The inverse frequencies are base^(-2i/dims), or 1/freqs[i] when
// freqs is given (then base must be absent). traditional rotates pairs (2i, 2i+1), otherwise
// (i, i + dims/2).
array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale,
           int offset, const std::optional<array>& freqs = std::nullopt, StreamOrDevice s = {});
// offset: an int32 array of one element or one per batch entry (axis 0).
array rope(const array& x, int dims, bool traditional, std::optional<float> base, float scale,
           const array& offset, const std::optional<array>& freqs = std::nullopt,
           StreamOrDevice s = {});

// q [B, Hq, Lq, D], k [B, Hkv, Lk, D], v [B, Hkv, Lk, Dv]; query head h reads kv head
// h / (Hq / Hkv). mask_mode "" (none, or the array mask when given), "causal" (query i sees
// keys j <= i + Lk - Lq), "array" (boolean or additive mask broadcast to [B, Hq, Lq, Lk]) or
// "additive" (a floating mask added to the scaled scores before the softmax).
// A query that sees no key at all gets zeros.
array scaled_dot_product_attention(const array& q, const array& k, const array& v, float scale,
                                   const std::string& mask_mode = "",
                                   const std::optional<array>& mask = std::nullopt,
                                   StreamOrDevice s = {});

// Custom GPU kernels do not exist on this CPU-only build: calling this throws.
using MetalKernelFunction = std::function<std::vector<array>(const std::vector<array>&)>;
MetalKernelFunction metal_kernel(const std::string& name,
                                 const std::vector<std::string>& input_names,
                                 const std::vector<std::string>& output_names,
                                 const std::string& source, const std::string& header = "",
                                 bool ensure_row_contiguous = true, bool atomic_outputs = false);

}  // namespace tensor::fast
