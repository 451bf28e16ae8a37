// The encoder and decoders on the generated checkpoint against the torch transcription, the
// edge cases of the attention, position table and decoders with small hand-made weights, and
// the loader on small files.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "testkit/temp_home.h"
#include "win-tarvo-server/media/audio/conformer.h"
#include "win-tarvo-server/media/audio/parakeet_model.h"
#include "win-tarvo-server/media/audio/tdt_decode.h"
#include "win-tarvo-server/media/audio/testdata/speech_fixture.h"
#include "win-tarvo-server/media/audio/transcribe.h"

namespace yul::audio::stt::parakeet {
namespace {

using speech_test::ref;
using speech_test::relative_error;
using tensor::testing::values;

// Largest relative error accepted against the torch reference. Comparisons of two results computed
// here use tighter limits.
constexpr double kTol = 1e-4;

// Loaded on the first call and then shared, so the file is read once per test process. A failed
// load throws out of this function, which is why tests that call it run REQUIRE_SPEECH_FIXTURES
// first.
const ParakeetModel& model() {
  static const ParakeetModel m = load_parakeet(speech_test::model_file().string());
  return m;
}

mx::array eye(int n) {
  std::vector<float> data(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0f);
  // A step of n + 1 walks down the diagonal: for n = 3 it sets entries 0, 4 and 8.
  for (int i = 0; i < n; ++i) data[static_cast<size_t>(i) * static_cast<size_t>(n + 1)] = 1.0f;
  return mx::array(data.begin(), {n, n});
}

// The explicit key makes the values the same in every run; different seeds keep the tensors of one
// test unlike each other.
mx::array randn(const mx::Shape& shape, uint64_t seed, float scale = 1.0f) {
  return mx::random::normal(shape, mx::float32, 0.0f, scale, mx::random::key(seed));
}

TEST(SpeechEncoder, SubsamplingBlockAndEncoderEqualTorch) {
  REQUIRE_SPEECH_FIXTURES();
  const mx::array feats = ref().at("features");
  mx::array sub = dw_striding_subsample(feats, model().subsampling);
  EXPECT_LT(relative_error(sub, ref().at("subsampled")), kTol);
  // The block below is fed the reference output and not `sub`, so an error in the subsampling
  // cannot hide or cause one in the block.
  const mx::array sub_ref = ref().at("subsampled");
  const int frames = sub_ref.shape(1);
  // Deliberately three frames longer than needed. The table has 2 * (frames + 3) - 1 rows, so
  // apply_pos_encoding must cut three rows from each end to reach 2 * frames - 1.
  const PosEncodingState table = make_pos_encoding(1024, frames + 3, false);
  auto [scaled, pos] = apply_pos_encoding(sub_ref, table);
  EXPECT_EQ(pos.shape(), (mx::Shape{1, 2 * frames - 1, 1024}));
  EXPECT_LT(relative_error(conformer_block(scaled, model().layers[0], pos), ref().at("block0")),
            kTol);
  ConformerWeights weights;
  // Both subsampling and pos_enc are plain pointers, so the model and `table` have to outlive the
  // conformer_forward call.
  weights.subsampling = &model().subsampling;
  weights.pos_enc = &table;
  weights.layers = model().layers;
  EncoderOutput enc = conformer_forward(feats, weights);
  EXPECT_EQ(enc.frames, frames);
  EXPECT_LT(relative_error(enc.encoded, ref().at("encoded")), kTol);
}

TEST(SpeechDecoder, LstmJointAndTheWalkEqualTorch) {
  REQUIRE_SPEECH_FIXTURES();
  const mx::array encoded = ref().at("encoded");
  // Starts empty; the first step creates one hidden entry per layer. The same object is passed to
  // the second step, so g2 matches its reference only if the two steps run in this order.
  LSTMState state;
  // A zero vector stands for the input before any token has been emitted. 32 is the embedding
  // width of the fixture checkpoint.
  mx::array g1 = lstm_stack_step(mx::zeros({1, 1, 32}), model().lstm, state);
  EXPECT_EQ(state.hidden.size(), 2u);
  EXPECT_LT(relative_error(mx::reshape(g1, {1, 640}), ref().at("lstm_g1")), kTol);
  // Cuts out row 5 of the embedding table, the vector of token 5, as a batch of one step.
  mx::array row5 = mx::reshape(mx::slice(model().embed, {5, 0}, {6, 32}), {1, 1, 32});
  mx::array g2 = lstm_stack_step(row5, model().lstm, state);
  EXPECT_LT(relative_error(mx::reshape(g2, {1, 640}), ref().at("lstm_g2")), kTol);
  mx::array frame0 = mx::slice(encoded, {0, 0, 0}, {1, 1, 1024});
  // Takes g1, the output of the first step, and not g2, to match the reference logits.
  mx::array logits = joint_forward(frame0, g1, model().joint);
  EXPECT_EQ(logits.shape(), (mx::Shape{1, 1, 1, 8198}));
  EXPECT_LT(relative_error(mx::reshape(logits, {1, 8198}), ref().at("joint1")), kTol);

  TDTConfig config;
  // Token ids run from 0 to 8190 and the blank follows them. With the six durations after it, that
  // gives 8191 + 1 + 6 = 8198 logits, the size of the joint output.
  config.blank_id = 8191;
  config.durations = {0, 1, 2, 3, 4, 5};
  std::vector<TDTToken> tokens =
      tdt_greedy_decode(encoded, config, model().embed, model().lstm, model().joint);
  // The reference is a flat run of triples: id, start frame and duration in frames. One encoder
  // frame counts as 0.04, so a start frame of 25 becomes 1.0.
  const std::vector<double> want = values(ref().at("tokens"));
  ASSERT_EQ(tokens.size() * 3, want.size());
  // Without this, two empty lists would agree and the loop below would check nothing.
  ASSERT_FALSE(tokens.empty());
  for (size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_EQ(tokens[i].id, want[3 * i]) << i;
    EXPECT_FLOAT_EQ(tokens[i].start, static_cast<float>(want[3 * i + 1]) * 0.04f) << i;
    EXPECT_FLOAT_EQ(tokens[i].duration, static_cast<float>(want[3 * i + 2]) * 0.04f) << i;
  }
}

TEST(SpeechEncoder, SubsamplingTakesEightfoldFewerFrames) {
  SubsamplingWeights sw;
  sw.n_stages = 3;
  sw.channels = 4;
  // In the order load_subsample fills: a full convolution, then two pairs of depthwise and
  // pointwise. The last dimension of the first kernel matches the 5 features of the input, and the
  // 4 rows of out_w match the 4 channels.
  sw.conv_w = {randn({4, 3, 3, 5}, 1), randn({4, 3, 3, 1}, 2), randn({4, 1, 1, 4}, 3),
               randn({4, 3, 3, 1}, 4), randn({4, 1, 1, 4}, 5)};
  sw.conv_b = {randn({4}, 6), randn({4}, 7), randn({4}, 8), randn({4}, 9), randn({4}, 10)};
  sw.out_w = randn({4, 6}, 11);
  sw.out_b = randn({6}, 12);
  // Each of the three stages halves the length and rounds up: 80 goes to 40, 20, 10, and 81 goes
  // to 41, 21, 11.
  for (auto [in, out] : {std::pair{80, 10}, std::pair{81, 11}}) {
    EXPECT_EQ(dw_striding_subsample(randn({1, in, 5}, 13), sw).shape(), (mx::Shape{1, out, 6}));
  }
}

TEST(SpeechEncoder, SmallPiecesBehaveAsDescribed) {
  mx::array x = mx::reshape(mx::arange(0.0, 6.0, 1.0, mx::float32), {1, 1, 6});
  const std::vector<double> got = values(glu(x));
  ASSERT_EQ(got.size(), 3u);
  // The last axis splits into values 0, 1, 2 and gates 3, 4, 5, and each value is multiplied by
  // the sigmoid of its gate. For i = 1 that is 1 / (1 + exp(-4)), about 0.982.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], i / (1.0 + std::exp(-(i + 3.0))), 1e-6);
  try {
    // An input without the third axis fails on the shape lookup, and the test pins the text of
    // that error as well as its type.
    glu(mx::zeros({2, 6}));
    ADD_FAILURE() << "no error";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "SmallVector out of range.");
  }
  // Seven channels cannot be split into two equal halves.
  EXPECT_THROW(glu(mx::zeros({1, 1, 7})), std::invalid_argument);
  mx::array b({0.5f, -1.0f, 2.0f});
  // A constant row has zero variance, so after the mean is taken off nothing is left and the
  // output is the bias alone. It also shows that the division stays finite.
  EXPECT_EQ(values(layer_norm(mx::full({2, 3}, 4.0f), mx::ones({3}), b)),
            (std::vector<double>{0.5, -1, 2, 0.5, -1, 2}));
  // Time length kept through the convolution module (kernel 9, 4 frames of padding each side).
  ConvWeights cw;
  cw.kernel_size = 9;
  // Eight filters for four channels, because the gated linear unit halves them again before the
  // depthwise step.
  cw.pointwise_conv1 = randn({8, 1, 4}, 20);
  cw.depthwise_conv = randn({4, 9, 1}, 21);
  // Unit weight and variance with zero bias and mean make the batch norm close to an identity.
  // Only the shape is checked: 5 frames + 8 of padding - 9 + 1 = 5.
  cw.bn_weight = mx::ones({4});
  cw.bn_bias = mx::zeros({4});
  cw.bn_running_mean = mx::zeros({4});
  cw.bn_running_var = mx::ones({4});
  cw.pointwise_conv2 = randn({4, 1, 4}, 22);
  EXPECT_EQ(conv_module(randn({1, 5, 4}, 23), cw).shape(), (mx::Shape{1, 5, 4}));
}

TEST(RelPositionAttention, ShiftTableAndPlainAttention) {
  mx::array x = mx::reshape(mx::array({1.f, 2.f, 3.f, 4.f, 5.f, 6.f}), {1, 1, 2, 3});
  // The shift puts a zero before each row, reads the result as rows of the other length and drops
  // the first of them: 0 1 2 3 0 4 5 6 loses its leading 0 1 and leaves 2 3 0 and 4 5 6.
  EXPECT_EQ(values(rel_shift(x)), (std::vector<double>{2, 3, 0, 4, 5, 6}));
  try {
    rel_shift(mx::zeros({2, 3}));
    ADD_FAILURE() << "no error";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "SmallVector out of range.");
  }

