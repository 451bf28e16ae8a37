// The dense hybrid model's batched forward, its row state and their registration.
#include "win-tarvo-server/arch/qwen35/batch_forward.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "win-tarvo-server/arch/qwen35/embed.h"
#include "win-tarvo-server/arch/qwen35/forward.h"
#include "win-tarvo-server/arch/qwen35/linear_attn_batch.h"
#include "win-tarvo-server/arch/qwen35/prefix_reuse.h"
#include "win-tarvo-server/arch/qwen35/qlinear.h"
#include "win-tarvo-server/arch/qwen35/seq_state.h"
#include "win-tarvo-server/generate/layer_eval.h"

namespace quon::qwen35 {

std::atomic<uint64_t> g_next_seq{1};

Qwen35RowState::Qwen35RowState() : seq_id(g_next_seq.fetch_add(1)) {}

Qwen35RowState::~Qwen35RowState() { prefix_reuse_row_ended(seq_id); }

bool Qwen35RowState::prompt_whole() const { return reuse_env_on(); }

// Both forwards keep a layer's state in the same record, so the records move as they are.
bool Qwen35RowState::take_single_sequence(std::vector<int32_t> ids) {
  SeqState& single = active_seq_state();
  caches = std::move(single.caches);
  offset = single.offset;
  single.caches.clear();
  single.offset = 0;
  token_ids = std::move(ids);
  // The prompt is long in: nothing is left for prefix reuse to restore or publish.
  prefix_done = true;
  return true;
}

void Qwen35RowState::give_single_sequence() {
  SeqState& single = active_seq_state();
  single.caches = std::move(caches);
  single.offset = offset;
  caches.clear();
  offset = 0;
}

std::shared_ptr<ArchRowState> new_row_state() { return std::make_shared<Qwen35RowState>(); }

namespace {

const std::string kLayers = "language_model.model.layers.";

Qwen35RowState& row_of(ArchRowState* row) { return static_cast<Qwen35RowState&>(*row); }

// The registration the server finds through arch_batch_fn.
struct BatchReg {
  BatchReg() {
    arch_register_batch("Qwen3_5ForConditionalGeneration", &batch_forward, &new_row_state);
  }
};
const BatchReg kBatchReg;

}  // namespace

void append_tokens(std::vector<int32_t>& ids, const mx::array& tokens) {
  mx::array c = mx::contiguous(mx::astype(tokens, mx::int32));
  c.eval();
  const int32_t* p = c.data<int32_t>();
  ids.insert(ids.end(), p, p + c.size());
}

void unwrap_batch_rows(const std::vector<mx::array>& tokens, const std::vector<ArchRowState*>& rows,
                       RowCaches& row_caches, std::vector<int32_t>& row_offsets) {
  row_caches.reserve(rows.size());
  row_offsets.reserve(rows.size());
  for (size_t b = 0; b < rows.size(); ++b) {
    Qwen35RowState& row = row_of(rows[b]);
    append_tokens(row.token_ids, tokens[b]);
    row_caches.push_back(std::move(row.caches));
    row.caches.clear();
    row_offsets.push_back(row.offset);
  }
}

void writeback_batch_rows(const std::vector<ArchRowState*>& rows, RowCaches& row_caches,
                          const std::vector<int32_t>& row_offsets, bool reused) {
  for (size_t b = 0; b < rows.size(); ++b) {
    Qwen35RowState& row = row_of(rows[b]);
    row.caches = std::move(row_caches[b]);
    row.offset = row_offsets[b];
    if (b == 0 && reused) row.prefix_done = true;
  }
}

mx::array batch_forward(const std::vector<mx::array>& tokens,
                        const std::vector<ArchRowState*>& rows, const WeightMap& weights,
                        const ModelConfig& config) {
  RowCaches row_caches;
  std::vector<int32_t> row_offsets;
  unwrap_batch_rows(tokens, rows, row_caches, row_offsets);
  std::vector<mx::array> call_tokens = tokens;
  std::optional<mx::array> logits =
      prefix_reuse_before_prefill(rows, call_tokens, row_caches, row_offsets, weights, config);
  const bool reused = logits.has_value();
  if (!reused) {
    logits = forward_batch(call_tokens, row_caches, row_offsets, weights, config, nullptr);
  }
  writeback_batch_rows(rows, row_caches, row_offsets, reused);
  return *logits;
}

namespace {

// The stack over rows of different lengths (a prompt's piece beside decoding rows): the
// hidden rows of every token of every row lie in one [sum T_b, D] array, so the norms and the
// MLP take every token in one call each and the head every row's last token in one product;
// the mixers take every token in their products and run the rest per run of rows of one length.
// Adds T_b to each offset.
mx::array forward_batch_mixed(const std::vector<mx::array>& tokens, RowCaches& row_caches,
                              std::vector<int32_t>& row_offsets, const WeightMap& weights,
                              const ModelConfig& config) {
  const int32_t D = config.hidden_size;
  std::vector<int32_t> starts;
  std::vector<mx::array> ids;
  int32_t N = 0;
  for (const mx::array& t : tokens) {
    starts.push_back(N);
    N += t.shape(0);
    ids.push_back(t.dtype() == mx::int32 ? t : mx::astype(t, mx::int32));
  }
  mx::array x = embed_rows(mx::concatenate(ids, 0), weights, config);
  for (int32_t layer = 0; layer < config.num_hidden_layers; ++layer) {
    const std::string prefix = kLayers + std::to_string(layer);
    const mx::array attn_in = mx::fast::rms_norm(
        x, weight_or_throw(weights, prefix + ".input_layernorm.weight"), config.rms_norm_eps);
    std::vector<mx::array> rows;
    rows.reserve(tokens.size());
    for (size_t b = 0; b < tokens.size(); ++b) {
      rows.push_back(mx::slice(attn_in, {starts[b], 0}, {starts[b] + tokens[b].shape(0), D}));
    }
    const mx::array a =
        config.layer_type(layer) == "linear_attention"
            ? linear_attn_mixed(rows, row_caches, layer, weights, prefix, config)
            : full_attn_mixed(rows, row_caches, row_offsets, layer, weights, prefix, config);
    const mx::array& post = weight_or_throw(weights, prefix + ".post_attention_layernorm.weight");
    auto [h, mlp_in] = mx::fast::add_rms_norm(x, a, post, config.rms_norm_eps);
    x = mx::add(h, mlp_block(mlp_in, weights, prefix + ".mlp", config));
    eval_layer_boundary(x, layer, config.num_hidden_layers);
  }
  for (size_t b = 0; b < tokens.size(); ++b) row_offsets[b] += tokens[b].shape(0);
  x = mx::fast::rms_norm(x, weight_or_throw(weights, "language_model.model.norm.weight"),
                         config.rms_norm_eps);
  std::vector<mx::array> last;
  last.reserve(tokens.size());
  for (size_t b = 0; b < tokens.size(); ++b) {
    const int32_t end = starts[b] + tokens[b].shape(0);
    last.push_back(mx::slice(x, {end - 1, 0}, {end, D}));
  }
  mx::array logits =
      qlinear(mx::concatenate(last, 0), weights, lm_head_base(weights, config), config);
  logits.eval();
  return logits;
}

}  // namespace

mx::array forward_batch(const std::vector<mx::array>& tokens, RowCaches& row_caches,
                        std::vector<int32_t>& row_offsets, const WeightMap& weights,
                        const ModelConfig& config, const KVPagingCtx* paging) {
  const int32_t B = static_cast<int32_t>(tokens.size());
  const int32_t T = tokens.front().shape(0);
  const int32_t D = config.hidden_size;
  const size_t L = static_cast<size_t>(config.num_hidden_layers);
  for (std::vector<LayerCache>& caches : row_caches) {
    if (caches.size() != L) caches.assign(L, LayerCache{});
  }
  bool one_length = true;
  for (const mx::array& t : tokens) one_length = one_length && t.shape(0) == T;
  if (!one_length) {
    if (paging != nullptr) {
      throw std::invalid_argument("rows of different lengths are never paged in one call");
    }
    return forward_batch_mixed(tokens, row_caches, row_offsets, weights, config);
  }
  mx::array x = forward_batch_embed_stack(tokens, weights, config, B, T);
  x = forward_batch_layer_stack(std::move(x), B, T, D, row_caches, row_offsets, weights, config,
                                paging);
  for (int32_t& offset : row_offsets) offset += T;
  x = mx::fast::rms_norm(x, weight_or_throw(weights, "language_model.model.norm.weight"),
                         config.rms_norm_eps);
  return forward_batch_lm_head(x, B, T, D, weights, config);
}

mx::array forward_batch_embed_stack(const std::vector<mx::array>& tokens, const WeightMap& weights,
                                    const ModelConfig& config, int32_t B, int32_t T) {
  std::vector<mx::array> rows;
  rows.reserve(tokens.size());
  for (const mx::array& t : tokens) {
    const mx::array ids = t.dtype() == mx::int32 ? t : mx::astype(t, mx::int32);
    rows.push_back(mx::reshape(ids, {1, T}));
  }
  // Gathered as one list of B * T ids, so each row is expanded exactly as a single sequence's.
  const mx::array ids = mx::reshape(mx::concatenate(rows, 0), {B * T});
  const mx::array e = embed_rows(ids, weights, config);
  return mx::reshape(e, {B, T, config.hidden_size});
}

mx::array forward_batch_layer_stack(mx::array x, int32_t B, int32_t T, int32_t D,
                                    RowCaches& row_caches, const std::vector<int32_t>& row_offsets,
                                    const WeightMap& weights, const ModelConfig& config,
                                    const KVPagingCtx* paging) {
  for (int32_t i = 0; i < config.num_hidden_layers; ++i) {
    x = forward_batch_one_layer(x, i, B, T, D, row_caches, row_offsets, weights, config, paging);
  }
  return x;
}

mx::array forward_batch_one_layer(const mx::array& x, int32_t layer, int32_t B, int32_t T,
                                  int32_t D, RowCaches& row_caches,
                                  const std::vector<int32_t>& row_offsets, const WeightMap& weights,
                                  const ModelConfig& config, const KVPagingCtx* paging) {
  const std::string prefix = kLayers + std::to_string(layer);
  const mx::array attn_in = mx::fast::rms_norm(
      x, weight_or_throw(weights, prefix + ".input_layernorm.weight"), config.rms_norm_eps);
  // The mixers take the rows as they lie, one after another.
  const mx::array rows = mx::reshape(attn_in, {B * T, D});
  const mx::array a = config.layer_type(layer) == "linear_attention"
                          ? linear_attn_stacked(rows, B, row_caches, layer, weights, prefix, config)
                          : full_attn_stacked(rows, B, row_caches, row_offsets, layer, weights,
                                              prefix, config, paging);
  const mx::array& post = weight_or_throw(weights, prefix + ".post_attention_layernorm.weight");
  // The residual sum and the next norm in one pass, with the bits of the two ops.
  auto [h, mlp_in] = mx::fast::add_rms_norm(x, a, post, config.rms_norm_eps);
  // Every row's MLP in one product per projection: the framework's products give each row the
  // bits it gets alone, and the weights are read once for all rows.
  const mx::array m = mx::reshape(
      mlp_block(mx::reshape(mlp_in, {B * T, D}), weights, prefix + ".mlp", config), {B, T, D});
  mx::array out = mx::add(h, m);
  eval_layer_boundary(out, layer, config.num_hidden_layers);
  return out;
}

mx::array forward_batch_lm_head(const mx::array& x, int32_t B, int32_t T, int32_t D,
                                const WeightMap& weights, const ModelConfig& config) {
  const std::string head = lm_head_base(weights, config);
  // Each row's last position, all through the head in one product.
  const mx::array last = mx::reshape(mx::slice(x, {0, T - 1, 0}, {B, T, D}), {B, D});
  mx::array logits = qlinear(last, weights, head, config);
  logits.eval();
  return logits;
}

}  // namespace quon::qwen35
