/*
 * Builds the speech encoder as array expressions: features are subsampled by strided convolutions,
 * paired with a slice of the relative-position table, and passed through the conformer blocks in
 * order. The functions keep no state and only read the weights given to them. A block exists in
 * two forms, one whole expression and one evaluated in runs of frames. Both rest on the same
 * row-wise helpers for attention, gating and convolution, so a change to the order of steps in one
 * form has to be made in the other to keep their results equal.
 */
#include "win-tarvo-server/media/audio/conformer.h"

#include <algorithm>
#include <cmath>

namespace yul::audio::stt::parakeet {

namespace {

// The weight is stored as (outputs, inputs), hence the transpose; there is no bias term.
mx::array linear_t(const mx::array& x, const mx::array& w) {
  return mx::matmul(x, mx::transpose(w));
}

mx::array silu(const mx::array& x) { return mx::multiply(mx::sigmoid(x), x); }

}  // namespace

// The rows run from the largest positive offset down to the largest negative one: max_len = 3
// gives 2, 1, 0, -1, -2. d_model has to be even for the sine and cosine halves to add up to its
// width.
PosEncodingState make_pos_encoding(int32_t d_model, int32_t max_len, bool scale_input) {
  const int32_t rows = 2 * max_len - 1;
  mx::array positions =
      mx::reshape(mx::astype(mx::arange(max_len - 1, -max_len, -1), mx::float32), {rows, 1});
  // The constant is -ln(10000), so the frequency at even index i is 10000^(-i / d_model); for
  // d_model = 4 these are 1 and 0.01.
  const auto c = static_cast<float>(-9.210340371976184 / static_cast<double>(d_model));
  mx::array freq = mx::exp(
      mx::multiply(mx::array(c), mx::arange(0.0, static_cast<double>(d_model), 2.0, mx::float32)));
  mx::array angles = mx::multiply(positions, freq);
  mx::array table = mx::concatenate({mx::sin(angles), mx::cos(angles)}, -1);
  PosEncodingState st;
  st.pe = mx::expand_dims(table, 0);
  // Evaluated here so that later slices read a finished table instead of carrying its whole
  // expression along.
  mx::eval(st.pe);
  st.max_len = max_len;
  st.d_model = d_model;
  st.xscale = scale_input ? std::sqrt(static_cast<float>(d_model)) : 1.0f;
  return st;
}

std::pair<mx::array, mx::array> apply_pos_encoding(const mx::array& x, const PosEncodingState& st) {
  const int t = x.shape(1);
  // The middle row, max_len - 1, is offset 0. With max_len = 5 and t = 3 the slice takes rows 2 to
  // 6, offsets 2 down to -2. t must not exceed max_len, or the start would fall below 0.
  const int c = st.pe.shape(1) / 2;
  mx::array pos = mx::slice(st.pe, {0, c - t + 1, 0}, {1, c + t, st.d_model});
  pos = mx::astype(pos, x.dtype());
  return {mx::multiply(x, mx::array(st.xscale)), pos};
}

// Moves row i left by t - 1 - i places without a gather: a zero column in front, reinterpreted
// with the last two axes swapped in size, pushes each row one place further than the one before.
// For t = 2, n = 3 the rows [a b c], [d e f] become [b c 0], [d e f].
mx::array rel_shift(const mx::array& x) {
  const int b = x.shape(0), h = x.shape(1), t = x.shape(2), n = x.shape(3);
  mx::array padded = mx::pad(x, std::vector<int>{3}, {1}, {0});
  padded = mx::reshape(padded, {b, h, n + 1, t});
  // Dropping the first row removes t values, which brings the count back to t * n for the final
  // reshape.
  padded = mx::slice(padded, {0, 0, 1, 0}, {b, h, n + 1, t});
  return mx::reshape(padded, {b, h, t, n});
}

mx::array rel_pos_attention(const mx::array& q_in, const mx::array& k_in, const mx::array& v_in,
                            const mx::array& pos, const RelAttnWeights& w) {
  return rel_pos_attention_rows(linear_t(q_in, w.linear_q), linear_t(k_in, w.linear_k),
                                linear_t(v_in, w.linear_v), linear_t(pos, w.linear_pos), 0, w);
}

mx::array rel_pos_attention_rows(const mx::array& q, const mx::array& k, const mx::array& v,
                                 const mx::array& p, int32_t first, const RelAttnWeights& w) {
  const int heads = w.n_heads, d = w.d_k;
  const int b = q.shape(0), t = q.shape(1), tk = k.shape(1);
  // Query row first + i pairs with key j at offset first + i - j: the position rows from offset
  // first + t - 1 down to first - (tk - 1), which the shift lines up row by row.
  const int lo = tk - first - t;
  // Row r of p holds offset tk - 1 - r, so the highest offset needed sits at row tk - first - t.
  // With tk = 5, first = 2, t = 2 that is row 1, and the 6 rows from there cover offsets 3 down to
  // -2.
  const int n = tk + t - 1;
  const mx::array rows =
      lo == 0 && n == p.shape(1) ? p : mx::slice(p, {0, lo, 0}, {p.shape(0), lo + n, p.shape(2)});
  mx::array qh = mx::reshape(q, {b, t, heads, d});
  // The two learned biases split the score: the query with u meets the keys, the one with v meets
  // the positions. They are added while the layout is still (batch, time, heads, d) and must
  // broadcast against it.
  mx::array qu = mx::transpose(mx::add(qh, w.pos_bias_u), {0, 2, 1, 3});
  mx::array qv = mx::transpose(mx::add(qh, w.pos_bias_v), {0, 2, 1, 3});
  mx::array kh = mx::transpose(mx::reshape(k, {b, tk, heads, d}), {0, 2, 1, 3});
  mx::array vh = mx::transpose(mx::reshape(v, {b, tk, heads, d}), {0, 2, 1, 3});
  mx::array ph = mx::transpose(mx::reshape(rows, {1, n, heads, d}), {0, 2, 1, 3});
  mx::array bd = mx::matmul(qv, mx::swapaxes(ph, -1, -2));
  bd = rel_shift(bd);
  // After the shift, column j of row i belongs to offset first + i - j. Only the first tk columns
  // stand for keys; the rest are leftovers of the shift.
  bd = mx::slice(bd, {0, 0, 0, 0}, {b, heads, t, tk});
  // The attention call scales only the query-key product before it adds the mask, so the position
  // scores need the same factor here.
  bd = mx::multiply(bd, mx::array(w.scale));
  mx::array o = mx::fast::scaled_dot_product_attention(qu, kh, vh, w.scale, "additive", bd);
  o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {b, t, heads * d});
  return linear_t(o, w.linear_out);
}

