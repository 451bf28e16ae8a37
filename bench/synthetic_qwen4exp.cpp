/*
 * Writes a random checkpoint for a model with several parallel residual streams, hyper-connections
 * around attention and MLP, and n-gram embedding tables in chosen layers. The config text built
 * from the shape is both the config.json and the stamp that decides whether an existing directory
 * can be reused. The tensors are then produced shard by shard, and the table sizes come from the
 * server's own prime helper, so that they follow the same rule as the model code.
 */
#include "bench/synthetic_qwen4exp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "bench/synthetic_weights.h"
#include "tensor/array.h"
#include "tensor/dtype.h"
#include "win-tarvo-server/arch/qwen4exp/ple.h"

namespace fs = std::filesystem;

namespace bench {

namespace {

using synth::kGroup;
using synth::TensorMap;
using synth::write_text;

// float32 scales and biases.
void add_packed(TensorMap& out, const std::string& stem, size_t rows_each, size_t k,
                int experts = 0, double gain = 1.0) {
  synth::add_packed(out, stem, rows_each, k, tensor::float32, experts, gain);
}

void add_uniform(TensorMap& out, const std::string& name, tensor::Shape shape, double lo,
                 double hi) {
  synth::add_uniform(out, name, std::move(shape), lo, hi, tensor::float32);
}

std::string config_json(const Qwen4ExpShape& m) {
  std::string types, ple;
  for (int i = 0; i < m.layers; ++i) {
    types += std::string(i ? ", " : "") +
             (m.full_attention(i) ? "\"full_attention\"" : "\"linear_attention\"");
  }
  // ple_layers is printed with its numbers as they are, counted from 1; add_layer makes the
  // matching shift.
  for (size_t i = 0; i < m.ple_layers.size(); ++i) {
    ple += (i ? ", " : "") + std::to_string(m.ple_layers[i]);
  }
  char text[8192];
  // Arguments are matched to the format by position only, so a new key needs its value at the same
  // place in the list below. ngram_base is cast because %lld expects a long long.
  std::snprintf(
      text, sizeof text,
      "{\n  \"architectures\": [\"Qwen4ExpForConditionalGeneration\"],\n"
      "  \"model_type\": \"qwen4_exp\",\n  \"tie_word_embeddings\": false,\n"
      "  \"text_config\": {\n    \"model_type\": \"qwen4_exp_text\",\n"
      "    \"hidden_size\": %d,\n    \"num_hidden_layers\": %d,\n"
      "    \"num_attention_heads\": %d,\n    \"num_key_value_heads\": %d,\n    \"head_dim\": %d,\n"
      "    \"vocab_size\": %d,\n    \"rms_norm_eps\": 1e-06,\n"
      "    \"max_position_embeddings\": 32768,\n    \"layer_types\": [%s],\n"
      "    \"linear_key_head_dim\": %d,\n    \"linear_num_key_heads\": %d,\n"
      "    \"linear_value_head_dim\": %d,\n    \"linear_num_value_heads\": %d,\n"
      "    \"linear_conv_kernel_dim\": %d,\n    \"tie_word_embeddings\": false,\n"
      "    \"rope_parameters\": {\"rope_type\": \"default\", \"rope_theta\": 10000000.0, "
      "\"partial_rotary_factor\": 0.25},\n"
      "    \"eos_token_id\": 151645,\n    \"num_experts\": %d,\n    \"num_experts_per_tok\": %d,\n"
      "    \"moe_intermediate_size\": %d,\n    \"shared_expert_intermediate_size\": %d,\n"
      "    \"hc_count\": %d,\n    \"hc_lowrank\": %d,\n    \"indexer_n_heads\": 2,\n"
      "    \"indexer_kv_heads\": 1,\n    \"indexer_head_dim\": 16,\n    \"indexer_budget\": %d,\n"
      "    \"indexer_compress_ratio\": 4,\n    \"ngram_size\": %d,\n    \"heads_per_ngram\": %d,\n"
      "    \"ngram_vocab_size_base\": %lld,\n    \"make_ngram_vocab_size_divisible_by\": 1,\n"
      "    \"split_ngram_parts\": %d,\n    \"ple_embed_dim\": %d,\n"
      "    \"ple_conv_kernel_size\": %d,\n    \"ple_layer_ids\": [%s],\n    \"seed\": 1234,\n"
      "    \"output_gate_type\": \"sigmoid\",\n    \"dtype\": \"float32\"\n  },\n"
      "  \"quantization\": {\"group_size\": %d, \"bits\": 4},\n"
      "  \"quantization_config\": {\"group_size\": %d, \"bits\": 4}\n}\n",
      m.hidden, m.layers, m.heads, m.kv_heads, m.head_dim, m.vocab, types.c_str(), m.key_dim,
      m.key_heads, m.value_dim, m.value_heads, m.conv_kernel, m.experts, m.top_k, m.expert_inter,
      m.shared_inter, m.hc, m.lowrank, m.budget, m.ngram, m.ngram_heads,
      static_cast<long long>(m.ngram_base), m.table_shards, m.ple_dim, m.ple_kernel, ple.c_str(),
      kGroup, kGroup);
  return text;
}

// A hyper-connection: the norm of the streams (stored as w of 1 + w), the low-rank mixing pair
// and, within a layer, the inject projection.
void add_connection(TensorMap& t, const Qwen4ExpShape& m, const std::string& p, bool inject) {
  const size_t streams = size_t(m.hc) * m.hidden;
  add_uniform(t, p + ".hc_norm.weight", {static_cast<int>(streams)}, -0.1, 0.1);
  add_packed(t, p + ".input_mix_weight_down", size_t(m.lowrank), streams);
  add_packed(t, p + ".input_mix_weight_up", streams, size_t(m.lowrank));
  if (inject) add_packed(t, p + ".block_inject_weight", size_t(m.hc), streams);
}

// Adds the n-gram embedding of one layer: the tables, joined end to end and cut into shards, then
// the projections, norms and convolution that bring their output into the streams.
void add_ple(TensorMap& t, const Qwen4ExpShape& m, const std::string& P) {
  const size_t streams = size_t(m.hc) * m.hidden, g = size_t(m.tables());
  uint64_t rows = 0;
  for (uint64_t r : qwen4exp_table_rows(m)) rows += r;
  // Row r lives in shard r / R, R the first shard's rows: every shard but the last holds R.
  const uint64_t per = (rows + uint64_t(m.table_shards) - 1) / uint64_t(m.table_shards);
  for (int s = 0; s < m.table_shards; ++s) {
    const uint64_t first = per * uint64_t(s);
    // The inner minimum guards the unsigned subtraction. With 5 rows in 4 shards, per is 2 and the
    // last shard would start at 6; it gets 0 rows instead of a wrapped, huge count.
    const uint64_t n = std::min(per, rows - std::min(rows, first));
    add_packed(t, P + ".ple_embedding.ngram_embedding.shards." + std::to_string(s), n,
               size_t(m.ple_dim));
  }
  // The inputs are the looked-up vectors of all tables side by side, g of them with ple_dim values
  // each.
  add_packed(t, P + ".key_proj", streams, g * m.ple_dim);
  add_packed(t, P + ".value_proj", size_t(m.hidden), g * m.ple_dim);
  for (const char* n : {".norm_key.weight", ".norm_query.weight", ".norm_conv.weight"}) {
    add_uniform(t, P + n, {static_cast<int>(streams)}, -0.1, 0.1);
  }
  // The kernel length is the second dimension here, while the convolution of the linear attention
  // has it last.
  add_uniform(t, P + ".conv1d.weight", {static_cast<int>(streams), m.ple_kernel, 1}, -0.5, 0.5);
}

// Adds the tensors of layer i. Both hyper-connections and the expert MLP are present in every
// layer; the n-gram embedding and the kind of attention depend on the index.
void add_layer(TensorMap& t, const Qwen4ExpShape& m, int i) {
  const std::string L = "language_model.model.layers." + std::to_string(i);
  const size_t h = size_t(m.hidden);
  add_connection(t, m, L + ".attn_hyper_connection", true);
  add_connection(t, m, L + ".mlp_hyper_connection", true);
  // The ids count from 1 and i from 0, so an id of 1 selects layer 0.
  if (std::find(m.ple_layers.begin(), m.ple_layers.end(), i + 1) != m.ple_layers.end()) {
    add_ple(t, m, L + ".ple");
  }
  if (m.full_attention(i)) {
    const std::string a = L + ".self_attn";
    const size_t q = size_t(m.heads) * m.head_dim, kv = size_t(m.kv_heads) * m.head_dim;
    add_packed(t, a + ".q_proj", 2 * q, h);  // each head's queries, then its output gate
    add_packed(t, a + ".k_proj", kv, h);
    add_packed(t, a + ".v_proj", kv, h);
    add_uniform(t, a + ".q_norm.weight", {m.head_dim}, -0.1, 0.1);
    add_uniform(t, a + ".k_norm.weight", {m.head_dim}, -0.1, 0.1);
    add_packed(t, a + ".o_proj", h, q);
  } else {
    const std::string a = L + ".linear_attn";
    const size_t key = size_t(m.key_heads) * m.key_dim, value = size_t(m.value_heads) * m.value_dim;
    // Queries, keys and values pass through one convolution, so its channel count must equal the
    // rows of in_proj_qkv.
    const int conv_dim = static_cast<int>(2 * key + value);
    add_packed(t, a + ".in_proj_qkv", size_t(conv_dim), h);
    add_packed(t, a + ".in_proj_z", value, h);
    add_packed(t, a + ".in_proj_b", size_t(m.value_heads), h);
    add_packed(t, a + ".in_proj_a", size_t(m.value_heads), h);
    add_uniform(t, a + ".conv1d.weight", {conv_dim, 1, m.conv_kernel}, -0.5, 0.5);
    add_uniform(t, a + ".A_log", {m.value_heads}, 0.0, std::log(8.0));
    add_uniform(t, a + ".dt_bias", {m.value_heads}, -3.0, 0.0);
    // Stored directly around 1, unlike the q_norm and k_norm weights above, which lie around 0.
    add_uniform(t, a + ".norm.weight", {m.value_dim}, 0.9, 1.1);
    add_packed(t, a + ".out_proj", h, value);
  }
  const std::string p = L + ".mlp";
  // The router takes a gain of 4, where the other projections of the layer keep the default of 1.
  add_packed(t, p + ".gate", size_t(m.experts), h, 0, 4.0);
  add_packed(t, p + ".switch_mlp.gate_proj", size_t(m.expert_inter), h, m.experts);
  add_packed(t, p + ".switch_mlp.up_proj", size_t(m.expert_inter), h, m.experts);
  add_packed(t, p + ".switch_mlp.down_proj", h, size_t(m.expert_inter), m.experts);
  add_packed(t, p + ".shared_expert.gate_proj", size_t(m.shared_inter), h);
  add_packed(t, p + ".shared_expert.up_proj", size_t(m.shared_inter), h);
  add_packed(t, p + ".shared_expert.down_proj", h, size_t(m.shared_inter));
  add_packed(t, p + ".shared_expert_gate", 1, h);
}

void write_checkpoint(const Qwen4ExpShape& m, const fs::path& dir) {
  fs::create_directories(dir);
  write_text(dir / "config.json", config_json(m));
  // Shards: the embedding table, two layers each, the final mixer and the head.
  synth::write_shards(dir, m.layers, 2, [&](TensorMap& tensors, int item) {
    // A table lookup returns a row as it is, without a sum over inputs, so this tensor takes a
    // gain of sqrt(hidden), 32 for a hidden size of 1024. The head, which is multiplied, keeps
    // gain 1.
    if (item == -1) {
      add_packed(tensors, "language_model.model.embed_tokens", size_t(m.vocab), size_t(m.hidden), 0,
                 std::sqrt(static_cast<double>(m.hidden)));
    } else if (item == -2) {
      // The final mixer only reads the streams and has no block output to put back, hence no
      // inject projection.
      add_connection(tensors, m, "language_model.model.hyper_connection_mixer", false);
      add_packed(tensors, "language_model.lm_head", size_t(m.vocab), size_t(m.hidden));
    } else {
      add_layer(tensors, m, item);
    }
  });
}

}  // namespace

// Gives the row count of each table, one prime per table, requested with ngram_base - 1 as the
// start and j + 1 as the index. add_ple sums them, so a change here moves the shard boundaries
// too.
std::vector<uint64_t> qwen4exp_table_rows(const Qwen4ExpShape& m) {
  std::vector<uint64_t> rows;
  for (int j = 0; j < m.tables(); ++j) {
    uint64_t p = 0;
    // A failed search throws; during a checkpoint write that leaves the directory without its
    // stamp, so the next run starts again.
    if (!quon::qwen4exp::ngram_nth_prime(uint64_t(m.ngram_base) - 1, uint64_t(j) + 1, 1000000, p)) {
      throw std::runtime_error("no n-gram table size for this base");
    }
    rows.push_back(p);
  }
  return rows;
}

// All shapes share the one default directory, and the config text in the stamp tells them apart. A
// benchmark that switches between shapes should pass its own root to avoid rewriting the files.
std::string ensure_synthetic_qwen4exp(const Qwen4ExpShape& shape, std::string root) {
  if (root.empty()) {
    root = temp_root() + "/qeta_qwen4exp_decode/model";
  }
  const fs::path base(root);
  const std::string stamp = "synthetic qwen4exp v1\n" + config_json(shape);
  if (synth::stamped(base, stamp)) return base.string();
  std::printf("writing the synthetic Qwen4Exp checkpoint under %s\n", root.c_str());
  std::fflush(stdout);
  fs::remove_all(base);
  write_checkpoint(shape, base);
  // Comes after write_checkpoint because its presence means that the config and all shards are in
  // place.
  write_text(base / "complete", stamp);
  return base.string();
}

}  // namespace bench