  PosEncodingState st = make_pos_encoding(4, 3, false);
  // Three frames can lie from 2 to -2 apart, which gives 2 * 3 - 1 = 5 rows.
  EXPECT_EQ(st.pe.shape(), (mx::Shape{1, 5, 4}));
  EXPECT_EQ(st.xscale, 1.0f);
  // With scaling on, the factor is the square root of the width, here sqrt(4) = 2.
  EXPECT_EQ(make_pos_encoding(4, 3, true).xscale, 2.0f);
  // The middle row is distance zero, where each sine is 0 and each cosine is 1. The order 0, 0, 1,
  // 1 also shows that the sines fill the first half and the cosines the second, without
  // interleaving.
  EXPECT_EQ(values(mx::slice(st.pe, {0, 2, 0}, {1, 3, 4})), (std::vector<double>{0, 0, 1, 1}));
  // Only this comparison needs the fixture files, so the rest of the test still runs when they are
  // absent.
  if (speech_test::fixture_problem().empty()) {
    EXPECT_LT(speech_test::max_abs_diff(st.pe, ref().at("pos_4_3")), 1e-6);
  }
  PosEncodingState five = make_pos_encoding(4, 5, true);
  mx::array three = mx::ones({1, 3, 4});
  auto [scaled, pos] = apply_pos_encoding(three, five);
  EXPECT_EQ(values(scaled), std::vector<double>(12, 2.0));
  // The table for five frames has nine rows with distance zero at row 4. Three frames need two
  // rows on either side of it, so rows 2 to 6 are taken.
  EXPECT_EQ(values(pos), values(mx::slice(five.pe, {0, 2, 0}, {1, 7, 4})));
  auto [one, pos1] = apply_pos_encoding(mx::ones({1, 1, 4}), five);
  // A single frame has only the distance to itself, the centre row.
  EXPECT_EQ(values(pos1), values(mx::slice(five.pe, {0, 4, 0}, {1, 5, 4})));

