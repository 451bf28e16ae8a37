// Reading a model's config.json into ModelConfig. A wrong type never fails: it reads as the
// default-like value (0, false, empty), as the checkpoints in the wild need.
#include "win-tarvo-server/model/model_config.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "win-tarvo-server/foundation/effective_context.h"

namespace quon {
namespace {

using json::Type;
using json::Value;

// Turns a model directory's JSON into one ModelConfig. load_config parses config.json and passes
// the document through the quantisation, text, expert and latent-attention, and vision steps, then
// adds the optional preprocessor file and the architecture override from the environment. The
// steps share only the ModelConfig they fill, and later ones can overwrite or depend on earlier
// values, so their order matters. Small readers decide whether a missing or null key keeps the
// default. Contradictory or incomplete latent-attention and qwen4_exp settings stop the load with
// an exception.
bool present(const Value& obj, const char* key) { return obj.obj.find(key) != obj.obj.end(); }
// Unlike present, this is false for a key that is there but null, so such a key leaves the default
// alone.
bool non_null(const Value& obj, const char* key) { return !obj[key].is_null(); }

// Truncation toward zero; values beyond the int range saturate instead of overflowing.
int to_int(const Value& v) {
  double d = v.num;  // 0 for anything that is not a number
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(d)) return 0;
  // For example 2.9 becomes 2, -2.9 becomes -2 and 3e9 becomes INT32_MAX.
  if (d >= 2147483647.0) return INT32_MAX;
  if (d <= -2147483648.0) return INT32_MIN;
  return static_cast<int>(d);
}

float to_float(const Value& v) { return static_cast<float>(v.num); }
bool to_bool(const Value& v) { return v.b; }
std::string to_text(const Value& v) { return v.str; }

// A key that is present but null or of another type overwrites the default with 0; use
// read_int_non_null where null should mean absent.
void read_int(const Value& o, const char* key, int& out) {
  if (present(o, key)) out = to_int(o[key]);
}
void read_float(const Value& o, const char* key, float& out) {
  if (present(o, key)) out = to_float(o[key]);
}
void read_bool(const Value& o, const char* key, bool& out) {
  if (present(o, key)) out = to_bool(o[key]);
}
void read_int_non_null(const Value& o, const char* key, int& out) {
  if (non_null(o, key)) out = to_int(o[key]);
}
// The rotary-scaling floats keep their default for anything that is not a number.
void read_number_float(const Value& o, const char* key, float& out) {
  const Value& v = o[key];
  if (v.is_number()) out = static_cast<float>(v.num);
}

// Models with a text_config block keep their language settings there, others at the top level. The
// result refers into doc, so doc must outlive it.
const Value& text_section(const Value& doc) {
  return present(doc, "text_config") ? doc["text_config"] : doc;
}

}  // namespace

