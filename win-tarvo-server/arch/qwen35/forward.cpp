// The dense hybrid model's single-sequence forward and the decoder layer stack.
#include "win-tarvo-server/arch/qwen35/forward.h"

#include <functional>
#include <stdexcept>
#include <vector>

#include "win-tarvo-server/arch/qwen35/embed.h"
#include "win-tarvo-server/arch/qwen35/full_attn.h"
#include "win-tarvo-server/arch/qwen35/linear_attn.h"
#include "win-tarvo-server/arch/qwen35/qlinear.h"
#include "win-tarvo-server/foundation/stage_profiler.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/generate/layer_eval.h"
#include "win-tarvo-server/train/lora.h"

namespace quon::qwen35 {

namespace {

const std::string kLayers = "language_model.model.layers.";
const std::string kFinalNorm = "language_model.model.norm.weight";

}  // namespace

const mx::array& weight_or_throw(const WeightMap& weights, const std::string& name) {
  auto it = weights.find(name);
  if (it == weights.end()) throw std::runtime_error("weight missing: " + name);
  return it->second;
}

mx::array forward(const mx::array& tokens, const WeightMap& weights, const ModelConfig& config) {
  // An empty call would run the layers over nothing and then slice row -1 for the logits; it
  // is refused while every state is still as the last call left it.
  if (tokens.ndim() < 1 || tokens.shape(0) == 0) {
    throw std::invalid_argument("Qwen3.5 forward needs at least one token");
  }
  register_forward_snapshot_once();
  SeqState& state = active_seq_state();
  prepare_active_seq(state, config);
  const int32_t T = tokens.shape(0);
  mx::array h = embed_lookup(tokens, weights, config);
  const int32_t exit_layer = arch_draft_exit_layer();
  if (exit_layer >= 0) arch_draft_exit_layer() = -1;  // an early exit is for one call only
  h = run_decoder_layers(std::move(h), weights, config, state, T, exit_layer);
  return forward_logits(std::move(h), weights, config, T);
}

std::string lm_head_base(const WeightMap& weights, const ModelConfig& config) {
  if (config.tie_word_embeddings) return "language_model.model.embed_tokens";
  if (weights.contains("language_model.lm_head.weight")) return "language_model.lm_head";
  if (weights.contains("lm_head.weight")) return "lm_head";
  throw std::runtime_error("untied Qwen3.5 checkpoint is missing language_model.lm_head.weight");
}

mx::array forward_logits(mx::array h, const WeightMap& weights, const ModelConfig& config,
                         int32_t T) {
  const mx::array& w = weight_or_throw(weights, kFinalNorm);
  mx::array hn = mx::fast::rms_norm(h, w, config.rms_norm_eps);
  mx::array last = mx::slice(hn, {T - 1, 0}, {T, config.hidden_size});
  arch_set_last_hidden(last);
  if (arch_all_logits_flag()) {
    arch_all_logits_flag() = false;
    return qlinear(hn, weights, lm_head_base(weights, config), config);
  }
  // Only the last row goes through the head: a long chunk costs one row at the output.
  mx::array logits = mx::reshape(qlinear(last, weights, lm_head_base(weights, config), config),
                                 {config.vocab_size});
  prof::mark("lm_head", {logits});
  return logits;
}

mx::array run_decoder_layers(mx::array h, const WeightMap& weights, const ModelConfig& config,
                             SeqState& state, int32_t T, int32_t exit_layer) {
  const int32_t n = config.num_hidden_layers;
  for (int32_t i = 0; i < n; ++i) {
    if (exit_layer >= 0 && i == exit_layer) break;
    if (arch_probe_enter(i, h)) continue;  // the probe skips this layer: input passes through
    h = run_decoder_layer_maybe_ckpt(std::move(h), weights, config, state, i);
    eval_layer_boundary(h, i, n);
  }
  arch_probe_finish(h);
  state.offset += T;
  return h;
}

mx::array run_decoder_layer_maybe_ckpt(mx::array h, const WeightMap& weights,
                                       const ModelConfig& config, SeqState& state, int32_t layer) {
  if (!arch_grad_checkpoint_flag()) {
    return forward_decoder_layer(std::move(h), weights, config, state.caches[layer], state.offset,
                                 layer);
  }
  // Under a checkpoint the layer is a function of its input and of this layer's adapter
  // matrices, so that recomputing it during differentiation sees the same arguments.
  const std::string tag = ".layers." + std::to_string(layer) + ".";
  std::vector<mx::array> inputs{h};
  std::vector<std::string> names;
  LoRAState* lora = lora_active();
  if (lora != nullptr) {
    for (const std::string& k : lora->targets) {
      if (k.find(tag) == std::string::npos) continue;
      names.push_back(k);
      inputs.push_back(lora->lora_a.at(k));
      inputs.push_back(lora->lora_b.at(k));
    }
  }
  const LayerCache saved = state.caches[layer];
  const int32_t offset = state.offset;
  auto install = [lora, names](const std::vector<mx::array>& args) {
    for (size_t j = 0; j < names.size(); ++j) {
      lora->lora_a.insert_or_assign(names[j], args[1 + 2 * j]);
      lora->lora_b.insert_or_assign(names[j], args[2 + 2 * j]);
    }
  };
  // The backward pass calls the layer again after this function has returned, so the closure
  // owns what it reads (the weights and the configuration outlive the training step).
  const WeightMap* wp = &weights;
  const ModelConfig* cp = &config;
  std::function<std::vector<mx::array>(const std::vector<mx::array>&)> layer_fn =
      [install, saved, offset, layer, wp, cp](const std::vector<mx::array>& args) {
        install(args);
        LayerCache fresh = saved;  // every call works on its own copy of the record
        return std::vector<mx::array>{
            forward_decoder_layer(args[0], *wp, *cp, fresh, offset, layer)};
      };
  mx::array out = mx::checkpoint(layer_fn)(inputs)[0];
  install(inputs);
  return out;
}

mx::array forward_decoder_layer(mx::array x, const WeightMap& weights, const ModelConfig& config,
                                LayerCache& cache, int32_t offset, int32_t layer) {
  const std::string P = kLayers + std::to_string(layer);
  mx::array xn = mx::fast::rms_norm(x, weight_or_throw(weights, P + ".input_layernorm.weight"),
                                    config.rms_norm_eps);
  arch_probe_attn_input(xn);
  mx::array a = [&] {
    if (config.layer_type(layer) == "linear_attention") {
      return linear_attn(xn, weights, P + ".linear_attn", config, cache);
    }
    mx::array out = full_attn(xn, weights, P, config, cache, offset);
    prof::mark("layer.full_attn", {out});
    return out;
  }();
  const mx::array& post = weight_or_throw(weights, P + ".post_attention_layernorm.weight");
  // The residual sum and the next norm in one pass, with the bits of the two ops.
  auto [h, hn] = mx::fast::add_rms_norm(x, a, post, config.rms_norm_eps);
  arch_probe_mlp_input(hn);
  mx::array out = mx::add(h, mlp_block(hn, weights, P + ".mlp", config));
  prof::mark("layer.mlp", {out});
  return out;
}

std::string mlp_proj_base(const WeightMap& weights, const std::string& mlp, const char* name) {
  std::string plain = mlp + "." + name;
  if (weights.contains(plain + ".weight")) return plain;
  std::string shared = mlp + ".shared_expert." + name;
  if (weights.contains(shared + ".weight")) return shared;
  return plain;
}

mx::array mlp_block(const mx::array& x, const WeightMap& weights, const std::string& mlp,
                    const ModelConfig& config) {
  const std::string down = mlp_proj_base(weights, mlp, "down_proj");
  const std::string up = mlp_proj_base(weights, mlp, "up_proj");
  const std::string gate = mlp_proj_base(weights, mlp, "gate_proj");
  std::vector<mx::array> ug = qlinear_group(x, weights, {up, gate}, config);
  return qlinear(mx::silu_gate(ug[1], ug[0]), weights, down, config);
}

}  // namespace quon::qwen35