  // Zero biases and zero positions: plain attention of the projections.
  RelAttnWeights w;
  w.n_heads = 8;
  w.d_k = 128;
  w.scale = 0.088388346f;
  // A deviation of 0.03 is close to 1 / sqrt(1024), which keeps the projected values at about the
  // same scale as the input.
  w.linear_q = randn({1024, 1024}, 30, 0.03f);
  w.linear_k = randn({1024, 1024}, 31, 0.03f);
  w.linear_v = randn({1024, 1024}, 32, 0.03f);
  w.linear_out = randn({1024, 1024}, 33, 0.03f);
  w.linear_pos = randn({1024, 1024}, 34, 0.03f);
  w.pos_bias_u = mx::zeros({8, 128});
  w.pos_bias_v = mx::zeros({8, 128});
  mx::array in = randn({1, 3, 1024}, 35);
  // The position argument has 5 rows for 3 frames. Zeroing it together with both biases removes
  // the relative part of the scores, so plain attention must give the same result.
  mx::array got = rel_pos_attention(in, in, in, mx::zeros({1, 5, 1024}), w);
  auto heads = [](const mx::array& a) {
    // Splits (1, 3, 1024) into 8 heads of 128 and moves the heads before the frames: (1, 8, 3,
    // 128).
    return mx::transpose(mx::reshape(a, {1, 3, 8, 128}), {0, 2, 1, 3});
  };
  mx::array q = mx::matmul(in, mx::transpose(w.linear_q));
  mx::array k = mx::matmul(in, mx::transpose(w.linear_k));
  mx::array v = mx::matmul(in, mx::transpose(w.linear_v));
  mx::array plain = mx::fast::scaled_dot_product_attention(heads(q), heads(k), heads(v), w.scale);
  // Undoes the head split before the output projection. Transposing first matters, since a direct
  // reshape would mix values of different frames.
  plain = mx::matmul(mx::reshape(mx::transpose(plain, {0, 2, 1, 3}), {1, 3, 1024}),
                     mx::transpose(w.linear_out));
  EXPECT_LT(relative_error(got, plain), 1e-6);
}

