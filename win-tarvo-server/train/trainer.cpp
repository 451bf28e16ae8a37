// The fine-tuning run: loading, the LoRA binding and its loss closure, the step loop, saving.
#include "win-tarvo-server/train/trainer.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "win-tarvo-server/api/chat_format.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/model/model_dir.h"
#include "win-tarvo-server/model/weight_loading.h"
#include "win-tarvo-server/train/adapter_files.h"
#include "win-tarvo-server/train/losses.h"
#include "win-tarvo-server/train/trainer_full.h"

namespace quon {

// The flag is switched on here and plainly off in the destructor, with no earlier value restored.
// Guards must therefore not nest, since the inner one would end checkpointing for the outer one
// too.
GradCheckpointGuard::GradCheckpointGuard() { arch_grad_checkpoint_flag() = true; }
GradCheckpointGuard::~GradCheckpointGuard() { arch_grad_checkpoint_flag() = false; }

// Derives the format from the folder's special tokens, its generation prompt and its chat
// template. Trouble with tokenizer_config.json is tolerated and leaves the token texts empty or
// partly filled.
TrainChatFormat train_chat_format(const std::string& dir) {
  std::string eos_text;
  std::string bos_text;
  try {
    const json::Value tc = json::parse_file(dir + "/tokenizer_config.json");
    const json::Value& eos = tc["eos_token"];
    if (eos.is_string()) eos_text = eos.str;
    const json::Value& bos = tc["bos_token"];
    if (bos.is_string()) {
      // The token may be a plain string or an object that carries its text under "content".
      bos_text = bos.str;
    } else if (bos.is_object() && bos["content"].is_string()) {
      bos_text = bos["content"].str;
    }
  } catch (...) {
    // A missing or malformed file leaves both texts as far as they got.
  }
  TrainChatFormat out;
  out.generation_prompt = load_generation_prompt(dir);
  const std::string template_src = load_chat_template_src(dir);
  out.format = derive_chat_format(out.generation_prompt, eos_text, template_src, bos_text);
  // Instruction-family templates open the assistant turn inside the user wrap.
  if (template_src.find("[INST]") != std::string::npos) out.generation_prompt.clear();
  return out;
}

// Fills the context's config, weights, tokenizer and dataset, which the bind step then builds on.
// An empty dataset is reported by returning false; exceptions from the loaders pass through to the
// caller.
bool qlora_train_load_data(const TrainConfig& cfg, QloraTrainCtx& ctx, TrainResult& result) {
  const std::string dir = resolve_model_dir(cfg.model);
  ctx.config = load_config(dir);
  ctx.weights = load_weights(dir);
  preload_weights(ctx.weights);
  ctx.tokenizer = Tokenizer::from_file(dir + "/tokenizer.json");
  const TrainChatFormat chat = train_chat_format(dir);

  // The teacher cache has to be loaded before the dataset, which receives a pointer to it. Without
  // a cache path that pointer is null.
  if (!cfg.teacher_cache.empty()) {
    ctx.teacher = std::make_unique<TeacherCache>();
    ctx.teacher->load(cfg.teacher_cache);
  }
  ctx.dataset.load(cfg.dataset, ctx.tokenizer, chat.format, chat.generation_prompt, cfg.max_seq_len,
                   ctx.teacher.get());
  // This also protects qlora_train_example_loss, which takes the step modulo the number of
  // examples and would otherwise divide by zero.
  if (ctx.dataset.examples.empty()) {
    result.message = "dataset empty after filtering";
    return false;
  }
  return true;
}

mx::array qlora_train_example_loss(QloraTrainCtx& ctx, int32_t step) {
  const auto& examples = ctx.dataset.examples;
  const uint64_t s = static_cast<uint64_t>(static_cast<int64_t>(step));
  // Examples are used in file order and start over at the end: with 3 of them, steps 0 to 4 take
  // examples 0, 1, 2, 0, 1.
  const TrainExample& e = examples[s % examples.size()];
  const mx::array x(e.tokens, {static_cast<int32_t>(e.tokens.size())}, mx::int32);
  // Set before every forward and not once at binding, so the loss does not depend on what other
  // code did to these flags between steps.
  arch_reset_flag() = true;
  arch_all_logits_flag() = true;
  arch_train_moe_flag() = true;
  if (ctx.forward == nullptr) throw std::bad_function_call();
  const mx::array logits = (*ctx.forward)(x, ctx.weights, ctx.config);
  int start = -1;
  int count = 0;
  // Row r covers offsets[r] up to offsets[r + 1], so both entries must exist. With offsets {0, 5,
  // 9}, row 1 starts at 5 and has 4 entries, while row 2 is out of range and keeps start -1 and
  // count 0, as does an example without a teacher row.
  if (e.teacher_row >= 0 && ctx.teacher &&
      static_cast<size_t>(e.teacher_row) + 1 < ctx.teacher->offsets.size()) {
    start = ctx.teacher->offsets[e.teacher_row];
    count = ctx.teacher->offsets[e.teacher_row + 1] - start;
  }
  return combined_ce_kd_loss(logits, e.tokens, e.loss_mask, ctx.teacher.get(), start, count);
}

// Creates the adapters, flattens them into ctx.params and builds the gradient function over that
// list. The list must alternate lora_a and lora_b in the order of lora.targets, because the
// closure and the final save both address target k as entries 2k and 2k + 1.
void qlora_train_bind_lora(QloraTrainCtx& ctx, const TrainConfig& cfg, TrainResult& result) {
  ctx.lora.init(ctx.weights, ctx.config, cfg.lora_rank, cfg.lora_alpha, cfg.include_experts);
  std::fprintf(stderr, "[mlx-tarvo-train] LoRA layers: %zu rank=%d\n", ctx.lora.lora_a.size(),
               cfg.lora_rank);
  if (ctx.lora.targets.empty()) {
    throw std::runtime_error("LoRA: no adaptable weights found in the model");
  }
  ctx.forward = &ArchRegistry::instance().get(ctx.config.arch);
  ctx.train_names = ctx.lora.trainable_names();
  ctx.params.clear();
  ctx.params.reserve(ctx.train_names.size());
  for (const std::string& name : ctx.train_names) {
    // Target names contain dots themselves, so the split is at the last one:
    // "layers.0.q_proj.lora_a" gives target "layers.0.q_proj" and suffix "lora_a". Any other
    // suffix is looked up in lora_b, where at() throws if the target is unknown.
    const size_t dot = name.rfind('.');
    const std::string target = name.substr(0, dot);
    const std::string suffix = dot == std::string::npos ? "" : name.substr(dot + 1);
    ctx.params.push_back(suffix == "lora_a" ? ctx.lora.lora_a.at(target)
                                            : ctx.lora.lora_b.at(target));
  }
  ctx.adamw_config.learning_rate = cfg.learning_rate;
  // Listing every index asks for a gradient for each parameter; by default value_and_grad
  // differentiates only the first.
  std::vector<int> argnums(ctx.params.size());
  for (size_t i = 0; i < argnums.size(); ++i) argnums[i] = static_cast<int>(i);
  // The closure is stored inside ctx and keeps plain pointers to ctx and result. Both must stay at
  // their addresses for as long as grad_fn can be called.
  QloraTrainCtx* c = &ctx;
  TrainResult* r = &result;
  auto closure = [c, r](const std::vector<mx::array>& p) -> std::vector<mx::array> {
    for (size_t k = 0; k < c->lora.targets.size(); ++k) {
      const std::string& t = c->lora.targets[k];
      // The arrays handed in by value_and_grad are the ones being differentiated. They must
      // replace the stored adapters before the forward runs, or the loss would not depend on them
      // and no gradient would reach them.
      c->lora.lora_a.at(t) = p.at(2 * k);
      c->lora.lora_b.at(t) = p.at(2 * k + 1);
    }
    lora_set_active(&c->lora);
    // The step is read when the closure is called, so the loop has to set result.step first.
    return {qlora_train_example_loss(*c, r->step)};
  };
  ctx.grad_fn = mx::value_and_grad(closure, argnums);
}

// Adapters that the model's forward never adds would get no gradient, and the run would train
// nothing while reporting success: such a run ends at its first step, before any update.
static void lora_check_every_target_read(const LoRAState& lora,
                                         const std::unordered_set<std::string>& read,
                                         const ModelConfig& config) {
  std::vector<std::string> unread;
  for (const std::string& t : lora.targets) {
    if (!read.contains(t)) unread.push_back(t);
  }
  if (unread.empty()) return;
  // Only the first unread target is named, next to the counts, to keep the message short for
  // models with many layers.
  throw std::runtime_error(
      "LoRA: the " + config.arch + " forward adds no adapter to " + std::to_string(unread.size()) +
      " of " + std::to_string(lora.targets.size()) + " target layers (" + unread[0] +
      (unread.size() > 1 ? ", ..." : "") + "); fine-tuning them is not supported for this model");
}

// Each step computes loss and gradients, masks the gradients, updates with AdamW and masks the
// parameters. ctx.params is the authoritative copy between steps; the adapters inside ctx.lora are
// only overwritten while the closure runs.
void qlora_train_run_steps(const TrainConfig& cfg, QloraTrainCtx& ctx, TrainResult& result) {
  for (int32_t s = 0; s < cfg.steps; ++s) {
    // Must come before grad_fn, whose closure picks the example by this value.
    result.step = s;
    if (!ctx.grad_fn) throw std::bad_function_call();
    // The first step records which adapters the forward (and any recomputation in the
    // backward) adds, on this thread.
    std::unordered_set<std::string> read;
    // Ties the recording to a scope: if grad_fn throws, the destructor still withdraws the pointer
    // to the local set, which would otherwise dangle.
    struct Recording {
      explicit Recording(std::unordered_set<std::string>* into) { lora_record_reads(into); }
      ~Recording() { lora_record_reads(nullptr); }
      Recording(const Recording&) = delete;
      Recording& operator=(const Recording&) = delete;
    };
    std::optional<Recording> recording;
    if (s == 0) recording.emplace(&read);
    auto [values, grads] = ctx.grad_fn(ctx.params);
    recording.reset();
    // Checked before the optimizer runs, so a model that ignores some adapters stops with its
    // parameters unchanged.
    if (s == 0) lora_check_every_target_read(ctx.lora, read, ctx.config);
    trainer_apply_masks(grads, ctx.keep_masks);
    std::fprintf(stderr, "[diag] params=%zu names=%zu grads=%zu\n", ctx.params.size(),
                 ctx.train_names.size(), grads.size());
    // MLX evaluates lazily, so the value exists only after eval(), and the cast makes the buffer
    // readable as float whatever type the model computes in.
    mx::array loss_arr = mx::astype(values.at(0), mx::float32);
    loss_arr.eval();
    const float loss = loss_arr.data<float>()[0];
    mx::eval(grads);
    float gnorm = 0.0f;
    for (const mx::array& g : grads) {
      // This sums absolute values and is not a Euclidean norm: entries 3 and -4 give 7, not 5. It
      // is only printed and does not clip or scale the update.
      mx::array a = mx::astype(mx::sum(mx::abs(g)), mx::float32);
      a.eval();
      gnorm += a.data<float>()[0];
    }
    std::fprintf(stderr, "[diag] loss=%.4f grads eval ok |grad|=%.6g\n", static_cast<double>(loss),
                 static_cast<double>(gnorm));
    std::unordered_map<std::string, mx::array> grad_map;
    std::unordered_map<std::string, mx::array> param_map;
    for (size_t i = 0; i < ctx.train_names.size(); ++i) {
      if (i >= grads.size()) {
        std::fprintf(stderr, "[diag] grads short at i=%zu\n", i);
        break;
      }
      // Gradients, names and parameters are matched by index alone, so the three lists must keep
      // the same order.
      grad_map.emplace(ctx.train_names[i], grads[i]);
      param_map.emplace(ctx.train_names[i], ctx.params[i]);
    }
    adamw_step(ctx.adamw_state, ctx.adamw_config, ctx.train_names, param_map, grad_map);
    // The updated arrays are in param_map; without copying them back, the next step would start
    // again from the old parameters.
    for (size_t d = 0; d < ctx.params.size(); ++d) {
      ctx.params[d] = param_map.at(ctx.train_names[d]);
    }
    trainer_apply_masks(ctx.params, ctx.keep_masks);
    // The loss was computed before this step's update, so it describes the parameters the step
    // started with.
    result.loss = loss;
    // The first test also keeps a zero interval out of the modulo. With 25, steps 0, 25, 50 and so
    // on are printed.
    if (cfg.log_every > 0 && s % cfg.log_every == 0) {
      std::fprintf(stderr, "[mlx-tarvo-train] step %d loss=%.4f\n", s, static_cast<double>(loss));
    }
  }
}

// Loading comes first because both bindings work on the loaded weights. False is returned only for
// the empty dataset; a failed binding throws.
bool qlora_train_prepare(const TrainConfig& cfg, QloraTrainCtx& ctx, TrainResult& result) {
  if (!qlora_train_load_data(cfg, ctx, result)) return false;
  if (cfg.full) {
    qlora_train_bind_full(ctx, cfg, result);
  } else {
    qlora_train_bind_lora(ctx, cfg, result);
  }
  return true;
}

// Turns any std::exception from loading, training or saving into a result with ok false and the
// exception's text. Other exception types are passed on after the active adapter pointer is
// cleared.
TrainResult run_qlora_train(const TrainConfig& cfg) {
  TrainResult result;
  auto ctx = std::make_unique<QloraTrainCtx>();
  std::unique_ptr<GradCheckpointGuard> guard;
  try {
    if (!qlora_train_prepare(cfg, *ctx, result)) return result;
    const char* diag = std::getenv("QETA_TRAIN_DIAG");
    // Only the first character is examined, so "1" and "10" both enable the extra forward. It runs
    // before the guard exists, hence without this run's gradient checkpointing.
    if (diag != nullptr && diag[0] == '1') qlora_train_forward_diag(*ctx);
    guard = std::make_unique<GradCheckpointGuard>();
    qlora_train_run_steps(cfg, *ctx, result);
    // The closure made ctx->lora the active adapter state. The pointer is cleared on every path
    // that reaches training, because ctx is destroyed when the run ends.
    lora_set_active(nullptr);
    if (cfg.full) {
      qlora_train_save_full(*ctx, cfg);
      result.ok = true;
      result.message = "saved full checkpoint to " + cfg.out_dir;
    } else {
      std::filesystem::create_directories(cfg.out_dir);
      // The adapters in ctx->lora are still those of the last forward, from before the final AdamW
      // update. Without this copy the saved files would miss that update.
      for (size_t k = 0; k < ctx->lora.targets.size(); ++k) {
        const std::string& t = ctx->lora.targets[k];
        ctx->lora.lora_a.at(t) = ctx->params.at(2 * k);
        ctx->lora.lora_b.at(t) = ctx->params.at(2 * k + 1);
      }
      save_lora_adapter(ctx->lora, cfg.out_dir, resolve_model_dir(cfg.model));
      // Set only once the save has returned, so a failed write is never reported as success.
      result.ok = true;
      result.message = "saved adapter to " + cfg.out_dir;
    }
  } catch (const std::exception& e) {
    result.ok = false;
    result.message = e.what();
    lora_set_active(nullptr);
    guard.reset();
    ctx.reset();
    return result;
  } catch (...) {
    lora_set_active(nullptr);
    throw;
  }
  guard.reset();
  ctx.reset();
  return result;
}

}  // namespace quon