// Returns an empty string when the four widths are all zero, meaning no latent attention, or all
// positive. With kv_lora_rank 512 and the rest 0, it names the other three. A negative width is
// listed as missing too.
std::string MlaConfig::inconsistency() const {
  const std::pair<const char*, int> sizes[] = {{"kv_lora_rank", kv_lora_rank},
                                               {"qk_rope_head_dim", qk_rope_head_dim},
                                               {"qk_nope_head_dim", qk_nope_head_dim},
                                               {"v_head_dim", v_head_dim}};
  bool all_zero = true, all_positive = true;
  for (const auto& [name, v] : sizes) {
    all_zero = all_zero && v == 0;
    all_positive = all_positive && v > 0;
  }
  if (all_zero || all_positive) return "";
  std::string missing;
  for (const auto& [name, v] : sizes) {
    if (v > 0) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  return "MLA config is partially specified; missing/zero: " + missing +
         " (all four are required to reconstruct K/V from the latent)";
}

const std::string& ModelConfig::layer_type(int i) const {
  // Static, because the function returns a reference and needs a string that outlives the call for
  // an index outside the list.
  static const std::string kFull = "full_attention";
  if (i >= 0 && static_cast<size_t>(i) < layer_types.size()) return layer_types[i];
  return kFull;
}

void load_config_quant(const Value& doc, ModelConfig& cfg) {
  // The quantization block is preferred, and quantization_config is read only when the first is
  // absent or null.
  const Value* q = &doc["quantization"];
  if (q->is_null()) q = &doc["quantization_config"];
  if (q->is_null()) return;
  cfg.quant_bits = present(*q, "bits") ? to_int((*q)["bits"]) : 0;
  // Set before the loop below, because per-tensor entries without their own group_size inherit
  // this value.
  cfg.quant_group_size = present(*q, "group_size") ? to_int((*q)["group_size"]) : 64;
  cfg.quant_mode = present(*q, "mode") ? to_text((*q)["mode"]) : "affine";
  if (q->is_object()) {
    for (const auto& [key, v] : q->obj) {
      // These keys describe the whole model; what is left is taken as a tensor name if its value
      // is an object with bits.
      if (key == "bits" || key == "mode" || key == "group_size" || key == "quant_method") continue;
      if (!v.is_object() || !present(v, "bits")) continue;
      ModelConfigAttn::QuantTensorSpec spec;
      spec.bits = to_int(v["bits"]);
      spec.group_size = present(v, "group_size") ? to_int(v["group_size"]) : cfg.quant_group_size;
      cfg.quant_tensors[key] = spec;
    }
  }
  if (!cfg.quant_tensors.empty()) {
    std::fprintf(stderr, "[mlx-tarvo] mixed quant: %zu per-tensor specs loaded\n",
                 cfg.quant_tensors.size());
  }
}

void load_config_text_linear(const Value& t, ModelConfig& cfg) {
  read_int(t, "linear_key_head_dim", cfg.linear_key_head_dim);
  read_int(t, "linear_num_key_heads", cfg.linear_num_key_heads);
  read_int(t, "linear_num_value_heads", cfg.linear_num_value_heads);
  read_int(t, "linear_value_head_dim", cfg.linear_value_head_dim);
  read_int(t, "linear_conv_kernel_dim", cfg.linear_conv_kernel_dim);
}

void load_config_text_rope(const Value& t, ModelConfig& cfg) {
  // A rope_parameters block replaces the top-level keys entirely, even for a key it lacks.
  const Value& src = non_null(t, "rope_parameters") ? t["rope_parameters"] : t;
  // When rope_parameters lacks a key, the field keeps the value it already had in cfg, even if the
  // top level sets that key.
  read_float(src, "rope_theta", cfg.rope_theta);
  read_float(src, "partial_rotary_factor", cfg.partial_rotary_factor);
}

void load_config_text(const Value& doc, ModelConfig& cfg) {
  const Value& t = text_section(doc);
  if (present(t, "model_type")) cfg.model_type = to_text(t["model_type"]);
  read_int(t, "hidden_size", cfg.hidden_size);
  read_int(t, "num_hidden_layers", cfg.num_hidden_layers);
  read_int(t, "num_attention_heads", cfg.num_attention_heads);
  // Fallback for a file without num_key_value_heads: as many key-value heads as attention heads.
  // It must follow the read of num_attention_heads.
  cfg.num_key_value_heads = cfg.num_attention_heads;
  read_int(t, "num_key_value_heads", cfg.num_key_value_heads);
  // Derived default, for example 4096 / 32 = 128, which an explicit head_dim then replaces. max
  // guards against division by zero when the head count is missing or 0.
  cfg.head_dim = cfg.hidden_size / std::max(1, cfg.num_attention_heads);
  read_int(t, "head_dim", cfg.head_dim);
  read_int(t, "intermediate_size", cfg.intermediate_size);
  read_int(t, "vocab_size", cfg.vocab_size);
  cfg.max_position_embeddings = 4096;
  read_int(t, "max_position_embeddings", cfg.max_position_embeddings);
  // Applied after the read, so the 4096 default and a value from the file both pass through the
  // same adjustment.
  cfg.max_position_embeddings = effective_max_context(cfg.max_position_embeddings);
  read_float(t, "rms_norm_eps", cfg.rms_norm_eps);
  read_bool(t, "attention_bias", cfg.attention_bias);
  read_bool(t, "attn_output_gate", cfg.attn_output_gate);
  read_int(t, "full_attention_interval", cfg.full_attention_interval);
  // A true value read from the top level stands; the text section is consulted only while the flag
  // is still false.
  if (!cfg.tie_word_embeddings) read_bool(t, "tie_word_embeddings", cfg.tie_word_embeddings);
  for (const Value& e : t["layer_types"].arr) cfg.layer_types.push_back(to_text(e));
  load_config_text_linear(t, cfg);
  load_config_text_rope(t, cfg);
  // load_config has already read the top-level id, so a non-null id in the text section takes
  // precedence over it.
  read_int_non_null(t, "eos_token_id", cfg.eos_token_id);
  read_int_non_null(t, "bos_token_id", cfg.bos_token_id);
}

// The presence of hc_count alone marks a model of this kind. Once it is there, even as 0, the
// required sizes must all be valid or the load throws.
std::optional<Qwen4ExpConfig> parse_qwen4_exp(const Value& t) {
  if (!present(t, "hc_count")) return std::nullopt;
  Qwen4ExpConfig q;
  read_int(t, "hc_count", q.hc_count);
  read_int(t, "hc_lowrank", q.hc_lowrank);
  read_int(t, "indexer_n_heads", q.indexer_n_heads);
  read_int(t, "indexer_kv_heads", q.indexer_kv_heads);
  read_int(t, "indexer_head_dim", q.indexer_head_dim);
  read_int(t, "indexer_budget", q.indexer_budget);
  read_int(t, "indexer_compress_ratio", q.indexer_compress_ratio);
  read_int(t, "ngram_size", q.ngram_size);
  read_int(t, "heads_per_ngram", q.heads_per_ngram);
  if (present(t, "ngram_vocab_size_base"))
    q.ngram_vocab_size_base = to_int(t["ngram_vocab_size_base"]);
  read_int(t, "make_ngram_vocab_size_divisible_by", q.make_ngram_vocab_size_divisible_by);
  read_int(t, "split_ngram_parts", q.split_ngram_parts);
  read_int(t, "ple_embed_dim", q.ple_embed_dim);
  read_int(t, "ple_conv_kernel_size", q.ple_conv_kernel_size);
  for (const Value& e : t["ple_layer_ids"].arr) q.ple_layer_ids.push_back(to_int(e));
  if (present(t, "seed")) q.seed = to_int(t["seed"]);
  read_int(t, "shared_expert_intermediate_size", q.shared_expert_intermediate_size);
  if (present(t, "output_gate_type")) {
    const Value& g = t["output_gate_type"];
    // A present key that is not exactly the string sigmoid turns the gate flag off, while a
    // missing key keeps the default.
    q.output_gate_sigmoid = g.is_string() && g.str == "sigmoid";
  }
  // ngram_size has to be at least 2, whereas the other required sizes need only be positive.
  bool complete = q.hc_count > 0 && q.hc_lowrank > 0 && q.ngram_size > 1 && q.heads_per_ngram > 0 &&
                  q.split_ngram_parts > 0 && q.ple_embed_dim > 0 &&
                  q.shared_expert_intermediate_size > 0;
  if (!complete) throw std::runtime_error("config.json: incomplete qwen4_exp block");
  return q;
}

void load_config_moe_mla(const Value& t, ModelConfig& cfg) {
  // num_experts wins when both names occur; num_local_experts is the alternative spelling.
  if (present(t, "num_experts")) {
    cfg.num_experts = to_int(t["num_experts"]);
  } else {
    read_int(t, "num_local_experts", cfg.num_experts);
  }
  read_int(t, "num_experts_per_tok", cfg.num_experts_per_tok);
  if (present(t, "moe_intermediate_size")) {
    cfg.moe_intermediate_size = to_int(t["moe_intermediate_size"]);
  } else if (present(t, "num_local_experts")) {
    // With num_local_experts and no separate expert width, intermediate_size is taken as the
    // expert width. Without num_local_experts the field keeps its default.
    cfg.moe_intermediate_size = to_int(t["intermediate_size"]);
  }
  read_bool(t, "norm_topk_prob", cfg.norm_topk_prob);
  read_float(t, "routed_scaling_factor", cfg.routed_scaling_factor);
  read_int(t, "first_k_dense_replace", cfg.first_k_dense_replace);

  MlaConfig mla;
  read_int(t, "kv_lora_rank", mla.kv_lora_rank);
  read_int(t, "q_lora_rank", mla.q_lora_rank);
  read_int(t, "qk_nope_head_dim", mla.qk_nope_head_dim);
  read_int(t, "qk_rope_head_dim", mla.qk_rope_head_dim);
  read_int(t, "v_head_dim", mla.v_head_dim);
  // Checked before anything is stored, so a half-specified set of widths fails the load here with
  // the names of the missing ones.
  std::string bad = mla.inconsistency();
  if (!bad.empty()) throw std::runtime_error("config.json: " + bad);
  if (non_null(t, "rope_scaling")) {
    const Value& rs = t["rope_scaling"];
    read_number_float(rs, "factor", mla.rope_scaling_factor);
    read_number_float(rs, "original_max_position_embeddings", mla.original_max_position_embeddings);
    read_number_float(rs, "beta_fast", mla.beta_fast);
    read_number_float(rs, "beta_slow", mla.beta_slow);
    read_number_float(rs, "mscale", mla.mscale);
    read_number_float(rs, "mscale_all_dim", mla.mscale_all_dim);
  }
  // After the check above the widths are either all positive or all zero, so this leaves cfg.mla
  // empty for models without latent attention, and check_latent_widths relies on that.
  if (mla.kv_lora_rank > 0 && mla.qk_rope_head_dim > 0 && mla.qk_nope_head_dim > 0 &&
      mla.v_head_dim > 0) {
    cfg.mla = mla;
  }
  cfg.qwen4_exp = parse_qwen4_exp(t);
}

void load_config_vision(const Value& doc, ModelConfig& cfg) {
  const Value& v = doc["vision_config"];
  if (v.is_null()) return;
  cfg.vision_model_type = present(v, "model_type") ? to_text(v["model_type"]) : "";
  // Names as the vision encoder registry knows them; qwen4_exp has no vision encoder.
  if (cfg.vision_model_type == "qwen3_5") {
    cfg.vision_model_type = "qwen2_5_vl";
  } else if (cfg.vision_model_type == "qwen4_exp") {
    // An empty type stands for no encoder, the same value a vision block without model_type gets.
    cfg.vision_model_type.clear();
  }
  // Token ids are read from the top level of the document, the patch sizes further down from the
  // vision block. A null leaves the field unset, so the registered spec value is used later.
  read_int_non_null(doc, "image_token_id", cfg.image_token_id);
  read_int_non_null(doc, "vision_start_token_id", cfg.vision_start_token_id);
  read_int_non_null(doc, "vision_end_token_id", cfg.vision_end_token_id);
  read_int_non_null(doc, "video_token_id", cfg.video_token_id);
  read_int_non_null(v, "patch_size", cfg.patch_size);
  read_int_non_null(v, "spatial_merge_size", cfg.spatial_merge_size);
  read_int_non_null(v, "temporal_patch_size", cfg.temporal_patch_size);
}

void load_config_preprocessor(const std::string& model_dir, ModelConfig& cfg) {
  Value doc;
  try {
    doc = json::parse_file(model_dir + "/preprocessor_config.json");
  } catch (const std::exception&) {
    return;  // optional file: missing or malformed leaves the defaults
  }
  const Value& mean = doc["image_mean"];
  const Value& std_dev = doc["image_std"];
  // Both arrays need at least three entries, or neither is used; entries past the third are
  // ignored.
  if (mean.is_null() || std_dev.is_null() || mean.arr.size() <= 2 || std_dev.arr.size() <= 2) {
    return;
  }
  for (int i = 0; i < 3; ++i) {
    cfg.image_mean[i] = to_float(mean.arr[i]);
    cfg.image_std[i] = to_float(std_dev.arr[i]);
  }
  // Set only after both triples are filled, since effective_vision_spec copies them on the
  // strength of this flag alone.
  cfg.has_image_norm = true;
}

namespace {

// The latent-attention forward cannot run without its widths (its key-value up-projection would
// be read with a zero divisor), so such a model fails its load instead of its first request.
void check_latent_widths(const ModelConfig& cfg) {
  // Needs cfg.mla and the final architecture name, so it runs after the latent-attention step and
  // the environment override.
  if (cfg.arch != "DeepseekV2ForCausalLM" || cfg.mla) return;
  throw std::runtime_error(
      "config.json: DeepseekV2ForCausalLM needs the latent-attention widths; missing: "
      "kv_lora_rank, qk_nope_head_dim, qk_rope_head_dim, v_head_dim");
}

}  // namespace

ModelConfig load_config(const std::string& model_dir) {
  // Unlike the preprocessor file, this one is required: a parse error is not caught here and
  // reaches the caller.
  Value doc = json::parse_file(model_dir + "/config.json");
  ModelConfig cfg;
  const Value& archs = doc["architectures"];
  if (archs.is_array() && !archs.arr.empty()) cfg.arch = to_text(archs.arr[0]);
  read_int_non_null(doc, "eos_token_id", cfg.eos_token_id);
  read_int_non_null(doc, "pad_token_id", cfg.pad_token_id);
  // Must come before load_config_text, which looks at the text section's flag only if this one is
  // false.
  read_bool(doc, "tie_word_embeddings", cfg.tie_word_embeddings);
  load_config_quant(doc, cfg);
  load_config_text(doc, cfg);
  load_config_moe_mla(text_section(doc), cfg);
  load_config_vision(doc, cfg);
  load_config_preprocessor(model_dir, cfg);
  // Overrides only the architecture name; the other fields stay as read. An empty variable counts
  // as unset.
  if (const char* a = std::getenv("QETA_ARCH"); a != nullptr && *a != '\0') cfg.arch = a;
  check_latent_widths(cfg);
  return cfg;
}

namespace {
// A function-local static exists from its first use, so the setter and getter work even during
// static initialisation. There is one slot per process and no lock around it.
std::string& loaded_dir_slot() {
  static std::string dir;
  return dir;
}
}  // namespace

// Returns a copy, so a later set_loaded_model_dir does not change a string the caller already
// holds. It is empty until a directory has been set.
std::string loaded_model_dir() { return loaded_dir_slot(); }
void set_loaded_model_dir(const std::string& dir) { loaded_dir_slot() = dir; }

}  // namespace quon