// Plain attention without a position term. Unlike linear_t, these projections carry biases and use
// weights stored as (inputs, outputs). The projected width must be divisible by heads.
mx::array multi_head_attention(const mx::array& q_in, const mx::array& k_in, const mx::array& v_in,
                               const MHAWeights& mw, int32_t heads, float scale) {
  mx::array q = mx::addmm(mw.b_q, q_in, mw.w_q);
  mx::array k = mx::addmm(mw.b_k, k_in, mw.w_k);
  mx::array v = mx::addmm(mw.b_v, v_in, mw.w_v);
  const int d = q.shape(2) / heads;
  auto split_heads = [&](const mx::array& a) {
    return mx::transpose(mx::reshape(a, {a.shape(0), a.shape(1), heads, d}), {0, 2, 1, 3});
  };
  mx::array o =
      mx::fast::scaled_dot_product_attention(split_heads(q), split_heads(k), split_heads(v), scale);
  o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {q.shape(0), q.shape(1), heads * d});
  return mx::addmm(mw.b_o, o, mw.w_o);
}

mx::array layer_norm(const mx::array& x, const mx::array& w, const mx::array& b) {
  mx::array mu = mx::mean(x, -1, true);
  mx::array centred = mx::subtract(x, mu);
  mx::array var = mx::mean(mx::multiply(centred, centred), -1, true);
  // The constant sits under the root, so a row of equal values normalises to zeros and comes out
  // as b instead of dividing by zero.
  mx::array normed = mx::multiply(centred, mx::rsqrt(mx::add(var, mx::array(1e-5f))));
  return mx::add(mx::multiply(normed, w), b);
}

mx::array feedforward(const mx::array& x, const FFWeights& ff) {
  return linear_t(silu(linear_t(x, ff.linear1)), ff.linear2);
}

mx::array glu(const mx::array& x) {
  // The first half of the channels is the signal and the second half its gate, so the count must
  // be even and the output has half as many.
  const int c = x.shape(2);
  const int b = x.shape(0), t = x.shape(1);
  mx::array a = mx::slice(x, {0, 0, 0}, {b, t, c / 2});
  mx::array gate = mx::slice(x, {0, 0, c / 2}, {b, t, c});
  return mx::multiply(a, mx::sigmoid(gate));
}

mx::array conv_gate(const mx::array& x, const ConvWeights& cw) {
  return glu(mx::conv1d(x, cw.pointwise_conv1, 1, 0, 1, 1));
}

