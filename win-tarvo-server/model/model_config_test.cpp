// ModelConfig from config.json files shaped like real checkpoints, and the reading conventions.
#include "win-tarvo-server/model/model_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"

namespace quon {
namespace {

using ScopedEnv = testkit::ScopedEnv;

// Returns the directory, not a file, because load_config appends config.json and
// preprocessor_config.json itself.
std::string fixture(const std::string& name) {
  return (testkit::source_dir() / "win-tarvo-server/model/testdata/configs" / name).string();
}

// Writes a config.json (and optionally preprocessor_config.json) into a fresh directory.
class ConfigDir {
 public:
  // An empty pre writes no preprocessor file, so the default argument exercises the path where
  // that file is absent. Both files are written before load() can be called, and load() returns
  // its result by value, so a test may keep the config after a temporary ConfigDir is gone.
  explicit ConfigDir(const std::string& config, const std::string& pre = "") {
    testkit::write_file(dir_.path() / "config.json", config);
    if (!pre.empty()) testkit::write_file(dir_.path() / "preprocessor_config.json", pre);
  }
  ModelConfig load() const { return load_config(dir_.path().string()); }
  std::string path() const { return dir_.path().string(); }

 private:
  testkit::TempDir dir_;
};

// Turns the outcome of a load into one string, so a single comparison covers both failure and
// success; "no error" marks a load that returned. It catches std::exception, so only the message
// is checked here, not the exception type.
std::string load_error(const std::string& config) {
  try {
    ConfigDir(config).load();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Both variables change what load_config returns, so each test starts with them held at null and a
// value in the developer's shell cannot alter the expected numbers. GoogleTest builds a new
// fixture object per test; a test that needs a value nests its own ScopedEnv inside.
class ModelConfigTest : public ::testing::Test {
 protected:
  ScopedEnv ctx_{"QETA_MAX_CONTEXT", nullptr};
  ScopedEnv arch_{"QETA_ARCH", nullptr};
};

TEST_F(ModelConfigTest, Qwen3Dense) {
  ModelConfig c = load_config(fixture("qwen3_dense"));
  EXPECT_EQ(c.arch, "Qwen3ForCausalLM");
  EXPECT_EQ(c.model_type, "qwen3");
  EXPECT_EQ(c.hidden_size, 4096);
  EXPECT_EQ(c.num_hidden_layers, 36);
  EXPECT_EQ(c.num_attention_heads, 32);
  EXPECT_EQ(c.num_key_value_heads, 8);
  EXPECT_EQ(c.head_dim, 128);
  EXPECT_EQ(c.intermediate_size, 12288);
  EXPECT_EQ(c.vocab_size, 151936);
  EXPECT_EQ(c.max_position_embeddings, 40960);  // as declared; a load may fit it to memory
  EXPECT_EQ(c.rope_theta, 1000000.0f);
  EXPECT_EQ(c.rms_norm_eps, 1e-6f);
  EXPECT_EQ(c.eos_token_id, 151645);
  EXPECT_EQ(c.bos_token_id, 151643);
  EXPECT_EQ(c.pad_token_id, -1);
  EXPECT_EQ(c.quant_bits, 0);
  EXPECT_EQ(c.num_experts, 0);
  EXPECT_FALSE(c.mla);
  EXPECT_FALSE(c.qwen4_exp);
  EXPECT_FALSE(c.tie_word_embeddings);
  EXPECT_EQ(c.layer_type(0), "full_attention");
  EXPECT_EQ(c.layer_type(35), "full_attention");
}

// The variable acts as an upper limit on the declared context of 40960: 16384 is lower and wins,
// while 100000 is higher and leaves 40960. The second guard is created while the first is alive,
// and they are destroyed in reverse order, so the settings unwind correctly.
TEST_F(ModelConfigTest, ServingContextFollowsVariable) {
  ScopedEnv cap("QETA_MAX_CONTEXT", "16384");
  EXPECT_EQ(load_config(fixture("qwen3_dense")).max_position_embeddings, 16384);
  ScopedEnv big("QETA_MAX_CONTEXT", "100000");
  EXPECT_EQ(load_config(fixture("qwen3_dense")).max_position_embeddings, 40960);
}

TEST_F(ModelConfigTest, Qwen3MoeWithNumExperts) {
  ModelConfig c = load_config(fixture("qwen3_moe"));
  EXPECT_EQ(c.arch, "Qwen3MoeForCausalLM");
  EXPECT_EQ(c.num_experts, 128);
  EXPECT_EQ(c.num_experts_per_tok, 8);
  EXPECT_EQ(c.moe_intermediate_size, 768);
  EXPECT_TRUE(c.norm_topk_prob);
  EXPECT_EQ(c.quant_bits, 4);
  EXPECT_EQ(c.quant_group_size, 64);
  EXPECT_EQ(c.quant_mode, "affine");
  EXPECT_TRUE(c.quant_tensors.empty());
}

TEST_F(ModelConfigTest, MixtralWithNumLocalExperts) {
  ModelConfig c = load_config(fixture("mixtral"));
  EXPECT_EQ(c.num_experts, 8);
  EXPECT_EQ(c.num_experts_per_tok, 2);
  EXPECT_EQ(c.moe_intermediate_size, 14336);
  // The struct default is 1e-6, so this value can only be right if it was read from the file.
  EXPECT_EQ(c.rms_norm_eps, 1e-5f);
  EXPECT_EQ(c.head_dim, 128);
}

TEST_F(ModelConfigTest, DeepseekLatentAttention) {
  ModelConfig c = load_config(fixture("deepseek_v2"));
  // A fatal assertion is needed here: the lines below dereference the optional, which is undefined
  // behaviour when it is empty.
  ASSERT_TRUE(c.mla);
  EXPECT_EQ(c.mla->kv_lora_rank, 512);
  EXPECT_EQ(c.mla->q_lora_rank, 0);  // null in the file
  EXPECT_EQ(c.mla->qk_nope_head_dim, 128);
  EXPECT_EQ(c.mla->qk_rope_head_dim, 64);
  EXPECT_EQ(c.mla->v_head_dim, 128);
  EXPECT_EQ(c.mla->rope_scaling_factor, 40.0f);
  EXPECT_EQ(c.mla->original_max_position_embeddings, 4096.0f);
  EXPECT_EQ(c.mla->beta_fast, 32.0f);
  EXPECT_EQ(c.mla->beta_slow, 1.0f);
  // The f suffix matters. The field is a float, and the double 0.707 would not compare equal to
  // it.
  EXPECT_EQ(c.mla->mscale, 0.707f);
  EXPECT_EQ(c.mla->mscale_all_dim, 0.707f);
  EXPECT_EQ(c.num_experts, 0);  // n_routed_experts is not one of the expert-count keys
  EXPECT_EQ(c.moe_intermediate_size, 1408);
  EXPECT_EQ(c.first_k_dense_replace, 1);
  EXPECT_FALSE(c.norm_topk_prob);
  EXPECT_EQ(c.routed_scaling_factor, 1.0f);
}

TEST_F(ModelConfigTest, IncompleteLatentAttentionFails) {
  try {
    load_config(fixture("mla_incomplete"));
    // Reached only when the load returns normally; without it, a load that stopped raising would
    // let the test pass unnoticed.
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "config.json: MLA config is partially specified; missing/zero: v_head_dim (all "
                 "four are required to reconstruct K/V from the latent)");
  }
  // One positive size among the four makes the block partial, so the three others are named. The
  // whole text is compared, including the order with qk_rope_head_dim before qk_nope_head_dim, so
  // rewording or reordering the message breaks this test.
  EXPECT_EQ(load_error(R"({"kv_lora_rank":512})"),
            "config.json: MLA config is partially specified; missing/zero: qk_rope_head_dim, "
            "qk_nope_head_dim, v_head_dim (all four are required to reconstruct K/V from the "
            "latent)");
  // The four required sizes are positive, so the block is accepted even though q_lora_rank is 0.
  // Inside rope_scaling a string or null keeps the field's default, 1 for factor and 32 for
  // beta_fast, unlike hidden_size, where a string reads as 0.
  ModelConfig ok = ConfigDir(R"({"kv_lora_rank":1,"qk_rope_head_dim":2,"qk_nope_head_dim":3,
      "v_head_dim":4,"q_lora_rank":0,"rope_scaling":{"factor":"x","beta_fast":null}})")
                       .load();
  ASSERT_TRUE(ok.mla);
  EXPECT_EQ(ok.mla->rope_scaling_factor, 1.0f);
  EXPECT_EQ(ok.mla->beta_fast, 32.0f);
}

// The latent-attention family without its widths is refused at load, naming the keys; other
// architectures without them load as before.
TEST_F(ModelConfigTest, DeepseekWithoutLatentWidthsFails) {
  // With none of the four sizes given, the partial-block check has nothing to object to, so a
  // separate check tied to the architecture must raise. Its message lists the keys in a different
  // order from the partial-block message.
  EXPECT_EQ(load_error(R"({"architectures":["DeepseekV2ForCausalLM"],"hidden_size":64,
                           "quantization":{"bits":4,"group_size":32}})"),
            "config.json: DeepseekV2ForCausalLM needs the latent-attention widths; missing: "
            "kv_lora_rank, qk_nope_head_dim, qk_rope_head_dim, v_head_dim");
  EXPECT_EQ(load_error(R"({"architectures":["LlamaForCausalLM"],"hidden_size":64})"), "no error");
}

TEST_F(ModelConfigTest, VisionModelWithPerTensorQuantisation) {
  // Capturing has to start before the load, since the count line is written during it. GoogleTest
  // allows one stderr capture at a time, so each start needs its matching GetCapturedStderr.
  testing::internal::CaptureStderr();
  ModelConfig c = load_config(fixture("vision_quant"));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[mlx-tarvo] mixed quant: 2 per-tensor specs loaded\n");
  EXPECT_EQ(c.arch, "Qwen3_5ForConditionalGeneration");
  EXPECT_EQ(c.model_type, "qwen3_5_text");
  EXPECT_EQ(c.hidden_size, 4096);
  EXPECT_EQ(c.head_dim, 256);
  EXPECT_EQ(c.num_hidden_layers, 4);
  EXPECT_EQ(c.full_attention_interval, 4);
  EXPECT_TRUE(c.attn_output_gate);
  EXPECT_EQ(c.rope_theta, 10000000.0f);
  EXPECT_EQ(c.partial_rotary_factor, 0.25f);
  EXPECT_EQ(c.linear_key_head_dim, 128);
  EXPECT_EQ(c.linear_num_key_heads, 16);
  EXPECT_EQ(c.linear_num_value_heads, 32);
  EXPECT_EQ(c.linear_value_head_dim, 128);
  EXPECT_EQ(c.linear_conv_kernel_dim, 4);
  ASSERT_EQ(c.layer_types.size(), 4u);
  EXPECT_EQ(c.layer_type(0), "linear_attention");
  EXPECT_EQ(c.layer_type(3), "full_attention");
  // Index 4 is one past the four listed layers, so this answer comes from the fallback and not
  // from the list.
  EXPECT_EQ(c.layer_type(4), "full_attention");
  EXPECT_EQ(c.eos_token_id, 248046);
  EXPECT_EQ(c.bos_token_id, -1);

  EXPECT_EQ(c.quant_bits, 4);
  EXPECT_EQ(c.quant_group_size, 64);
  EXPECT_EQ(c.quant_mode, "affine");
  // Stops the test on a wrong count, before the at() calls below could throw for a missing key.
  ASSERT_EQ(c.quant_tensors.size(), 2u);
  EXPECT_EQ(c.quant_tensors.at("language_model.model.embed_tokens").bits, 8);
  EXPECT_EQ(c.quant_tensors.at("language_model.model.embed_tokens").group_size, 64);
  EXPECT_EQ(c.quant_tensors.at("language_model.lm_head").bits, 6);
  EXPECT_EQ(c.quant_tensors.at("language_model.lm_head").group_size, 32);

  EXPECT_EQ(c.vision_model_type, "qwen2_5_vl");
  EXPECT_EQ(c.image_token_id, 248056);
  EXPECT_EQ(c.vision_start_token_id, 248053);
  EXPECT_EQ(c.vision_end_token_id, 248054);
  EXPECT_EQ(c.video_token_id, 248057);
  EXPECT_EQ(c.patch_size, 16);
  EXPECT_EQ(c.spatial_merge_size, 2);
  EXPECT_EQ(c.temporal_patch_size, 2);
  EXPECT_TRUE(c.has_image_norm);
  EXPECT_EQ(c.image_mean[2], 0.5f);
  EXPECT_EQ(c.image_std[0], 0.5f);
}

TEST_F(ModelConfigTest, Qwen4ExpBlock) {
  ModelConfig c = load_config(fixture("qwen4_exp"));
  ASSERT_TRUE(c.qwen4_exp);
  const Qwen4ExpConfig& q = *c.qwen4_exp;
  EXPECT_EQ(q.hc_count, 4);
  EXPECT_EQ(q.hc_lowrank, 32);
  EXPECT_EQ(q.indexer_n_heads, 8);
  EXPECT_EQ(q.indexer_kv_heads, 1);
  EXPECT_EQ(q.indexer_head_dim, 64);
  EXPECT_EQ(q.indexer_budget, 2048);
  EXPECT_EQ(q.indexer_compress_ratio, 4);
  EXPECT_EQ(q.ngram_size, 3);
  EXPECT_EQ(q.heads_per_ngram, 2);
  EXPECT_EQ(q.ngram_vocab_size_base, 1000003);
  EXPECT_EQ(q.make_ngram_vocab_size_divisible_by, 64);
  EXPECT_EQ(q.split_ngram_parts, 2);
  EXPECT_EQ(q.ple_embed_dim, 256);
  EXPECT_EQ(q.ple_conv_kernel_size, 3);
  // The negative id and the repeated 0 both survive, so the list must not be filtered or
  // deduplicated on load. The extra parentheses keep the macro from splitting its arguments at the
  // commas in the braces.
  EXPECT_EQ(q.ple_layer_ids, (std::vector<int>{0, 4, -2, 0}));
  EXPECT_EQ(q.seed, 1234);
  EXPECT_EQ(q.shared_expert_intermediate_size, 2816);
  EXPECT_FALSE(q.output_gate_sigmoid);
  EXPECT_EQ(c.max_position_embeddings, 8192);
  EXPECT_EQ(c.eos_token_id, 7);  // top level counts when the text section has none
  EXPECT_EQ(c.pad_token_id, 0);
  EXPECT_EQ(c.vision_model_type, "");  // no vision encoder for this family
  EXPECT_EQ(c.patch_size, 14);
  EXPECT_FALSE(c.has_image_norm);
}

TEST_F(ModelConfigTest, Qwen4ExpCompletenessAndDefaults) {
  // A fragment without braces, so each case can append the keys it varies. ngram_size is left out
  // on purpose: with 1 the block counts as incomplete, with 2 it loads, while 1 is enough for the
  // keys listed here.
  const char* complete =
      R"("hc_count":1,"hc_lowrank":1,"heads_per_ngram":1,"split_ngram_parts":1,
         "ple_embed_dim":1,"shared_expert_intermediate_size":1)";
  EXPECT_EQ(load_error(std::string("{") + complete + R"(,"ngram_size":1})"),
            "config.json: incomplete qwen4_exp block");
  ModelConfig c = ConfigDir(std::string("{") + complete + R"(,"ngram_size":2,"seed":"x"})").load();
  ASSERT_TRUE(c.qwen4_exp);
  EXPECT_EQ(c.qwen4_exp->seed, 0);  // present but not a number
  EXPECT_TRUE(c.qwen4_exp->output_gate_sigmoid);
  // The gate defaults to sigmoid only when output_gate_type is absent. A present value that is not
  // the string "sigmoid", here the number 1, turns it off.
  c = ConfigDir(std::string("{") + complete + R"(,"ngram_size":2,"output_gate_type":1})").load();
  EXPECT_FALSE(c.qwen4_exp->output_gate_sigmoid);
  c = ConfigDir(std::string("{") + complete +
                R"(,"ngram_size":2,"output_gate_type":"sigmoid","ple_layer_ids":5})")
          .load();
  EXPECT_TRUE(c.qwen4_exp->output_gate_sigmoid);
  // A ple_layer_ids that is not an array yields an empty list and does not fail the load.
  EXPECT_TRUE(c.qwen4_exp->ple_layer_ids.empty());
  // Without hc_count the block keys never fail the load.
  EXPECT_FALSE(ConfigDir(R"({"ngram_size":1,"hc_lowrank":0})").load().qwen4_exp);
}