// Joint weights that pass the encoder frame through as the logits: relu(frame) x I.
JointWeights identity_joint(int classes) {
  JointWeights j;
  j.enc_w = eye(classes);
  j.enc_b = mx::zeros({classes});
  // Zero weights make the prediction network irrelevant to the logits. The 4 rows match the hidden
  // size of zero_lstm. The frames used with this joint hold no negative values, so the relu leaves
  // them as they are.
  j.pred_w = mx::zeros({4, classes});
  j.pred_b = mx::zeros({classes});
  j.out_w = eye(classes);
  j.out_b = mx::zeros({classes});
  j.num_classes = classes;
  return j;
}

LSTMStackWeights zero_lstm() {
  LSTMStackWeights s;
  s.hidden = 4;
  for (int l = 0; l < 2; ++l) {
    LSTMCellWeights c;
    // Embeddings of width 3 go into 4 gates x 4 hidden units = 16 columns.
    c.w_ih = mx::zeros({3, 16});
    c.w_hh = mx::zeros({4, 16});
    c.b_ih = mx::zeros({16});
    c.b_hh = mx::zeros({16});
    c.hidden = 4;
    s.layers.push_back(c);
  }
  // The second layer reads the 4 outputs of the first instead of an embedding of width 3.
  s.layers[1].w_ih = mx::zeros({4, 16});
  return s;
}

