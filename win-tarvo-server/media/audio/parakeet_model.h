// The speech model: a conformer encoder, an LSTM prediction network, a joint network and the
// vocabulary of token pieces, with the loader that fills them from one safetensors file by
// fixed tensor names. Records hold array handles: copying a record shares the tensors.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "win-tarvo-server/foundation/mx.h"

namespace yul::audio::stt::parakeet {

inline mx::array placeholder() { return mx::array(0.0f); }

struct SubsamplingWeights {
  std::vector<mx::array> conv_w;  // checkpoint indices 0, 2, 3, 5, 6
  std::vector<mx::array> conv_b;
  mx::array out_w = placeholder();
  mx::array out_b = placeholder();
  int32_t n_stages = 0;
  int32_t channels = 0;
};

struct FFWeights {
  mx::array linear1 = placeholder();
  mx::array linear2 = placeholder();
};

struct RelAttnWeights {
  mx::array linear_q = placeholder();
  mx::array linear_k = placeholder();
  mx::array linear_v = placeholder();
  mx::array linear_out = placeholder();
  mx::array linear_pos = placeholder();
  mx::array pos_bias_u = placeholder();
  mx::array pos_bias_v = placeholder();
  int32_t n_heads = 0;
  int32_t d_k = 0;
  float scale = 0.0f;
};

struct ConvWeights {
  mx::array pointwise_conv1 = placeholder();
  mx::array depthwise_conv = placeholder();
  mx::array bn_weight = placeholder();
  mx::array bn_bias = placeholder();
  mx::array bn_running_mean = placeholder();
  mx::array bn_running_var = placeholder();
  mx::array pointwise_conv2 = placeholder();
  int32_t kernel_size = 0;
};

struct ConformerBlockWeights {
  mx::array norm_ff1_w = placeholder();
  mx::array norm_ff1_b = placeholder();
  FFWeights ff1;
  mx::array norm_att_w = placeholder();
  mx::array norm_att_b = placeholder();
  RelAttnWeights attn;
  mx::array norm_conv_w = placeholder();
  mx::array norm_conv_b = placeholder();
  ConvWeights conv;
  mx::array norm_ff2_w = placeholder();
  mx::array norm_ff2_b = placeholder();
  FFWeights ff2;
  mx::array norm_out_w = placeholder();
  mx::array norm_out_b = placeholder();
  // The run's position embedding is supplied by the encoder; never read from a checkpoint.
  mx::array pos_emb = placeholder();
};

struct LSTMCellWeights {
  mx::array w_ih = placeholder();
  mx::array w_hh = placeholder();
  mx::array b_ih = placeholder();
  mx::array b_hh = placeholder();
  int32_t hidden = 0;
};

struct LSTMStackWeights {
  std::vector<LSTMCellWeights> layers;
  int32_t hidden = 0;
};

struct JointWeights {
  mx::array enc_w = placeholder();
  mx::array enc_b = placeholder();
  mx::array pred_w = placeholder();
  mx::array pred_b = placeholder();
  mx::array out_w = placeholder();
  mx::array out_b = placeholder();
  int32_t num_classes = 0;
};

struct ParakeetModel {
  SubsamplingWeights subsampling;
  std::vector<ConformerBlockWeights> layers;
  LSTMStackWeights lstm;
  JointWeights joint;
  mx::array embed = placeholder();
  std::vector<std::string> vocab;  // token pieces, index = token id
  int32_t n_layers = 0;
  int32_t d_model = 0;
};

using WeightMap = std::unordered_map<std::string, mx::array>;

// The vocabulary file beside the weights file: one token piece per line, in id order.
inline constexpr const char* kVocabFileName = "vocab.txt";

// The tensor under exactly `name`, else an empty float32 array of shape (0).
mx::array g(const WeightMap& map, const std::string& name);

void load_subsample(SubsamplingWeights& sw, const WeightMap& map);
void load_block(ConformerBlockWeights& block, const WeightMap& map, int32_t layer);
void load_ff(FFWeights& ff, const WeightMap& map, const std::string& prefix);
void load_attn(RelAttnWeights& attn, const WeightMap& map, const std::string& prefix);
void load_conv(ConvWeights& conv, const WeightMap& map, const std::string& prefix);
void load_lstm(LSTMStackWeights& lstm, const WeightMap& map);
void load_joint(JointWeights& joint, const WeightMap& map);
mx::array load_embed(const WeightMap& map);

// The vocabulary file's pieces in order. Throws "load_parakeet: missing vocabulary file: <path>"
// when it cannot be read.
std::vector<std::string> load_vocab(const std::string& path);

// Every record of the model filled from `map` by the loaders above, which check nothing; no
// vocabulary.
ParakeetModel parakeet_records(const WeightMap& map);

// Throws std::runtime_error naming `path` and the first tensor (in the order of the records
// above) that the encoder or decoder reads and that `map` lacks or holds in another shape than
// they read: the fixed sizes of the architecture, and the free widths (subsampling input and
// output, feed-forward, embedding, joint, vocabulary) alike in every tensor that shares them.
void check_parakeet_weights(const WeightMap& map, const std::string& path);

// Reads the safetensors file at exactly `path` (24 layers of width 1024, 8 heads of 128, kernel
// 9, 256 subsampling channels, two LSTM layers of 640, 8198 joint outputs) and the vocabulary
// file beside it, and refuses a file without every tensor the model reads in its shape
// (check_parakeet_weights); the per-record loaders themselves check nothing.
ParakeetModel load_parakeet(const std::string& path);

}  // namespace yul::audio::stt::parakeet
