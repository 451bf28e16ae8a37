/*
 * Turns a safetensors file of tensors and the vocabulary file beside it into one filled model
 * record. Loading goes in three steps: read the tensors and the vocabulary, check names and shapes
 * against a table built in code, then copy array handles into the records. The record loaders look
 * tensors up by fixed names and accept absent ones as empty arrays, so the check must run first
 * when a usable model is wanted. Sizes such as layer count and head count are constants here and
 * are not derived from the file, so the table and the loaders have to be changed together.
 */
#include "win-tarvo-server/media/audio/parakeet_model.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

namespace yul::audio::stt::parakeet {

mx::array g(const WeightMap& map, const std::string& name) {
  auto it = map.find(name);
  if (it != map.end()) return it->second;
  return mx::zeros({0}, mx::float32);
}

void load_subsample(SubsamplingWeights& sw, const WeightMap& map) {
  // Cleared first because the loop appends: filling the same record twice would otherwise leave
  // ten entries instead of five.
  sw.conv_w.clear();
  sw.conv_b.clear();
  // The checkpoint numbering has gaps, so positions and names differ: conv_w[1] holds conv.2 and
  // conv_w[4] holds conv.6. A missing tensor still pushes an empty array, which keeps weights and
  // biases aligned.
  for (int k : {0, 2, 3, 5, 6}) {
    const std::string base = "encoder.pre_encode.conv." + std::to_string(k);
    sw.conv_w.push_back(g(map, base + ".weight"));
    sw.conv_b.push_back(g(map, base + ".bias"));
  }
  sw.out_w = g(map, "encoder.pre_encode.out.weight");
  sw.out_b = g(map, "encoder.pre_encode.out.bias");
  sw.n_stages = 3;
  sw.channels = 256;
}

void load_block(ConformerBlockWeights& block, const WeightMap& map, int32_t layer) {
  const std::string p = "encoder.layers." + std::to_string(layer) + ".";
  block.norm_ff1_w = g(map, p + "norm_feed_forward1.weight");
  block.norm_ff1_b = g(map, p + "norm_feed_forward1.bias");
  block.norm_att_w = g(map, p + "norm_self_att.weight");
  block.norm_att_b = g(map, p + "norm_self_att.bias");
  block.norm_conv_w = g(map, p + "norm_conv.weight");
  block.norm_conv_b = g(map, p + "norm_conv.bias");
  block.norm_ff2_w = g(map, p + "norm_feed_forward2.weight");
  block.norm_ff2_b = g(map, p + "norm_feed_forward2.bias");
  block.norm_out_w = g(map, p + "norm_out.weight");
  block.norm_out_b = g(map, p + "norm_out.bias");
}

void load_ff(FFWeights& ff, const WeightMap& map, const std::string& prefix) {
  ff.linear1 = g(map, prefix + "linear1.weight");
  ff.linear2 = g(map, prefix + "linear2.weight");
}

void load_attn(RelAttnWeights& attn, const WeightMap& map, const std::string& prefix) {
  attn.linear_q = g(map, prefix + "linear_q.weight");
  attn.linear_k = g(map, prefix + "linear_k.weight");
  attn.linear_v = g(map, prefix + "linear_v.weight");
  attn.linear_out = g(map, prefix + "linear_out.weight");
  attn.linear_pos = g(map, prefix + "linear_pos.weight");
  attn.pos_bias_u = g(map, prefix + "pos_bias_u");
  attn.pos_bias_v = g(map, prefix + "pos_bias_v");
  attn.n_heads = 8;
  attn.d_k = 128;
  // This is 1 / sqrt(d_k) for d_k = 128, so it has to change together with d_k; 8 heads of 128
  // make up the model width of 1024.
  attn.scale = 0.088388346f;
}

void load_conv(ConvWeights& conv, const WeightMap& map, const std::string& prefix) {
  conv.pointwise_conv1 = g(map, prefix + "pointwise_conv1.weight");
  conv.pointwise_conv2 = g(map, prefix + "pointwise_conv2.weight");
  conv.depthwise_conv = g(map, prefix + "depthwise_conv.weight");
  conv.bn_weight = g(map, prefix + "batch_norm.weight");
  conv.bn_bias = g(map, prefix + "batch_norm.bias");
  conv.bn_running_mean = g(map, prefix + "batch_norm.running_mean");
  conv.bn_running_var = g(map, prefix + "batch_norm.running_var");
  conv.kernel_size = 9;
}

void load_lstm(LSTMStackWeights& lstm, const WeightMap& map) {
  lstm.layers.resize(2);
  for (int l = 0; l < 2; ++l) {
    const std::string p = "decoder.prediction.dec_rnn.lstm." + std::to_string(l) + ".";
    LSTMCellWeights& cell = lstm.layers[static_cast<size_t>(l)];
    cell.w_ih = g(map, p + "Wx");
    cell.w_hh = g(map, p + "Wh");
    cell.b_ih = g(map, p + "bias");
    // The file has a single bias per layer, stored in b_ih. The second one is filled with zeros
    // here, 4 gates x 640 hidden = 2560 values, so it has full shape and adds nothing.
    cell.b_hh = mx::zeros({2560}, mx::float32);
    cell.hidden = 640;
  }
  lstm.hidden = 640;
}

void load_joint(JointWeights& joint, const WeightMap& map) {
  joint.enc_w = g(map, "joint.enc.weight");
  joint.enc_b = g(map, "joint.enc.bias");
  joint.pred_w = g(map, "joint.pred.weight");
  joint.pred_b = g(map, "joint.pred.bias");
  joint.out_w = g(map, "joint.joint_net.2.weight");
  joint.out_b = g(map, "joint.joint_net.2.bias");
  joint.num_classes = 8198;
}

mx::array load_embed(const WeightMap& map) { return g(map, "decoder.prediction.embed.weight"); }

std::vector<std::string> load_vocab(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("load_parakeet: missing vocabulary file: " + path);
  std::vector<std::string> pieces;
  std::string line;
  while (std::getline(in, line)) {
    // A file with CRLF line ends would otherwise leave a carriage return at the end of each piece,
    // since the stream is opened in binary mode.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines are kept as empty pieces. Dropping one would shift the ids of all later pieces,
    // because the position in this vector is the token id.
    pieces.push_back(line);
  }
  return pieces;
}

namespace {

// One dimension of a tensor as the model reads it: a size fixed by the architecture, or a width
// named by a letter, which the first tensor that has it sets and every later one must repeat.
struct Dim {
  // Stays 0 for a free width, so {1024} is a fixed size and {0, 'F'} takes whatever size F is
  // bound to.
  int32_t size = 0;
  char width = 0;
};
struct Expected {
  std::string name;
  std::vector<Dim> dims;
};

// Every tensor the encoder and decoder read, in the order of the records, with its shape. Free
// widths: I the subsampling input channels, X the subsampling output rows, F the feed-forward
// width, V the vocabulary rows, E the embedding width, J the joint width.
std::vector<Expected> expected_tensors() {
  constexpr int32_t D = 1024, CH = 256, H = 640;
  // An LSTM layer computes its four gates in one product, which gives 4 x 640 = 2560 columns.
  const Dim d{D}, ch{CH}, h{H}, gates{4 * H}, one{1};
  std::vector<Expected> out;
  const std::string pre = "encoder.pre_encode.";
  out.push_back({pre + "conv.0.weight", {ch, {3}, {3}, {0, 'I'}}});
  out.push_back({pre + "conv.0.bias", {ch}});
  for (int k : {2, 3, 5, 6}) {
    // Convolution weights are laid out as (output, height, width, input per group). A depthwise
    // kernel sees one input channel, hence the trailing 1, while the pointwise ones are 1 x 1 and
    // mix all 256 channels.
    const bool depthwise = k == 2 || k == 5;
    const std::string base = pre + "conv." + std::to_string(k);
    out.push_back({base + ".weight", depthwise ? std::vector<Dim>{ch, {3}, {3}, one}
                                               : std::vector<Dim>{ch, one, one, ch}});
    out.push_back({base + ".bias", {ch}});
  }
  out.push_back({pre + "out.weight", {{0, 'X'}, d}});
  out.push_back({pre + "out.bias", {d}});
  for (int i = 0; i < 24; ++i) {
    const std::string p = "encoder.layers." + std::to_string(i) + ".";
    auto norm = [&](const std::string& n) {
      out.push_back({p + n + ".weight", {d}});
      out.push_back({p + n + ".bias", {d}});
    };
    auto ff = [&](const std::string& n) {
      // Encoder linear weights are stored as (output, input). Layer 0's feed_forward1 is the first
      // tensor with F, so it sets the width that the other feed-forward tensors must repeat.
      out.push_back({p + n + ".linear1.weight", {{0, 'F'}, d}});
      out.push_back({p + n + ".linear2.weight", {d, {0, 'F'}}});
    };
    norm("norm_feed_forward1");
    ff("feed_forward1");
    norm("norm_self_att");
    for (const char* n : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"}) {
      out.push_back({p + "self_attn." + n + ".weight", {d, d}});
    }
    out.push_back({p + "self_attn.pos_bias_u", {{8}, {128}}});
    out.push_back({p + "self_attn.pos_bias_v", {{8}, {128}}});
    norm("norm_conv");
    // Twice the model width, because the gated linear unit that follows halves the channels: 2048
    // back to 1024.
    out.push_back({p + "conv.pointwise_conv1.weight", {{2 * D}, one, d}});
    out.push_back({p + "conv.depthwise_conv.weight", {d, {9}, one}});
    for (const char* n : {"weight", "bias", "running_mean", "running_var"}) {
      out.push_back({p + "conv.batch_norm." + n, {d}});
    }
    out.push_back({p + "conv.pointwise_conv2.weight", {d, one, d}});
    norm("norm_feed_forward2");
    ff("feed_forward2");
    norm("norm_out");
  }
  out.push_back({"decoder.prediction.embed.weight", {{0, 'V'}, {0, 'E'}}});
  for (int l = 0; l < 2; ++l) {
    const std::string p = "decoder.prediction.dec_rnn.lstm." + std::to_string(l) + ".";
    // The first layer reads embeddings of width E, which the embedding table above has already
    // bound; the second reads the 640 outputs of the first.
    out.push_back({p + "Wx", {l == 0 ? Dim{0, 'E'} : h, gates}});
    out.push_back({p + "Wh", {h, gates}});
    out.push_back({p + "bias", {gates}});
  }
  // Joint weights are stored as (input, output), the reverse of the encoder's linear layers, so J
  // is the second dimension here and the first one in joint_net.2.
  out.push_back({"joint.enc.weight", {d, {0, 'J'}}});
  out.push_back({"joint.enc.bias", {{0, 'J'}}});
  out.push_back({"joint.pred.weight", {h, {0, 'J'}}});
  out.push_back({"joint.pred.bias", {{0, 'J'}}});
  out.push_back({"joint.joint_net.2.weight", {{0, 'J'}, {8198}}});
  out.push_back({"joint.joint_net.2.bias", {{8198}}});
  return out;
}

std::string shape_text(const std::vector<std::string>& dims) {
  std::string s = "(";
  for (size_t i = 0; i < dims.size(); ++i) s += (i > 0 ? ", " : "") + dims[i];
  return s + ")";
}

}  // namespace

void check_parakeet_weights(const WeightMap& map, const std::string& path) {
  // Shared by the whole walk over the table, so a width bound in one tensor holds for later ones.
  // This makes the table's order decide which tensor is blamed for a disagreement.
  std::map<char, int32_t> widths;
  for (const Expected& e : expected_tensors()) {
    auto it = map.find(e.name);
    if (it == map.end()) {
      throw std::runtime_error("load_parakeet: " + path + ": the model's tensor " + e.name +
                               " is missing");
    }
    const mx::Shape& shape = it->second.shape();
    // The rank is compared first, since shape[i] below is only read while fits is true. The loop
    // still runs on after a mismatch, to complete the expected shape for the message.
    bool fits = shape.size() == e.dims.size();
    std::vector<std::string> want, got;
    for (size_t i = 0; i < e.dims.size(); ++i) {
      const Dim& dim = e.dims[i];
      int32_t size = dim.size;
      if (dim.width != 0) {
        auto bound = widths.find(dim.width);
        if (bound != widths.end()) {
          // A bound width acts like a fixed size: once F is 64, a later 65 fails and the message
          // shows 64.
          size = bound->second;
        } else if (fits) {
          // Binding happens only while the tensor still fits, so a tensor already found wrong
          // cannot set a width.
          size = shape[i];
          widths.emplace(dim.width, size);
        }
      }
      // An unbound free width still has size 0 and prints as "*", as in (256, 3, 3, *).
      want.push_back(size > 0 ? std::to_string(size) : std::string("*"));
      fits = fits && shape[i] == size;
    }
    if (fits) continue;
    for (int32_t n : shape) got.push_back(std::to_string(n));
    throw std::runtime_error("load_parakeet: " + path + ": the model's tensor " + e.name +
                             " has shape " + shape_text(got) + ", where the model reads " +
                             shape_text(want));
  }
}

ParakeetModel parakeet_records(const WeightMap& map) {
  ParakeetModel model;
  model.n_layers = 24;
  model.d_model = 1024;
  load_subsample(model.subsampling, map);
  model.layers.reserve(static_cast<size_t>(model.n_layers));
  // Each block is built from its placeholders because mx::array has no default constructor. The
  // loaders then overwrite the fields by name.
  for (int32_t i = 0; i < model.n_layers; ++i) model.layers.emplace_back();
  for (int32_t i = 0; i < model.n_layers; ++i) {
    const std::string p = "encoder.layers." + std::to_string(i) + ".";
    ConformerBlockWeights& block = model.layers[static_cast<size_t>(i)];
    load_block(block, map, i);
    load_ff(block.ff1, map, p + "feed_forward1.");
    load_ff(block.ff2, map, p + "feed_forward2.");
    load_attn(block.attn, map, p + "self_attn.");
    load_conv(block.conv, map, p + "conv.");
  }
  load_lstm(model.lstm, map);
  load_joint(model.joint, map);
  model.embed = load_embed(map);
  return model;
}

ParakeetModel load_parakeet(const std::string& path) {
  mx::SafetensorsLoad loaded = mx::load_safetensors(path);
  const WeightMap& map = loaded.first;
  // Only the directory of the weights path matters: "m/model.safetensors" leads to "m/vocab.txt",
  // whatever the weights file is called.
  const std::filesystem::path vocab = std::filesystem::path(path).parent_path() / kVocabFileName;
  // Read before the tensor check, so when both the vocabulary and some tensors are missing, the
  // error names the vocabulary file.
  std::vector<std::string> pieces = load_vocab(vocab.string());
  check_parakeet_weights(map, path);
  // The records copy array handles, so the model stays valid after `loaded` and its map are
  // destroyed on return.
  ParakeetModel model = parakeet_records(map);
  model.vocab = std::move(pieces);
  return model;
}

}  // namespace yul::audio::stt::parakeet
