// Time segmentation of the gated delta rule: a long run is cut into segments of at most
// gdn_segment_len() steps, the state handed from one segment to the next.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "tensor/tensor.h"

namespace quon {

// (q, k, v, g, beta, state, steps) -> (y, new state); time is dimension 1 of the first five.
using GdnStepFn = std::function<std::pair<::tensor::array, ::tensor::array>(
    const ::tensor::array&, const ::tensor::array&, const ::tensor::array&, const ::tensor::array&,
    const ::tensor::array&, const ::tensor::array&, int)>;

// QETA_GDN_SEGMENT (strtol rules; 4096 without a digit), else the "segment" key of the file
// named by QETA_GDN_SEGMENT_FILE, else 4096; fixed at the first call. 0 or less: no segments.
int32_t gdn_segment_len();
// The "segment" value of a small TOML file, or fallback.
int32_t gdn_segment_len_from_toml(const std::string& path, int32_t fallback);

// One step call when segment < 1 or T <= segment; otherwise ceil(T / segment) calls in order,
// their y joined along dimension 1.
std::pair<::tensor::array, ::tensor::array> gated_delta_segmented(
    const GdnStepFn& step, const ::tensor::array& q, const ::tensor::array& k,
    const ::tensor::array& v, const ::tensor::array& g, const ::tensor::array& beta,
    const ::tensor::array& state, int32_t segment);

namespace detail {
// The rule of gdn_segment_len over given values of the two variables (nullptr: unset).
int32_t gdn_segment_len_from(const char* segment, const char* file);
}  // namespace detail

// x with time (dimension 1) limited to [t0, t1).
::tensor::array gdn_slice_time(const ::tensor::array& x, int32_t t0, int32_t t1);

}  // namespace quon