// No key is mandatory on its own, so an empty object loads and leaves the defaults. Token ids
// default to -1 and not 0 because 0 can be a real id, as pad_token_id shows in the qwen4_exp test.
TEST_F(ModelConfigTest, EmptyObjectDefaults) {
  ModelConfig c = ConfigDir("{}").load();
  EXPECT_EQ(c.arch, "");
  EXPECT_EQ(c.model_type, "");
  EXPECT_EQ(c.hidden_size, 0);
  EXPECT_EQ(c.num_key_value_heads, 0);
  EXPECT_EQ(c.head_dim, 0);
  EXPECT_EQ(c.max_position_embeddings, 4096);
  EXPECT_EQ(c.rope_theta, 10000.0f);
  EXPECT_EQ(c.partial_rotary_factor, 1.0f);
  EXPECT_EQ(c.rms_norm_eps, 1e-6f);
  EXPECT_EQ(c.quant_bits, 0);
  EXPECT_EQ(c.quant_group_size, 64);
  EXPECT_EQ(c.quant_mode, "affine");
  EXPECT_EQ(c.eos_token_id, -1);
  EXPECT_EQ(c.bos_token_id, -1);
  EXPECT_EQ(c.pad_token_id, -1);
  EXPECT_EQ(c.image_token_id, -1);
  EXPECT_TRUE(c.norm_topk_prob);
  EXPECT_EQ(c.routed_scaling_factor, 1.0f);
  EXPECT_FALSE(c.mla);
  EXPECT_FALSE(c.qwen4_exp);
  EXPECT_EQ(c.vision_model_type, "");
  EXPECT_FALSE(c.has_image_norm);
  EXPECT_FALSE(c.rope_traditional);
}

