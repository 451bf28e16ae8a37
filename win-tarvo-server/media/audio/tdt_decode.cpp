/*
 * Turns encoder frames into token ids by two greedy routes. In the transducer route `feed`
 * repeatedly embeds the last token, steps the LSTM stack, joins its output with one frame in
 * `joint_forward`, and picks a token and a frame skip from the same logits. The frame position,
 * last token and LSTM state live in the stream, so pieces must be fed in order.
 * `tdt_greedy_decode` is a single feed of a fresh stream, while the CTC route has no state and
 * just collapses repeats.
 */
#include "win-tarvo-server/media/audio/tdt_decode.h"

namespace yul::audio::stt::parakeet {

std::pair<mx::array, mx::array> lstm_cell(const mx::array& x, const mx::array& h,
                                          const mx::array& c, const LSTMCellWeights& w) {
  mx::array gates =
      mx::add(mx::add(mx::add(mx::matmul(x, w.w_ih), w.b_ih), mx::matmul(h, w.w_hh)), w.b_hh);
  const int hid = w.hidden, b = gates.shape(0);
  // The four gates lie side by side in one product, in the order input, forget, candidate, output,
  // which the weights must match. With hidden 4, block 2 is columns 8 to 12, end excluded.
  auto block = [&](int k) { return mx::slice(gates, {0, k * hid}, {b, (k + 1) * hid}); };
  mx::array i = mx::sigmoid(block(0));
  mx::array f = mx::sigmoid(block(1));
  mx::array gg = mx::tanh(block(2));
  mx::array o = mx::sigmoid(block(3));
  mx::array c2 = mx::add(mx::multiply(f, c), mx::multiply(i, gg));
  mx::array h2 = mx::multiply(o, mx::tanh(c2));
  return {h2, c2};
}

mx::array lstm_stack_step(const mx::array& x, const LSTMStackWeights& lstm, LSTMState& state) {
  mx::array input = mx::squeeze(x, 1);
  const int b = input.shape(0);
  // An empty state means the start of a sequence: the zeros take the batch size of this first
  // input, so later calls with the same state must keep that size.
  if (state.hidden.empty()) {
    for (size_t i = 0; i < lstm.layers.size(); ++i) {
      state.hidden.push_back(mx::zeros({b, lstm.hidden}, mx::float32));
      state.cell.push_back(mx::zeros({b, lstm.hidden}, mx::float32));
    }
  }
  for (size_t i = 0; i < lstm.layers.size(); ++i) {
    auto [h, c] = lstm_cell(input, state.hidden[i], state.cell[i], lstm.layers[i]);
    state.hidden[i] = h;
    state.cell[i] = c;
    input = h;
  }
  return mx::expand_dims(input, 1);
}

mx::array joint_forward(const mx::array& frame, const mx::array& pred, const JointWeights& joint) {
  mx::array e = mx::add(mx::matmul(frame, joint.enc_w), joint.enc_b);
  mx::array p = mx::add(mx::matmul(pred, joint.pred_w), joint.pred_b);
  // The added axes pair every encoder frame with every prediction step by broadcasting, giving
  // (batch, frames, steps, joint width). `feed` passes one of each, so its result flattens to a
  // single row of logits.
  mx::array z = mx::maximum(mx::array(0.0f), mx::add(mx::expand_dims(e, 2), mx::expand_dims(p, 1)));
  return mx::add(mx::matmul(z, joint.out_w), joint.out_b);
}

void TdtStream::feed(const mx::array& encoded, std::vector<TDTToken>& tokens) {
  const int frames = encoded.shape(1), width = encoded.shape(2);
  const int64_t first = given_;
  given_ += frames;
  if (frames <= 0) return;
  const int e = embed_.shape(1);
  while (t_ < given_) {
    // A skip may carry the walk past the end of a piece. If 10 frames were given and the walk
    // stands at 12, the next piece is read from local index 2; a piece that ends before the walk's
    // frame is passed over whole.
    const auto local = static_cast<int>(t_ - first);
    mx::array input = last_ < 0
                          ? mx::zeros({1, 1, e}, mx::float32)
                          : mx::reshape(mx::slice(embed_, {last_, 0}, {last_ + 1, e}), {1, 1, e});
    mx::array g = lstm_stack_step(input, lstm_, state_);
    mx::array frame = mx::slice(encoded, {0, local, 0}, {1, local + 1, width});
    mx::array logits = mx::reshape(joint_forward(frame, g, joint_), {-1});
    const int classes = logits.shape(0);
    mx::array tok = mx::argmax(mx::slice(logits, {0}, {config_.blank_id + 1}));
    // This argmax counts from the start of the duration slice, so it indexes `durations` directly,
    // without the offset of blank_id + 1.
    mx::array dur = mx::argmax(mx::slice(logits, {config_.blank_id + 1}, {classes}));
    mx::eval(tok, dur);
    const auto token = static_cast<int32_t>(tok.item<uint32_t>());
    const auto skip = config_.durations.at(static_cast<size_t>(dur.item<uint32_t>()));
    if (token != config_.blank_id) {
      TDTToken out;
      out.id = token;
      out.start = static_cast<float>(t_) * config_.frame_seconds;
      out.duration = static_cast<float>(skip) * config_.frame_seconds;
      tokens.push_back(std::move(out));
      last_ = token;
    }
    t_ += skip;
    // A skip of 0 stays on the frame, so the count of such steps in a row bounds the loop. With a
    // limit of 10, the tenth forces the walk one frame on.
    if (skip != 0) {
      zero_steps_ = 0;
    } else if (++zero_steps_ >= config_.max_symbols_per_step) {
      ++t_;
      zero_steps_ = 0;
    }
  }
}

std::vector<TDTToken> tdt_greedy_decode(const mx::array& encoded, const TDTConfig& config,
                                        const mx::array& embed, const LSTMStackWeights& lstm,
                                        const JointWeights& joint) {
  std::vector<TDTToken> tokens;
  TdtStream stream(config, embed, lstm, joint);
  stream.feed(encoded, tokens);
  return tokens;
}

std::vector<int32_t> ctc_greedy_decode(const mx::array& encoded, const CTCWeights& weights,
                                       int32_t blank) {
  mx::array logits = mx::add(mx::matmul(encoded, mx::transpose(weights.weight)), weights.bias);
  mx::array ids = mx::flatten(mx::argmax(logits, -1));
  ids = mx::contiguous(ids);
  mx::eval(ids);
  std::vector<int32_t> out;
  int32_t prev = blank;
  const uint32_t* data = ids.data<uint32_t>();
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto id = static_cast<int32_t>(data[i]);
    // `prev` follows blanks too, so a blank separates two equal tokens: with blank 0, the ids 5 5
    // 0 5 7 give 5 5 7.
    if (id != prev && id != blank) out.push_back(id);
    prev = id;
  }
  return out;
}

}  // namespace yul::audio::stt::parakeet