mx::array conv_finish(const mx::array& gated, const ConvWeights& cw) {
  // One group per channel makes this depthwise. Without padding a kernel of 9 turns 108 rows into
  // 100, so the caller supplies the neighbours.
  mx::array h = mx::conv1d(gated, cw.depthwise_conv, 1, 0, 1, gated.shape(2));
  // Batch normalisation with the stored mean and variance rather than those of the input; a
  // frame's result therefore does not depend on which other frames are passed along.
  h = mx::add(mx::multiply(mx::multiply(mx::subtract(h, cw.bn_running_mean),
                                        mx::rsqrt(mx::add(cw.bn_running_var, mx::array(1e-5f)))),
                           cw.bn_weight),
              cw.bn_bias);
  h = silu(h);
  return mx::conv1d(h, cw.pointwise_conv2, 1, 0, 1, 1);
}

mx::array conv_module(const mx::array& x, const ConvWeights& cw) {
  // Half a kernel of zeros on each side keeps the length only for an odd kernel: 9 pads 4 and 4.
  // The padding comes after the gate, the same order the version in pieces follows.
  const int half = cw.kernel_size / 2;
  return conv_finish(mx::pad(conv_gate(x, cw), std::vector<int>{1}, {half}, {half}), cw);
}

mx::array conv2d_fwd(const mx::array& x, const mx::array& w, const mx::array& b, int32_t stride,
                     int32_t padding, int32_t groups) {
  return mx::add(mx::conv2d(x, w, {stride, stride}, {padding, padding}, {1, 1}, groups), b);
}

mx::array dw_striding_subsample(const mx::array& features, const SubsamplingWeights& sw) {
  const mx::array zero(0.0f);
  mx::array x = mx::expand_dims(features, 1);
  x = mx::maximum(conv2d_fwd(x, sw.conv_w[0], sw.conv_b[0], 2, 1, 1), zero);
  for (int s = 1; s < sw.n_stages; ++s) {
    // Entry 0 is the opening convolution; stage s then uses entries 2s - 1 (depthwise, stride 2)
    // and 2s (pointwise, stride 1). Three stages thus read entries 0 to 4, and the rectifier
    // follows only the pointwise one.
    const auto dw = static_cast<size_t>(2 * s - 1), pw = static_cast<size_t>(2 * s);
    x = conv2d_fwd(x, sw.conv_w[dw], sw.conv_b[dw], 2, 1, sw.channels);
    x = conv2d_fwd(x, sw.conv_w[pw], sw.conv_b[pw], 1, 0, 1);
    x = mx::maximum(x, zero);
  }
  const int d0 = x.shape(0), d1 = x.shape(1), d2 = x.shape(2), d3 = x.shape(3);
  // Axis 2 becomes the sequence and axes 1 and 3 are flattened into one vector per step. Reshaping
  // without the swap would mix values of different steps.
  x = mx::reshape(mx::swapaxes(x, 1, 2), {d0, d2, d1 * d3});
  return mx::addmm(sw.out_b, x, sw.out_w, 1.0f, 1.0f);
}

// Each sublayer reads a normalised copy and adds its result to the running sum r. The two
// feed-forward layers around attention and convolution count half each, and the sum is normalised
// once more at the end.
mx::array conformer_block(const mx::array& x, const ConformerBlockWeights& w,
                          const mx::array& pos) {
  const mx::array half(0.5f);
  mx::array r = x;
  mx::array h = feedforward(layer_norm(r, w.norm_ff1_w, w.norm_ff1_b), w.ff1);
  r = mx::add(r, mx::multiply(half, h));
  mx::array n = layer_norm(r, w.norm_att_w, w.norm_att_b);
  r = mx::add(r, rel_pos_attention(n, n, n, pos, w.attn));
  r = mx::add(r, conv_module(layer_norm(r, w.norm_conv_w, w.norm_conv_b), w.conv));
  h = feedforward(layer_norm(r, w.norm_ff2_w, w.norm_ff2_b), w.ff2);
  r = mx::add(r, mx::multiply(half, h));
  return layer_norm(r, w.norm_out_w, w.norm_out_b);
}