TEST_F(ModelConfigTest, ReadingConventions) {
  ModelConfig c = ConfigDir(R"({"hidden_size":4096,"num_attention_heads":32})").load();
  // Derived as hidden_size / num_attention_heads, 4096 / 32 = 128. The key-value head count, also
  // absent, takes the attention head count of 32.
  EXPECT_EQ(c.head_dim, 128);
  EXPECT_EQ(c.num_key_value_heads, 32);
  // Without a head count the divisor acts as 1, giving 4096 / 1 and avoiding a division by zero.
  EXPECT_EQ(ConfigDir(R"({"hidden_size":4096})").load().head_dim, 4096);

  // A present key of the wrong type does not raise; it reads as 0, false or empty text. Numbers
  // are converted to int, with the fraction dropped and the range limited.
  c = ConfigDir(R"({"hidden_size":"4096","num_hidden_layers":7.9,"vocab_size":-3.7,
      "intermediate_size":1e30,"eos_token_id":[1,2],"attention_bias":1,"model_type":5,
      "max_position_embeddings":null})")
          .load();
  EXPECT_EQ(c.hidden_size, 0);
  EXPECT_EQ(c.num_hidden_layers, 7);
  // Truncation goes toward zero; rounding down would give -4.
  EXPECT_EQ(c.vocab_size, -3);
  EXPECT_EQ(c.intermediate_size, INT32_MAX);  // saturates instead of overflowing
  // The -1 default is for an absent key. An array is present but is not a number, so it reads as 0
  // and neither element is picked.
  EXPECT_EQ(c.eos_token_id, 0);
  EXPECT_FALSE(c.attention_bias);
  EXPECT_EQ(c.model_type, "");
  EXPECT_EQ(c.max_position_embeddings, 4096);  // null reads 0, served as the default

  // text_config holds the text keys; the top-level eos still counts when the section lacks it.
  c = ConfigDir(R"({"hidden_size":99,"eos_token_id":5,"text_config":{"hidden_size":64}})").load();
  EXPECT_EQ(c.hidden_size, 64);
  EXPECT_EQ(c.eos_token_id, 5);
  // When both levels give an eos id, the text section wins.
  c = ConfigDir(R"({"eos_token_id":5,"text_config":{"eos_token_id":6}})").load();
  EXPECT_EQ(c.eos_token_id, 6);
  // A text_config that is not an object still replaces the top level.
  EXPECT_EQ(ConfigDir(R"({"hidden_size":99,"text_config":null})").load().hidden_size, 0);

  // Once rope_parameters is an object, the rotary keys are taken from it alone: the outer
  // partial_rotary_factor of 0.25 is ignored and the default 1 stays. A null rope_parameters,
  // tested next, falls back to the outer keys, whereas a null text_config does replace the top
  // level.
  c = ConfigDir(R"({"rope_parameters":{"rope_theta":5000000},"partial_rotary_factor":0.25})")
          .load();
  EXPECT_EQ(c.rope_theta, 5000000.0f);
  EXPECT_EQ(c.partial_rotary_factor, 1.0f);
  c = ConfigDir(R"({"rope_parameters":null,"rope_theta":500000,"partial_rotary_factor":0.5})")
          .load();
  EXPECT_EQ(c.rope_theta, 500000.0f);
  EXPECT_EQ(c.partial_rotary_factor, 0.5f);

  EXPECT_TRUE(
      ConfigDir(R"({"text_config":{"tie_word_embeddings":true}})").load().tie_word_embeddings);
  // The two levels combine as a logical or: a true at the top holds even against an explicit false
  // in the section, unlike the eos id, where the section wins.
  EXPECT_TRUE(
      ConfigDir(R"({"tie_word_embeddings":true,"text_config":{"tie_word_embeddings":false}})")
          .load()
          .tie_word_embeddings);
}

