// Host-side pieces of the samplers, shared by the constrained samplers so that their repeated
// draws with rejections work on one host copy of the row instead of a new array per draw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tensor/tensor.h"
#include "win-tarvo-server/tokenizer/tokenizer.h"

namespace quon::sample_detail {

// An evaluated, row-contiguous float32 view of logits; `keep` holds the buffer alive.
struct HostRow {
  ::tensor::array keep;
  const float* data = nullptr;
  size_t size = 0;
  size_t last_dim = 0;
};
HostRow host_row(const ::tensor::array& logits);

// sample_token over host logits of `n` elements whose last dimension is `last_dim`; notes the
// sampling evaluation like the array form does.
int32_t sample_token_host(const float* x, size_t n, size_t last_dim, int top_k, float temperature,
                          float top_p, float min_p);

// The constrained samplers' last resort, once the likely tokens all failed: a draw among every
// token of the row `x` (refused ids at negative infinity) that `fits` accepts, given the id and
// its text. Ids past the renderable vocabulary, and ids without text other than end ids, never
// fit. Returns -1 when none does.
using TokenFits = std::function<bool(int32_t id, const std::string& text)>;
int32_t sample_fitting_token(std::vector<float>& x, const Tokenizer& tokenizer,
                             const TokenFits& fits, int top_k, float temperature, float top_p,
                             float min_p);

// Vector kernels (exposed for the benchmark and tests).
float max_value(const float* x, size_t n);
// out[i] = exp(x[i] - shift) (out may be null); returns the sum.
double exp_shifted(const float* x, size_t n, float shift, float* out);

}  // namespace quon::sample_detail
