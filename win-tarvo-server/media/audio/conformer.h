// The speech encoder: striding convolutional subsampling (8-fold in time) and macaron conformer
// blocks with Transformer-XL style relative-position self-attention. Pure array expressions
// over the shared weights.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "win-tarvo-server/media/audio/parakeet_model.h"

namespace yul::audio::stt::parakeet {

// Sinusoidal table of the relative offsets max_len - 1 down to -(max_len - 1).
struct PosEncodingState {
  mx::array pe = placeholder();  // (1, 2 max_len - 1, d_model), float32
  int32_t max_len = 0;
  int32_t d_model = 0;
  float xscale = 1.0f;  // factor on the encoder input
};

struct MHAWeights {
  mx::array w_q = placeholder();
  mx::array w_k = placeholder();
  mx::array w_v = placeholder();
  mx::array w_o = placeholder();
  mx::array b_q = placeholder();
  mx::array b_k = placeholder();
  mx::array b_v = placeholder();
  mx::array b_o = placeholder();
};

struct ConformerWeights {
  const SubsamplingWeights* subsampling = nullptr;
  const PosEncodingState* pos_enc = nullptr;  // optional
  std::vector<ConformerBlockWeights> layers;
};

struct EncoderOutput {
  mx::array encoded = placeholder();  // (B, T', 1024)
  int32_t frames = 0;
};

// Sines of all frequencies, then cosines; xscale = sqrt(d_model) when `scale_input`, else 1.
PosEncodingState make_pos_encoding(int32_t d_model, int32_t max_len, bool scale_input);
// (x * xscale, the rows of offsets T - 1 down to -(T - 1)) for x of shape (B, T, d_model).
std::pair<mx::array, mx::array> apply_pos_encoding(const mx::array& x, const PosEncodingState& st);
mx::array rel_shift(const mx::array& x);
mx::array rel_pos_attention(const mx::array& q_in, const mx::array& k_in, const mx::array& v_in,
                            const mx::array& pos, const RelAttnWeights& w);
// The attention of the query rows first .. first + rows - 1 of a sequence over all of its keys,
// output projection included: `q` holds those rows' projected queries (B, rows, D), `k` and `v`
// the projected keys and values of the whole sequence (B, T, D) and `p` the projected position
// rows of all its offsets (1, 2T - 1, D). A row's result does not depend on the rows asked with it.
mx::array rel_pos_attention_rows(const mx::array& q, const mx::array& k, const mx::array& v,
                                 const mx::array& p, int32_t first, const RelAttnWeights& w);
mx::array multi_head_attention(const mx::array& q_in, const mx::array& k_in, const mx::array& v_in,
                               const MHAWeights& mw, int32_t heads, float scale);

mx::array layer_norm(const mx::array& x, const mx::array& w, const mx::array& b);
mx::array feedforward(const mx::array& x, const FFWeights& ff);
mx::array glu(const mx::array& x);
mx::array conv_module(const mx::array& x, const ConvWeights& cw);
// The convolution module in two halves: conv_gate (pointwise expansion and gate) row by row, and
// conv_finish over gated rows given with kernel_size / 2 neighbours on each side (zeros past the
// sequence's ends), which returns the rows between those neighbours.
mx::array conv_gate(const mx::array& x, const ConvWeights& cw);
mx::array conv_finish(const mx::array& gated, const ConvWeights& cw);
mx::array conv2d_fwd(const mx::array& x, const mx::array& w, const mx::array& b, int32_t stride,
                     int32_t padding, int32_t groups);
mx::array dw_striding_subsample(const mx::array& features, const SubsamplingWeights& sw);
mx::array conformer_block(const mx::array& x, const ConformerBlockWeights& w, const mx::array& pos);
// conformer_block's output, evaluated in bounded pieces that `run` is handed one after another
// (it runs each and returns): every stage of the block over runs of at most `rows` frames, the
// attention of a run over all of the keys and its convolution over its neighbours. Products,
// attention and norms give a row the same bits whatever rows come with it, so this equals
// conformer_block bit for bit while no piece holds the framework for the whole block.
mx::array conformer_block_in_pieces(const mx::array& x, const ConformerBlockWeights& w,
                                    const mx::array& pos, int32_t rows,
                                    const std::function<void(const std::function<void()>&)>& run);
EncoderOutput conformer_forward(const mx::array& features, const ConformerWeights& weights);

}  // namespace yul::audio::stt::parakeet