TEST_F(ModelConfigTest, QuantisationSections) {
  // Keeps the per-tensor count line out of the test output; its text is not checked here.
  testing::internal::CaptureStderr();
  // A null quantization does not hide quantization_config. Inside the section, an object member
  // such as lm_head is a per-tensor spec named by its key, beside the section-wide bits,
  // group_size and mode.
  ModelConfig c = ConfigDir(R"({"quantization":null,"quantization_config":{"bits":8,
      "group_size":32,"mode":"mxfp4","lm_head":{"bits":6}}})")
                      .load();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.quant_bits, 8);
  EXPECT_EQ(c.quant_group_size, 32);
  EXPECT_EQ(c.quant_mode, "mxfp4");
  ASSERT_EQ(c.quant_tensors.size(), 1u);
  EXPECT_EQ(c.quant_tensors.at("lm_head").group_size, 32);  // inherits the section's size
  // A per-tensor object without bits gives no spec, even though it sets a group_size.
  c = ConfigDir(R"({"quantization":{"bits":4,"model.x":{"group_size":16}}})").load();
  EXPECT_TRUE(c.quant_tensors.empty());
}

TEST_F(ModelConfigTest, VisionOnlyWithVisionConfig) {
  // The image token ids stand at the top level but are read only when a vision_config is there, so
  // a text model that carries them keeps -1.
  ModelConfig c = ConfigDir(R"({"image_token_id":5,"vision_start_token_id":6})").load();
  EXPECT_EQ(c.image_token_id, -1);
  EXPECT_EQ(c.vision_start_token_id, -1);
  c = ConfigDir(R"({"image_token_id":5,"vision_config":{"model_type":"siglip",
      "patch_size":null}})")
          .load();
  EXPECT_EQ(c.image_token_id, 5);
  EXPECT_EQ(c.vision_model_type, "siglip");
  EXPECT_EQ(c.patch_size, 0);
}

