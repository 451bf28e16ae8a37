// One model's configuration as read from its directory's config.json (and
// preprocessor_config.json): identity, sizes, attention, quantisation, experts, latent attention,
// the qwen4_exp block and vision settings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "win-tarvo-server/foundation/json.h"

namespace quon {

struct ModelConfigCore {
  std::string arch;  // selects the forward implementation; QETA_ARCH overrides the file
  std::string model_type;
  int hidden_size = 0;
  int num_hidden_layers = 0;
  int num_attention_heads = 0;
  int num_key_value_heads = 0;
  int head_dim = 0;
  int intermediate_size = 0;
  int vocab_size = 0;
  int max_position_embeddings = 4096;  // the serving context length after loading
  std::vector<std::string> layer_types;
  int linear_key_head_dim = 0;
  int linear_num_key_heads = 0;
  int linear_num_value_heads = 0;
  int linear_value_head_dim = 0;
  int linear_conv_kernel_dim = 0;
};

struct ModelConfigAttn {
  struct QuantTensorSpec {
    int bits = 0;
    int group_size = 0;
  };

  float rope_theta = 10000.0f;
  float partial_rotary_factor = 1.0f;
  bool rope_traditional = false;
  bool attention_bias = false;
  bool attn_output_gate = false;
  int full_attention_interval = 0;
  float rms_norm_eps = 1e-6f;
  int quant_bits = 0;  // 0: not quantised
  int quant_group_size = 64;
  std::string quant_mode = "affine";
  std::unordered_map<std::string, QuantTensorSpec> quant_tensors;
  int eos_token_id = -1;
  int bos_token_id = -1;
  int pad_token_id = -1;
};

// Latent-attention sizes and the rotary scaling of that family.
struct MlaConfig {
  int kv_lora_rank = 0;
  int q_lora_rank = 0;  // optional, never checked
  int qk_nope_head_dim = 0;
  int qk_rope_head_dim = 0;
  int v_head_dim = 0;
  float rope_scaling_factor = 1.0f;
  float original_max_position_embeddings = 4096.0f;
  float beta_fast = 32.0f;
  float beta_slow = 1.0f;
  float mscale = 1.0f;
  float mscale_all_dim = 0.0f;

  // Empty when all four required sizes are zero or all are positive; otherwise names the ones
  // that are not positive.
  std::string inconsistency() const;
};

struct Qwen4ExpConfig {
  int hc_count = 0;
  int hc_lowrank = 0;
  int indexer_n_heads = 0;
  int indexer_kv_heads = 0;
  int indexer_head_dim = 0;
  int indexer_budget = 0;
  int indexer_compress_ratio = 0;
  int ngram_size = 0;
  int heads_per_ngram = 0;
  int64_t ngram_vocab_size_base = 0;
  int make_ngram_vocab_size_divisible_by = 0;
  int split_ngram_parts = 0;
  int ple_embed_dim = 0;
  int ple_conv_kernel_size = 0;
  std::vector<int> ple_layer_ids;
  int64_t seed = 1234;
  int shared_expert_intermediate_size = 0;
  bool output_gate_sigmoid = true;
};

struct ModelConfig : ModelConfigCore, ModelConfigAttn {
  int num_experts = 0;
  int num_experts_per_tok = 0;
  int moe_intermediate_size = 0;
  bool norm_topk_prob = true;
  float routed_scaling_factor = 1.0f;
  int first_k_dense_replace = 0;
  std::optional<MlaConfig> mla;
  std::optional<Qwen4ExpConfig> qwen4_exp;
  std::string vision_model_type;
  int image_token_id = -1;
  int vision_start_token_id = -1;
  int vision_end_token_id = -1;
  int video_token_id = -1;
  int patch_size = 0;
  int spatial_merge_size = 0;
  int temporal_patch_size = 0;
  std::array<float, 3> image_mean{0, 0, 0};
  std::array<float, 3> image_std{0, 0, 0};
  bool has_image_norm = false;
  bool tie_word_embeddings = false;

  // Element i of layer_types, or "full_attention" beyond its end.
  const std::string& layer_type(int i) const;
};

// Reads <dir>/config.json and, when readable, <dir>/preprocessor_config.json. Errors of the JSON
// reader pass through; an incomplete latent-attention or qwen4_exp block raises
// std::runtime_error("config.json: ...").
ModelConfig load_config(const std::string& model_dir);

// The steps of load_config; `doc` is the parsed config.json, `t` its text section.
void load_config_quant(const json::Value& doc, ModelConfig& cfg);
void load_config_text(const json::Value& doc, ModelConfig& cfg);
void load_config_text_linear(const json::Value& t, ModelConfig& cfg);
void load_config_text_rope(const json::Value& t, ModelConfig& cfg);
void load_config_moe_mla(const json::Value& t, ModelConfig& cfg);
void load_config_vision(const json::Value& doc, ModelConfig& cfg);
void load_config_preprocessor(const std::string& model_dir, ModelConfig& cfg);
// Absent when `t` has no hc_count member; raises for an incomplete block.
std::optional<Qwen4ExpConfig> parse_qwen4_exp(const json::Value& t);

// The directory of the loaded model, one process-wide text; empty before the first record.
// Not synchronised: writers and readers must not overlap.
std::string loaded_model_dir();
void set_loaded_model_dir(const std::string& dir);

}  // namespace quon
