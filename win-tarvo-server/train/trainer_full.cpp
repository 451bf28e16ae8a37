// Full fine-tuning, masks and the forward diagnostics.
#include "win-tarvo-server/train/trainer_full.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "win-tarvo-server/foundation/output_file.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/model/model_dir.h"
#include "win-tarvo-server/train/fuse.h"
#include "win-tarvo-server/train/losses.h"

namespace quon {

namespace {

// Whether the name ends in "layers.<digits>.(self_attn|mlp).<[a-z_]+>_proj.weight".
bool is_decoder_projection(std::string_view name) {
  constexpr std::string_view kWeight = ".weight";
  // The name is taken apart from its right end, one dotted part at a time:
  // "model.layers.2.mlp.up_proj.weight" yields up_proj, mlp and 2, and leaves "model.layers" for
  // the last test.
  if (!name.ends_with(kWeight)) return false;
  name.remove_suffix(kWeight.size());
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view proj = name.substr(dot + 1);
  constexpr std::string_view kProj = "_proj";
  if (proj.size() <= kProj.size() || !proj.ends_with(kProj)) return false;
  for (char c : proj.substr(0, proj.size() - kProj.size())) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  name = name.substr(0, dot);
  dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view block = name.substr(dot + 1);
  // This is where "model.layers.2.mlp.experts.0.up_proj.weight" drops out: the part before up_proj
  // is "0", so the weights of single experts are not trained.
  if (block != "self_attn" && block != "mlp") return false;
  name = name.substr(0, dot);
  dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view index = name.substr(dot + 1);
  if (index.empty()) return false;
  for (char c : index) {
    if (c < '0' || c > '9') return false;
  }
  return name.substr(0, dot).ends_with("layers");
}

}  // namespace

std::vector<std::string> full_train_targets(const WeightMap& weights) {
  std::vector<std::string> names;
  for (const auto& [name, w] : weights) {
    if (!is_decoder_projection(name)) continue;
    // A quantized projection stores packed integers, which cannot be differentiated. One such
    // weight refuses the whole checkpoint, even when the others are floating.
    if (!mx::issubdtype(w.dtype(), mx::floating)) {
      throw std::runtime_error("--full needs bf16/fp16/fp32 weights; quantized: " + name);
    }
    names.push_back(name);
  }
  if (names.empty()) throw std::runtime_error("--full: no decoder linear weights found");
  // This order becomes the index shared by params, param_dtypes, keep_masks and the gradients. It
  // is a byte order, so layer 10 comes before layer 2.
  std::sort(names.begin(), names.end());
  return names;
}

void trainer_apply_masks(std::vector<mx::array>& arrays, const std::vector<mx::array>& masks) {
  // An empty mask list gives n = 0 and leaves the arrays as they are.
  const size_t n = std::min(arrays.size(), masks.size());
  for (size_t i = 0; i < n; ++i) arrays[i] = mx::multiply(arrays[i], masks[i]);
}

// Fills the parallel vectors of ctx, where index i means the same tensor in each, and builds
// grad_fn. The closure keeps raw pointers to ctx and result, so both must stay alive and in place
// for as long as grad_fn is called.
void qlora_train_bind_full(QloraTrainCtx& ctx, const TrainConfig& cfg, TrainResult& result) {
  ctx.forward = &ArchRegistry::instance().get(ctx.config.arch);
  ctx.train_names = full_train_targets(ctx.weights);
  std::vector<mx::array> pending;
  size_t elements = 0;
  for (const std::string& name : ctx.train_names) {
    const mx::array& w = ctx.weights.at(name);
    ctx.param_dtypes.push_back(w.dtype());
    // Training runs on float32 copies, so that small updates are not rounded away in a 16-bit
    // type; the stored type is kept above for the save.
    ctx.params.push_back(mx::astype(w, mx::float32));
    pending.push_back(ctx.params.back());
    elements += w.size();
    if (cfg.keep_zeros) {
      // The mask is 1 where the stored weight is non-zero and 0 elsewhere. It is taken before the
      // first update, since later values no longer show which entries began as zero.
      ctx.keep_masks.push_back(mx::astype(mx::not_equal(w, mx::zeros({}, w.dtype())), mx::float32));
      pending.push_back(ctx.keep_masks.back());
    }
  }
  // MLX is lazy: evaluating the copies and masks together here keeps that work out of the first
  // training step.
  mx::eval(pending);
  std::fprintf(stderr, "[mlx-tarvo-train] full fine-tune: %zu tensors, %.1fM params%s\n",
               ctx.params.size(), static_cast<double>(elements) / 1000000.0,
               cfg.keep_zeros ? ", zeros kept" : "");
  ctx.adamw_config.learning_rate = cfg.learning_rate;
  std::vector<int> argnums(ctx.params.size());
  for (size_t i = 0; i < argnums.size(); ++i) argnums[i] = static_cast<int>(i);
  QloraTrainCtx* c = &ctx;
  TrainResult* r = &result;
  const float l1 = cfg.sparsity_l1;
  const float group = cfg.sparsity_group;
  auto closure = [c, r, l1, group](const std::vector<mx::array>& p) -> std::vector<mx::array> {
    // The forward looks its weights up in ctx.weights, so the traced arrays must be placed there
    // before the loss is built; otherwise no gradient would reach them. The map therefore no
    // longer holds the loaded values of these names.
    for (size_t i = 0; i < p.size(); ++i) c->weights.at(c->train_names[i]) = p[i];
    lora_set_active(nullptr);
    // The step is read through the pointer at each call, so result.step has to be current before
    // grad_fn runs.
    mx::array loss = qlora_train_example_loss(*c, r->step);
    if (l1 > 0.0f || group > 0.0f) loss = mx::add(loss, sparsity_reg_loss(p, l1, group));
    return {loss};
  };
  ctx.grad_fn = mx::value_and_grad(closure, argnums);
}

void qlora_train_save_full(QloraTrainCtx& ctx, const TrainConfig& cfg) {
  // Weights that were not trained pass through as they are in the map; each trained name is
  // replaced below from ctx.params.
  WeightMap out = ctx.weights;
  for (size_t i = 0; i < ctx.train_names.size(); ++i) {
    mx::array p = ctx.params[i];
    // Masking again before the cast makes the kept zeros exact in the file, whatever the last
    // update left in the parameters.
    if (!ctx.keep_masks.empty()) p = mx::multiply(p, ctx.keep_masks[i]);
    out.insert_or_assign(ctx.train_names[i], mx::astype(p, ctx.param_dtypes[i]));
  }
  std::filesystem::create_directories(cfg.out_dir);
  OutputFiles outputs;  // a failure takes back the sidecars already copied
  fuse_copy_model_sidecars(resolve_model_dir(cfg.model), cfg.out_dir);
  const std::string file = cfg.out_dir + "/model.safetensors";
  mx::save_safetensors(file, out, {});
  OutputFiles::note(file);
  // An exception in any step above skips this call, so the output is kept only once the weights
  // and sidecars are all written.
  outputs.keep();
}

namespace {

float scalar_f32(const mx::array& a) {
  if (a.size() != 1) throw std::invalid_argument("item can only be called on arrays of size 1.");
  mx::array f = mx::astype(a, mx::float32);
  f.eval();
  return f.data<float>()[0];
}

mx::array log_softmax_f32(const mx::array& logits) {
  // The cast comes first so that logsumexp does not run in a 16-bit type. The sum is over the last
  // axis, so each row is normalised alone: logits 0 and 0 both become -0.693.
  const mx::array x = mx::astype(logits, mx::float32);
  return mx::subtract(x, mx::logsumexp(x, -1, true));
}

}  // namespace

void qlora_train_forward_diag(QloraTrainCtx& ctx) {
  const TrainExample& e = ctx.dataset.examples.at(0);
  const int32_t n = static_cast<int32_t>(e.tokens.size());
  const mx::array tokens(e.tokens, {n}, mx::int32);
  lora_set_active(nullptr);
  int masked = 0;
  for (uint8_t m : e.loss_mask) masked += m;
  if (ctx.forward == nullptr) throw std::bad_function_call();
  const ArchForwardFn& forward = *ctx.forward;

  for (int p = 0; p < 2; ++p) {
    // The flags are set before each pass because a pass does not leave them standing: the prefix
    // loop below sets only the reset flag and gets a single row back.
    arch_reset_flag() = true;
    arch_all_logits_flag() = true;
    arch_train_moe_flag() = p != 0;
    const mx::array logits = forward(tokens, ctx.weights, ctx.config);
    const float loss = scalar_f32(masked_cross_entropy(logits, e.tokens, e.loss_mask));
    if (logits.ndim() == 0) throw std::out_of_range("SmallVector out of range.");
    std::fprintf(stderr,
                 "[diag-forward] train_path=%d tokens=%zu masked=%d shape=[%d,%d] loss=%.4f\n", p,
                 e.tokens.size(), masked, static_cast<int>(logits.shape(0)),
                 logits.ndim() > 1 ? static_cast<int>(logits.shape(1)) : 0,
                 static_cast<double>(loss));
  }

  {
    // A fresh adapter has zero B matrices and changes nothing, so a copy gets 0.01 throughout;
    // ctx.lora keeps its values. The training path flag is still on from the last round above.
    LoRAState copy = ctx.lora;
    for (auto& [name, b] : copy.lora_b) b = mx::full(b.shape(), mx::array(0.01f), mx::float32);
    lora_set_active(&copy);
    arch_reset_flag() = true;
    arch_all_logits_flag() = true;
    const mx::array logits = forward(tokens, ctx.weights, ctx.config);
    const float loss = scalar_f32(masked_cross_entropy(logits, e.tokens, e.loss_mask));
    std::fprintf(stderr, "[diag-lora] B=0.01 loss=%.4f (differs from base => LoRA applied)\n",
                 static_cast<double>(loss));
    // The active pointer refers to the local copy and must be cleared before the scope ends.
    lora_set_active(nullptr);
  }

  arch_train_moe_flag() = false;
  arch_reset_flag() = true;
  arch_all_logits_flag() = true;
  mx::array allrow = log_softmax_f32(forward(tokens, ctx.weights, ctx.config));
  allrow.eval();
  const int32_t vocab = allrow.ndim() > 1 ? static_cast<int32_t>(allrow.shape(1)) : 0;

  // The bound k < n keeps tokens[k], the token to predict, in range: 15 tokens give k = 2, 8 and
  // 14.
  for (int32_t k = 2; k < n; k += 6) {
    arch_reset_flag() = true;
    const std::vector<int32_t> head(e.tokens.begin(), e.tokens.begin() + k);
    const mx::array prefix(head, {k}, mx::int32);
    const mx::array lp = log_softmax_f32(forward(prefix, ctx.weights, ctx.config));
    const int32_t next = e.tokens[k];
    const mx::array idx(next);
    const mx::array prefix_lp = mx::take(mx::reshape(lp, {-1}), idx);
    // Row k - 1 of the full pass is its prediction after the first k tokens: for k = 8, row 7
    // predicts token 8. The mask has the same shift.
    const mx::array allrow_lp =
        mx::take(mx::reshape(mx::slice(allrow, {k - 1, 0}, {k, vocab}), {-1}), idx);
    const mx::array prefix_argmax = mx::argmax(mx::reshape(lp, {-1}));
    mx::eval({prefix_lp, allrow_lp, prefix_argmax});
    mx::array am = mx::astype(prefix_argmax, mx::int32);
    am.eval();
    std::fprintf(stderr,
                 "[diag-prefix] k=%d next=%d prefix_lp=%.3f allrow_lp=%.3f prefix_argmax=%d "
                 "mask=%d\n",
                 k, next, static_cast<double>(scalar_f32(prefix_lp)),
                 static_cast<double>(scalar_f32(allrow_lp)), am.data<int32_t>()[0],
                 static_cast<int>(e.loss_mask.at(k - 1)));
  }
}

}  // namespace quon