TEST_F(ModelConfigTest, PreprocessorFile) {
  // Two means are too few for three channels, so the normalisation is not marked as present even
  // though image_std is complete.
  EXPECT_FALSE(ConfigDir("{}", R"({"image_mean":[0.5,0.5],"image_std":[0.5,0.5,0.5]})")
                   .load()
                   .has_image_norm);
  // A malformed preprocessor file is ignored, while a malformed config.json makes the load fail.
  EXPECT_FALSE(ConfigDir("{}", "{not json").load().has_image_norm);
  // A fourth element is tolerated; the first three are used.
  ModelConfig c = ConfigDir("{}", R"({"image_mean":[0.1,0.2,0.3,0.4],"image_std":[1,2,3]})").load();
  EXPECT_TRUE(c.has_image_norm);
  EXPECT_EQ(c.image_mean[1], 0.2f);
  EXPECT_EQ(c.image_std[2], 3.0f);
}

TEST_F(ModelConfigTest, ArchOverrideAndErrors) {
  {
    // An empty override counts as unset, so the architecture from the file stays.
    ScopedEnv empty("QETA_ARCH", "");
    EXPECT_EQ(load_config(fixture("mixtral")).arch, "MixtralForCausalLM");
  }
  {
    ScopedEnv set("QETA_ARCH", "LlamaForCausalLM");
    EXPECT_EQ(load_config(fixture("mixtral")).arch, "LlamaForCausalLM");
  }
  testkit::TempDir empty_dir;
  try {
    load_config(empty_dir.path().string());
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "json: cannot open " + empty_dir.path().string() + "/config.json");
  }
  // The unexpected 1 stands at index 5 of the text; the reported offset, 6, is the position just
  // after it.
  EXPECT_EQ(load_error("{\"a\" 1}"), "json: expected : at offset 6");
}

// The recorded directory is process-wide, so the test clears it first and again at the end to
// leave no value for other tests in the same process. Two writes in a row show that the later one
// replaces the earlier.
TEST(LoadedModelDir, RecordsLastDirectory) {
  set_loaded_model_dir("");
  EXPECT_EQ(loaded_model_dir(), "");
  set_loaded_model_dir("/models/a");
  set_loaded_model_dir("/models/b");
  EXPECT_EQ(loaded_model_dir(), "/models/b");
  set_loaded_model_dir("");
}

}  // namespace
}  // namespace quon