TEST(SpeechDecoder, ScriptedTokenAndDurationWalk) {
  // Four tokens (3 = blank), then durations 0..5: logits per frame are the frame itself.
  const int classes = 4 + 6;
  // Sets one peak among the tokens and one among the durations, since the two groups are decided
  // separately. For example, frame(1, 2) sets entries 1 and 6.
  auto frame = [&](int token, int duration) {
    std::vector<float> row(static_cast<size_t>(classes), 0.0f);
    row[static_cast<size_t>(token)] = 1.0f;
    row[static_cast<size_t>(4 + duration)] = 1.0f;
    return row;
  };
  TDTConfig config;
  config.blank_id = 3;
  config.durations = {0, 1, 2, 3, 4, 5};
  struct Case {
    std::vector<std::pair<int, int>> frames;  // (token, duration index) per frame
    std::vector<std::tuple<int, float, float>> want;
  };
  std::vector<std::pair<int, int>> long_walk(30, {3, 1});
  // Blanks of duration 1 step through the frames one by one until frame 25, where token 2 with
  // duration 3 appears. It should start at 25 x 0.04 = 1.0 and last 3 x 0.04 = 0.12.
  long_walk[25] = {2, 3};
  // The first case has no frames at all and must give no tokens instead of an error.
  const std::vector<Case> cases = {
      {{}, {}},
      // Zero-duration blanks: after ten the walk moves on by one frame.
      {{{3, 0}, {1, 1}}, {{1, 0.04f, 0.04f}}},
      // A token with duration 0 repeats on its frame ten times, then the frame advances.
      {{{0, 0}}, std::vector<std::tuple<int, float, float>>(10, {0, 0.0f, 0.0f})},
      {long_walk, {{2, 1.0f, 0.12f}}},
  };
  // One row per token id including the blank, as wide as the input of the first zero_lstm layer.
  const mx::array embed = mx::zeros({4, 3});
  const LSTMStackWeights lstm = zero_lstm();
  const JointWeights joint = identity_joint(classes);
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    std::vector<float> data;
    for (auto [t, d] : cases[c].frames) {
      std::vector<float> row = frame(t, d);
      data.insert(data.end(), row.begin(), row.end());
    }
    const int t = static_cast<int>(cases[c].frames.size());
    mx::array enc = mx::array(data.begin(), {1, t, classes});
    std::vector<TDTToken> got = tdt_greedy_decode(enc, config, embed, lstm, joint);
    ASSERT_EQ(got.size(), cases[c].want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, std::get<0>(cases[c].want[i]));
      EXPECT_FLOAT_EQ(got[i].start, std::get<1>(cases[c].want[i]));
      EXPECT_FLOAT_EQ(got[i].duration, std::get<2>(cases[c].want[i]));
      // The walk fills in ids and times only; turning ids into text is a separate step,
      // decode_tokens.
      EXPECT_TRUE(got[i].text.empty());
    }
  }
}

