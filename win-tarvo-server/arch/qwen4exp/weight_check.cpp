/*
 * Checks configuration values first, then walks the tensors by name: embedding and head, the final
 * mixer, then each layer's connections, attention, optional n-gram embedding and experts. The
 * small helpers look a name up in the weight map and throw at the first mismatch, so one error is
 * reported per attempt. Only presence, element type, rank and first-axis length are examined; no
 * tensor data is evaluated.
 */
#include "win-tarvo-server/arch/qwen4exp/weight_check.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace quon::qwen4exp {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

void need(const WeightMap& w, const std::string& name) {
  if (!w.contains(name)) fail("checkpoint lacks tensor " + name);
}

// A layer applied through the quantised product: packed words with their scales.
void need_quantised(const WeightMap& w, const std::string& base) {
  auto it = w.find(base + ".weight");
  if (it == w.end()) fail("checkpoint lacks tensor " + base + ".weight");
  // Quantised weights pack several values into each uint32 word, so a float tensor under the same
  // name is rejected here. Biases are not required by this helper; callers that need them ask
  // separately.
  if (it->second.dtype() != mx::uint32 || it->second.ndim() < 2) {
    fail("tensor " + base + ".weight is not quantised: Qwen4Exp reads packed weights with scales");
  }
  need(w, base + ".scales");
}

// The first axis of `name` holds `rows` entries.
void need_rows(const WeightMap& w, const std::string& name, int rows, const char* what) {
  auto it = w.find(name);
  if (it == w.end()) fail("checkpoint lacks tensor " + name);
  // A scalar has no first axis and shape(0) would fail on it, so it counts as 0 rows and gets the
  // ordinary mismatch message.
  const int have = it->second.ndim() > 0 ? it->second.shape(0) : 0;
  if (have != rows) {
    fail("tensor " + name + " has " + std::to_string(have) +
         " rows where the configuration gives " + std::to_string(rows) + " (" + what + ")");
  }
}

// `width` is the length of the norm over all streams joined: hc_count 2 with hidden_size 64 gives
// 128. `inject` is false for the final mixer, which is not asked for a block_inject_weight.
void need_connection(const WeightMap& w, const std::string& p, bool inject, int width) {
  need_rows(w, p + ".hc_norm.weight", width, "hc_count * hidden_size");
  need_quantised(w, p + ".input_mix_weight_down");
  need_quantised(w, p + ".input_mix_weight_up");
  if (inject) need_quantised(w, p + ".block_inject_weight");
}

void need_experts(const WeightMap& w, const std::string& L, int experts) {
  const std::string m = L + ".mlp";
  need_quantised(w, m + ".gate");
  for (const char* p : {".up_proj", ".gate_proj", ".down_proj"}) {
    need_quantised(w, m + ".shared_expert" + p);
  }
  need_quantised(w, m + ".shared_expert_gate");
  // The routed experts are read a row at a time, and their product needs biases.
  for (const char* p : {"gate_proj", "up_proj", "down_proj"}) {
    for (const char* s : {".weight", ".scales", ".biases"}) {
      // Row e belongs to expert e, so all three parts need the full count; with 48 experts, a
      // scales tensor of 47 rows fails here rather than when the last expert is read.
      need_rows(w, m + ".switch_mlp." + p + s, experts, "num_experts");
    }
  }
}

void need_ngram(const WeightMap& w, const std::string& P) {
  need_quantised(w, P + ".key_proj");
  need_quantised(w, P + ".value_proj");
  for (const char* n :
       {".norm_key.weight", ".norm_query.weight", ".norm_conv.weight", ".conv1d.weight"}) {
    need(w, P + n);
  }
  for (const char* s : {"weight", "scales", "biases"}) {
    need(w, P + ".ple_embedding.ngram_embedding.shards.0." + s);
  }
}

}  // namespace

void check_weights(const WeightMap& weights, const ModelConfig& config) {
  // Must come before the dereference below, since the block is optional.
  if (!config.qwen4_exp) {
    fail("qwen4_exp: config has no qwen4 block (hc_count missing?)");
  }
  const Qwen4ExpConfig& q = *config.qwen4_exp;
  // These counts drive the checks that follow: with N at 0 the layer loops would pass without
  // looking at a single layer.
  const int N = config.num_hidden_layers;
  if (config.hidden_size <= 0) fail("config.json: hidden_size must be positive");
  if (N <= 0) fail("config.json: num_hidden_layers must be positive");
  if (config.vocab_size <= 0) fail("config.json: vocab_size must be positive");
  // For example, 8 of 48 experts passes, while 0 of 48 or 49 of 48 fails.
  if (config.num_experts < 1 || config.num_experts_per_tok < 1 ||
      config.num_experts_per_tok > config.num_experts) {
    fail("config.json: num_experts_per_tok (" + std::to_string(config.num_experts_per_tok) +
         ") must be between 1 and the expert count (" + std::to_string(config.num_experts) + ")");
  }
  for (int i = 0; i < N; ++i) {
    // Any type other than "linear_attention" counts as full attention, the same split the tensor
    // loop makes below. A model with linear layers only may have a budget of 0.
    if (config.layer_type(i) != "linear_attention" && q.indexer_budget <= 0) {
      fail("config.json: indexer_budget is " + std::to_string(q.indexer_budget) + " but layer " +
           std::to_string(i) +
           " is a full-attention layer, which serves contexts up to indexer_budget tokens only");
    }
  }
  need_quantised(weights, "language_model.model.embed_tokens");
  // Packing shortens the last axis only, so the first axis of the packed weight still counts
  // vocabulary entries and can be compared directly.
  need_rows(weights, "language_model.model.embed_tokens.weight", config.vocab_size, "vocab_size");
  need_quantised(weights, "language_model.lm_head");
  need_rows(weights, "language_model.lm_head.weight", config.vocab_size, "vocab_size");
  const int width = q.hc_count * config.hidden_size;
  need_connection(weights, "language_model.model.hyper_connection_mixer", false, width);
  for (int i = 0; i < N; ++i) {
    const std::string L = "language_model.model.layers." + std::to_string(i);
    need_connection(weights, L + ".attn_hyper_connection", true, width);
    need_connection(weights, L + ".mlp_hyper_connection", true, width);
    if (config.layer_type(i) == "linear_attention") {
      const std::string a = L + ".linear_attn";
      for (const char* p :
           {".in_proj_qkv", ".in_proj_z", ".in_proj_b", ".in_proj_a", ".out_proj"}) {
        need_quantised(weights, a + p);
      }
      // These are checked for presence alone, so they may be stored unquantised.
      for (const char* n : {".conv1d.weight", ".A_log", ".dt_bias", ".norm.weight"}) {
        need(weights, a + n);
      }
    } else {
      const std::string a = L + ".self_attn";
      for (const char* p : {".q_proj", ".k_proj", ".v_proj", ".o_proj"}) {
        need_quantised(weights, a + p);
      }
      need(weights, a + ".q_norm.weight");
      need(weights, a + ".k_norm.weight");
    }
    // ple_layer_ids counts layers from one while i counts from zero: an id of 2 matches i = 1 and
    // asks for the tensors under layers.1.ple.
    if (std::find(q.ple_layer_ids.begin(), q.ple_layer_ids.end(), i + 1) != q.ple_layer_ids.end()) {
      need_ngram(weights, L + ".ple");
    }
    need_experts(weights, L, config.num_experts);
  }
}

}  // namespace quon::qwen4exp
