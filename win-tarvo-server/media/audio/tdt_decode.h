// Greedy decoding of the encoder frames: token-and-duration transducer decoding with the LSTM
// prediction network and the joint network, and plain greedy CTC.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "win-tarvo-server/media/audio/parakeet_model.h"

namespace yul::audio::stt::parakeet {

struct TDTConfig {
  int32_t blank_id = 0;  // token logits are indices 0 .. blank_id; durations follow
  std::vector<int32_t> durations;
  int32_t max_symbols_per_step = 10;
  float frame_seconds = 0.04f;
};

struct TDTToken {
  int32_t id = 0;
  float start = 0.0f;     // seconds
  float duration = 0.0f;  // seconds
  std::string text;
};

struct LSTMState {
  std::vector<mx::array> hidden;
  std::vector<mx::array> cell;
};

struct CTCWeights {
  mx::array weight = placeholder();  // (classes, width)
  mx::array bias = placeholder();    // (classes)
};

// The greedy walk over encoder frames that arrive in consecutive pieces (the windows of a long
// recording): the walk's frame, last token and prediction-network state carry over, so the
// pieces give the tokens that one walk over their concatenation gives.
class TdtStream {
 public:
  TdtStream(const TDTConfig& config, const mx::array& embed, const LSTMStackWeights& lstm,
            const JointWeights& joint)
      : config_(config), embed_(embed), lstm_(lstm), joint_(joint) {}
  // `encoded` (1, frames, width) holds the next frames after the ones already given; new tokens
  // are appended to `tokens`, with times counted from the first piece.
  void feed(const mx::array& encoded, std::vector<TDTToken>& tokens);

 private:
  const TDTConfig& config_;
  const mx::array& embed_;
  const LSTMStackWeights& lstm_;
  const JointWeights& joint_;
  LSTMState state_;
  int32_t last_ = -1;
  int64_t t_ = 0;      // the walk's frame, from the first piece
  int64_t given_ = 0;  // frames of the pieces so far
  int zero_steps_ = 0;
};

std::vector<TDTToken> tdt_greedy_decode(const mx::array& encoded, const TDTConfig& config,
                                        const mx::array& embed, const LSTMStackWeights& lstm,
                                        const JointWeights& joint);
mx::array lstm_stack_step(const mx::array& x, const LSTMStackWeights& lstm, LSTMState& state);
std::pair<mx::array, mx::array> lstm_cell(const mx::array& x, const mx::array& h,
                                          const mx::array& c, const LSTMCellWeights& w);
mx::array joint_forward(const mx::array& frame, const mx::array& pred, const JointWeights& joint);
std::vector<int32_t> ctc_greedy_decode(const mx::array& encoded, const CTCWeights& weights,
                                       int32_t blank);

}  // namespace yul::audio::stt::parakeet