TEST(SpeechDecoder, CtcCollapsesRepeatsAndBlanks) {
  const std::vector<int> ids = {3, 3, 0, 3, 5, 5, 0};
  std::vector<float> data(ids.size() * 6, 0.0f);
  for (size_t i = 0; i < ids.size(); ++i) data[i * 6 + static_cast<size_t>(ids[i])] = 1.0f;
  // The identity weight passes the one-hot frames through as logits, so the best class of each
  // frame is exactly the id listed above.
  CTCWeights w{eye(6), mx::zeros({6})};
  mx::array enc(data.begin(), {1, static_cast<int>(ids.size()), 6});
  // With 0 as blank, the repeated 3 and the repeated 5 each collapse into one, but the blank
  // between the two runs of 3 keeps them as separate tokens.
  EXPECT_EQ(ctc_greedy_decode(enc, w, 0), (std::vector<int32_t>{3, 3, 5}));
}

TEST(SpeechText, DecodeTokensSkipsAndMarks) {
  // Twelve entries make 11 the last valid id, so the ids -1 and 12 in the cases below lie just
  // outside the range on either side and must be skipped.
  std::vector<std::string> vocab(12, "x");
  // The three bytes are U+2581, the mark for the start of a word, which decoding turns into a
  // space.
  vocab[5] = "\xE2\x96\x81he";
  vocab[9] = "llo";
  vocab[1] = "<|en|>";
  vocab[2] = "<unk>";
  vocab[3] = "<pad>";
  vocab[4] = "<s>";
  // The literal is split because a hex escape takes in as many hex digits as follow: "\x81a" would
  // be read as one escape that includes the letter a.
  vocab[6] =
      "\xE2\x96\x81\xE2\x96\x81"
      "a";
  vocab[7] = "<||>";
  vocab[8] = "\"q\\";
  struct Case {
    std::vector<int32_t> ids;
    std::string want;
  };
  // Pieces in the <|...|> form, even the empty <||>, and <unk> and <pad> are dropped, while <s> is
  // ordinary text. Quotes and backslashes come out unescaped, and a leading space is not trimmed.
  const std::vector<Case> cases = {
      {{5, 9}, " hello"}, {{1, 2, 3, 7}, ""}, {{4}, "<s>"}, {{-1, 12, 9}, "llo"},
      {{6}, "  a"},       {{8}, "\"q\\"},     {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_tokens(c.ids, vocab), c.want);
}

// A file with the fixed names of the given layers (tiny shapes) and no vocabulary unless asked.
void write_model(const std::filesystem::path& dir, int layers, bool drop_bias_u, bool vocab) {
  std::unordered_map<std::string, mx::array> t;
  for (int i = 0; i < layers; ++i) {
    const std::string p = "encoder.layers." + std::to_string(i) + ".";
    // The layer number is stored as the value, so a test can tell which layer of the file ended up
    // in which record.
    t.insert_or_assign(p + "norm_out.weight", mx::full({2}, static_cast<float>(i)));
    t.insert_or_assign(p + "feed_forward1.linear1.weight", mx::ones({2, 2}));
    t.insert_or_assign(p + "conv.batch_norm.running_var", mx::ones({2}));
    if (!(drop_bias_u && i == 3))
      t.insert_or_assign(p + "self_attn.pos_bias_u", mx::ones({8, 128}));
  }
  // Names the loader does not ask for: it reads only LSTM layers 0 and 1, and extra tensors must
  // do no harm.
  t.insert_or_assign("decoder.prediction.dec_rnn.lstm.2.Wx", mx::ones({2}));
  t.insert_or_assign("joint.enc.bias", mx::ones({3}));
  t.insert_or_assign("unrelated", mx::ones({1}));
  std::filesystem::create_directories(dir);
  mx::save_safetensors((dir / "model.safetensors").string(), t);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before anything reads it.
  if (vocab) std::ofstream(dir / kVocabFileName) << "<unk>\n\xE2\x96\x81hi\nthere\n";
}

TEST(SpeechLoader, FixedNamesEmptyArraysAndTheVocabularyFile) {
  testkit::TempDir tmp("stt-loader");
  write_model(tmp.path() / "a", 32, true, true);
  const auto a = mx::load_safetensors((tmp.path() / "a" / "model.safetensors").string());
  // Called directly because load_parakeet would refuse so incomplete a file. This shows what the
  // loaders do without the check: the 24 layers are a constant, and the file's layers 24 to 31 are
  // ignored.
  ParakeetModel m = parakeet_records(a.first);
  EXPECT_EQ(m.layers.size(), 24u);
  EXPECT_EQ(m.n_layers, 24);
  EXPECT_EQ(m.d_model, 1024);
  // Layer 3 was written without this tensor, so it gets the empty array, while layer 4 next to it
  // is intact.
  EXPECT_EQ(m.layers[3].attn.pos_bias_u.shape(), (mx::Shape{0}));
  EXPECT_EQ(m.layers[3].attn.pos_bias_u.dtype(), mx::float32);
  EXPECT_EQ(m.layers[4].attn.pos_bias_u.shape(), (mx::Shape{8, 128}));
  EXPECT_EQ(values(m.layers[10].norm_out_w), (std::vector<double>{10, 10}));
  EXPECT_EQ(values(m.layers[5].norm_out_w), (std::vector<double>{5, 5}));
  EXPECT_EQ(m.layers[0].attn.n_heads, 8);
  EXPECT_EQ(m.layers[0].attn.d_k, 128);
  EXPECT_FLOAT_EQ(m.layers[0].attn.scale, 0.088388346f);
  EXPECT_EQ(m.layers[0].conv.kernel_size, 9);
  EXPECT_EQ(m.subsampling.conv_w.size(), 5u);
  EXPECT_EQ(m.subsampling.channels, 256);
  EXPECT_EQ(m.subsampling.n_stages, 3);
  ASSERT_EQ(m.lstm.layers.size(), 2u);
  for (const LSTMCellWeights& c : m.lstm.layers) {
    // Present although the file has no such tensor, because the loader makes this bias itself.
    EXPECT_EQ(c.b_hh.shape(), (mx::Shape{2560}));
    EXPECT_EQ(c.hidden, 640);
  }
  EXPECT_EQ(m.lstm.hidden, 640);
  EXPECT_EQ(m.joint.num_classes, 8198);
  EXPECT_EQ(m.joint.enc_b.shape(), (mx::Shape{3}));
  EXPECT_EQ(m.embed.shape(), (mx::Shape{0}));
  // Still the scalar placeholder with no dimensions. An empty array from a failed lookup would
  // have one dimension, so this shows that no lookup was made.
  EXPECT_EQ(m.layers[0].pos_emb.ndim(), 0);
  EXPECT_EQ(load_vocab((tmp.path() / "a" / kVocabFileName).string()),
            (std::vector<std::string>{"<unk>", "\xE2\x96\x81hi", "there"}));

  write_model(tmp.path() / "b", 12, false, true);
  const auto b = mx::load_safetensors((tmp.path() / "b" / "model.safetensors").string());
  ParakeetModel twelve = parakeet_records(b.first);
  EXPECT_EQ(twelve.layers[11].norm_out_w.shape(), (mx::Shape{2}));
  // The file stops at layer 11. The remaining records exist all the same, with empty arrays in
  // place of their tensors.
  for (size_t i = 12; i < 24; ++i) {
    EXPECT_EQ(twelve.layers[i].norm_out_w.shape(), (mx::Shape{0}));
    EXPECT_EQ(twelve.layers[i].attn.linear_q.shape(), (mx::Shape{0}));
    EXPECT_EQ(twelve.layers[i].conv.bn_running_var.shape(), (mx::Shape{0}));
  }

  write_model(tmp.path() / "c", 1, false, false);
  try {
    // This file also lacks most tensors, but the vocabulary is read before the check, so its error
    // is the one that comes out.
    load_parakeet((tmp.path() / "c" / "model.safetensors").string());
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "load_parakeet: missing vocabulary file: " +
                                         (tmp.path() / "c" / kVocabFileName).string());
  }
  // The argument has to be the weights file itself: neither a directory nor a name that matches no
  // file is resolved to one.
  EXPECT_THROW(load_parakeet(tmp.path().string()), std::runtime_error);
  EXPECT_THROW(load_parakeet("mlx-community/parakeet-tdt-0.6b-v3"), std::runtime_error);
}