mx::array conformer_block_in_pieces(const mx::array& x, const ConformerBlockWeights& w,
                                    const mx::array& pos, int32_t rows,
                                    const std::function<void(const std::function<void()>&)>& run) {
  const mx::array half(0.5f);
  const int t = x.shape(1);
  const int reach = w.conv.kernel_size / 2;
  // A step of zero or less would keep the loop over runs from advancing.
  rows = std::max(rows, 1);
  auto frames = [](const mx::array& a, int lo, int hi) {
    return mx::slice(a, {0, lo, 0}, {a.shape(0), hi, a.shape(2)});
  };
  // Every stage over runs of rows, the runs of one stage all done before the next begins; the
  // arrays a stage leaves are the ones the later stages read.
  auto each_run = [&](int total, const std::function<void(int, int)>& piece) {
    for (int lo = 0; lo < total; lo += rows) {
      const int hi = std::min(total, lo + rows);
      // The piece captures lo and hi by reference, so run has to finish it before returning. With
      // total = 250 and rows = 100 the runs are 0-100, 100-200 and 200-250.
      run([&] { piece(lo, hi); });
    }
  };
  auto joined = [&](std::vector<mx::array>& parts) {
    mx::array all = parts.size() == 1 ? parts[0] : mx::concatenate(parts, 1);
    // Clearing the list drops its references, so the parts need not stay alive beside the joined
    // array.
    parts.clear();
    return all;
  };
  std::vector<mx::array> after_ff1, queries, keys, values, positions;
  each_run(t, [&](int lo, int hi) {
    const mx::array in = frames(x, lo, hi);
    const mx::array r = mx::add(
        in, mx::multiply(half, feedforward(layer_norm(in, w.norm_ff1_w, w.norm_ff1_b), w.ff1)));
    const mx::array n = layer_norm(r, w.norm_att_w, w.norm_att_b);
    after_ff1.push_back(r);
    queries.push_back(linear_t(n, w.attn.linear_q));
    keys.push_back(linear_t(n, w.attn.linear_k));
    values.push_back(linear_t(n, w.attn.linear_v));
    // Arrays are lazy: without this evaluation the work would pile up and run inside a later
    // piece.
    mx::eval(after_ff1.back(), queries.back(), keys.back(), values.back());
  });
  // There are 2t - 1 positions, so this stage has its own, larger number of runs and its parts are
  // not indexed by frame run.
  each_run(pos.shape(1), [&](int lo, int hi) {
    positions.push_back(linear_t(frames(pos, lo, hi), w.attn.linear_pos));
    mx::eval(positions.back());
  });
  mx::array k = placeholder(), v = placeholder(), p = placeholder();
  run([&] {
    // Each run of queries attends to all frames, so keys, values and positions must be whole
    // before the next stage starts.
    k = joined(keys);
    v = joined(values);
    p = joined(positions);
    mx::eval(k, v, p);
  });
  std::vector<mx::array> after_attn, gated;
  each_run(t, [&](int lo, int) {
    // Parts were pushed in run order with the same step, so lo / rows finds the one made for these
    // frames.
    const auto i = static_cast<size_t>(lo / rows);
    const mx::array r =
        mx::add(after_ff1[i], rel_pos_attention_rows(queries[i], k, v, p, lo, w.attn));
    // These inputs have no later reader; letting go of them here allows their memory to be
    // released once this run is evaluated.
    after_ff1[i] = queries[i] = placeholder();
    after_attn.push_back(r);
    gated.push_back(conv_gate(layer_norm(r, w.norm_conv_w, w.norm_conv_b), w.conv));
    mx::eval(after_attn.back(), gated.back());
  });
  k = v = p = placeholder();
  mx::array padded = placeholder();
  run([&] {
    // Padding the joined sequence, not each run, gives runs real neighbours at their inner edges
    // and zeros only at the two ends.
    padded = mx::pad(joined(gated), std::vector<int>{1}, {reach}, {reach});
    mx::eval(padded);
  });
  std::vector<mx::array> out;
  each_run(t, [&](int lo, int hi) {
    const auto i = static_cast<size_t>(lo / rows);
    // Padding moved frame f to f + reach, so this slice covers frames lo - reach up to hi + reach.
    // With reach = 4, the run 100-200 reads 108 rows and gets 100 back.
    mx::array r = mx::add(after_attn[i], conv_finish(frames(padded, lo, hi + 2 * reach), w.conv));
    after_attn[i] = placeholder();
    const mx::array h = feedforward(layer_norm(r, w.norm_ff2_w, w.norm_ff2_b), w.ff2);
    r = mx::add(r, mx::multiply(half, h));
    out.push_back(layer_norm(r, w.norm_out_w, w.norm_out_b));
    mx::eval(out.back());
  });
  padded = placeholder();
  mx::array y = placeholder();
  run([&] {
    y = joined(out);
    mx::eval(y);
  });
  return y;
}

EncoderOutput conformer_forward(const mx::array& features, const ConformerWeights& weights) {
  // The subsampling weights are required, as this pointer is followed without a null check, unlike
  // pos_enc.
  mx::array x = dw_striding_subsample(features, *weights.subsampling);
  mx::array pos = placeholder();
  if (weights.pos_enc != nullptr) {
    auto [scaled, p] = apply_pos_encoding(x, *weights.pos_enc);
    x = scaled;
    pos = p;
  }
  // Blocks keep the sequence length, so one set of position rows serves them all.
  for (const ConformerBlockWeights& block : weights.layers) x = conformer_block(x, block, pos);
  EncoderOutput out;
  out.encoded = x;
  out.frames = x.shape(1);
  return out;
}

}  // namespace yul::audio::stt::parakeet