// A file without a tensor the encoder or decoder reads, or with one in another shape, is refused
// at load naming the first such tensor, instead of loading as ready and failing every request.
TEST(SpeechLoader, AFileWithoutEveryTensorTheModelReadsIsRefusedNamingIt) {
  testkit::TempDir tmp("stt-loader");
  // The vocabulary is written here so that loading gets as far as the tensor check. No subsampling
  // tensor is in the file, so the first entry of the expected list is the one reported.
  write_model(tmp.path() / "a", 32, true, true);
  const std::string partial = (tmp.path() / "a" / "model.safetensors").string();
  try {
    load_parakeet(partial);
    ADD_FAILURE() << "a file of a few tensors loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "load_parakeet: " + partial +
                                         ": the model's tensor encoder.pre_encode.conv.0.weight "
                                         "is missing");
  }

  // Placed after the part that makes its own file, so that part runs even without the fixtures.
  REQUIRE_SPEECH_FIXTURES();
  const std::string file = speech_test::model_file().string();
  const auto whole = mx::load_safetensors(file);
  EXPECT_NO_THROW(check_parakeet_weights(whole.first, file));
  // Equal to the blank id used in the decoder test: the blank is the first id after the last piece
  // and has no text of its own.
  EXPECT_EQ(model().vocab.size(), 8191u);
  struct Case {
    const char* tensor;
    std::optional<mx::Shape> shape;  // none: the tensor is left out
    const char* error;               // after the file's path
  };
  // The expected shapes show when a free width becomes known. The first tensor in the list finds
  // its input width unbound and prints "*", while the feed-forward width 64 and the joint width 32
  // were bound by tensors that come earlier.
  const Case cases[] = {
      {"encoder.layers.7.conv.depthwise_conv.weight", std::nullopt,
       ": the model's tensor encoder.layers.7.conv.depthwise_conv.weight is missing"},
      {"decoder.prediction.dec_rnn.lstm.1.bias", std::nullopt,
       ": the model's tensor decoder.prediction.dec_rnn.lstm.1.bias is missing"},
      {"encoder.layers.0.self_attn.linear_q.weight", mx::Shape{1024, 512},
       ": the model's tensor encoder.layers.0.self_attn.linear_q.weight has shape (1024, 512), "
       "where the model reads (1024, 1024)"},
      {"encoder.pre_encode.conv.0.weight", mx::Shape{256, 3, 3},
       ": the model's tensor encoder.pre_encode.conv.0.weight has shape (256, 3, 3), where the "
       "model reads (256, 3, 3, *)"},
      // The feed-forward width of every layer is the one the first layer set.
      {"encoder.layers.23.feed_forward2.linear2.weight", mx::Shape{1024, 65},
       ": the model's tensor encoder.layers.23.feed_forward2.linear2.weight has shape (1024, "
       "65), where the model reads (1024, 64)"},
      {"joint.pred.weight", mx::Shape{640, 31},
       ": the model's tensor joint.pred.weight has shape (640, 31), where the model reads (640, "
       "32)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tensor);
    // Each case changes a fresh copy, so one case's damage does not reach the next. The copy is
    // cheap, since the entries share their tensors.
    WeightMap map = whole.first;
    if (c.shape) {
      map.insert_or_assign(c.tensor, mx::zeros(*c.shape));
    } else {
      map.erase(c.tensor);
    }
    try {
      check_parakeet_weights(map, file);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "load_parakeet: " + file + c.error);
    }
  }
}

}  // namespace
}  // namespace yul::audio::stt::parakeet
