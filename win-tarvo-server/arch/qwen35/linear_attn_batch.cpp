// The batched gated DeltaNet sublayer, and the CPU recurrence over many rows in one node.
#include "win-tarvo-server/arch/qwen35/linear_attn_batch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <list>
#include <memory>
#include <stdexcept>

#include "tensor/detail/copy.h"
#include "tensor/primitive.h"
#include "tensor/thread_pool.h"
#include "win-tarvo-server/arch/qwen35/gated_delta_step.h"
#include "win-tarvo-server/arch/qwen35/linear_attn.h"
#include "win-tarvo-server/arch/qwen35/qlinear.h"
#include "win-tarvo-server/arch/qwen35/row_state.h"
#include "win-tarvo-server/backend/gated_delta.h"
#include "win-tarvo-server/generate/arch_flags.h"

namespace quon::qwen35 {
namespace {

const mx::array& weight(const WeightMap& weights, const std::string& name) {
  auto it = weights.find(name);
  if (it == weights.end()) throw std::runtime_error("weight missing: " + name);
  return it->second;
}

// The gated delta rule of B rows: q, k, v, g and beta float32 and contiguous, stacked along axis
// 0, then each row's recurrent state [1, Hv, Dv, Dk] as an input of its own (read in place when
// it is float32 and row-contiguous, else converted to that first); the outputs are
// y [B, T, Hv, Dv] and each row's new state as an output of its own, so no row's state is
// gathered into or cut out of a stack. Head h of row b is (b, h): its state is copied from the
// row's old state into its new one and advanced there with the same pointers relative to its
// row that a single-row call uses for head h, by cpu::gated_delta_head_from, or for a step of
// one token by its streaming form, which has the same bits.
class GatedDeltaRowsCpu : public mx::Primitive {
 public:
  GatedDeltaRowsCpu(int Hk, int Hv)
      : mx::Primitive(mx::default_stream(mx::Device::cpu)), Hk_(Hk), Hv_(Hv) {}

  void eval_cpu(const std::vector<mx::array>& in, std::vector<mx::array>& out) override {
    for (auto& o : out) o.set_data(mx::Data::allocate(o.nbytes()));
    Job j;
    j.B = in[0].shape(0);
    j.T = in[0].shape(1);
    j.Dk = in[0].shape(3);
    j.Dv = in[2].shape(3);
    j.Hk = Hk_;
    j.Hv = Hv_;
    j.q = in[0].data<float>();
    j.k = in[1].data<float>();
    j.v = in[2].data<float>();
    j.g = in[3].data<float>();
    j.beta = in[4].data<float>();
    j.y = out[0].data<float>();
    for (int b = 0; b < j.B; ++b) {
      const mx::array& s = in[5 + static_cast<size_t>(b)];
      if (s.dtype() == mx::float32 && s.flags().row_contiguous) {
        j.state_in.push_back(s.data<float>());
      } else {
        // A new row's zeros (a broadcast) or a state of another layout or type.
        std::vector<float>& buf = j.held.emplace_back(std::max<size_t>(s.size(), 1));
        if (s.size() > 0) {
          ::tensor::detail::copy_array(s, buf.data(), mx::float32,
                                       ::tensor::detail::row_major_strides(s.shape()));
        }
        j.state_in.push_back(buf.data());
      }
      j.state_out.push_back(out[1 + static_cast<size_t>(b)].data<float>());
    }
    mx::cpu::get_command_encoder(stream()).dispatch([j = std::move(j)] { run(j); });
  }

  const char* name() const override { return "GatedDeltaRowsCpu"; }

  bool is_equivalent(const mx::Primitive& other) const override {
    const auto* o = dynamic_cast<const GatedDeltaRowsCpu*>(&other);
    return o != nullptr && o->Hk_ == Hk_ && o->Hv_ == Hv_;
  }

 private:
  struct Job {
    const float *q, *k, *v, *g, *beta;
    float* y;
    std::vector<const float*> state_in;
    std::vector<float*> state_out;
    std::list<std::vector<float>> held;  // converted states (a list: pointers stay valid)
    int B, T, Dk, Dv, Hk, Hv;
  };

  static void run(const Job& j) {
    const int G = j.Hv / j.Hk;
    const int64_t qk_row = static_cast<int64_t>(j.T) * j.Hk * j.Dk;
    const int64_t vy_row = static_cast<int64_t>(j.T) * j.Hv * j.Dv;
    const int64_t gb_row = static_cast<int64_t>(j.T) * j.Hv;
    const int64_t s_head = static_cast<int64_t>(j.Dv) * j.Dk;
    auto head = [&j, G, qk_row, vy_row, gb_row, s_head](int n) {
      const int b = n / j.Hv, h = n % j.Hv;
      const int64_t kh = static_cast<int64_t>(h / G) * j.Dk;
      const float* s_in = j.state_in[static_cast<size_t>(b)] + h * s_head;
      float* s_out = j.state_out[static_cast<size_t>(b)] + h * s_head;
      if (j.T == 1) {
        // A decode step: the new state goes past the caches, which would otherwise fetch every
        // line of it before it is overwritten.
        cpu::gated_delta_step_streamed(j.q + b * qk_row + kh, j.k + b * qk_row + kh,
                                       j.v + b * vy_row + static_cast<int64_t>(h) * j.Dv,
                                       j.g + b * gb_row + h, j.beta + b * gb_row + h,
                                       j.y + b * vy_row + static_cast<int64_t>(h) * j.Dv, s_in,
                                       s_out, j.Dk, j.Dv);
        return;
      }
      // The head reads its row's previous state in its first step and writes the new one as it
      // goes: one pass over the state, with the bits of copying it first.
      cpu::gated_delta_head_from(j.q + b * qk_row + kh, j.k + b * qk_row + kh,
                                 j.v + b * vy_row + static_cast<int64_t>(h) * j.Dv,
                                 j.g + b * gb_row + h, j.beta + b * gb_row + h,
                                 j.y + b * vy_row + static_cast<int64_t>(h) * j.Dv, s_in, s_out,
                                 j.T, j.Dk, j.Dv, static_cast<int64_t>(j.Hk) * j.Dk,
                                 static_cast<int64_t>(j.Hv) * j.Dv, j.Hv);
    };
    const int heads = j.B * j.Hv;
    if (static_cast<int64_t>(heads) * j.T * j.Dk * j.Dv > cpu::kGdnInlineMax) {
      parallel_for(heads, head);
      return;
    }
    // Short segments (decode steps) share the heads out on the framework's pool a few at a
    // time, as the one-row kernel does: a head moves its whole state for little arithmetic.
    const size_t per_head = static_cast<size_t>(j.T) * j.Dk * j.Dv;
    const size_t grain = std::max<size_t>(1, (size_t{32} << 10) / std::max<size_t>(per_head, 1));
    ::tensor::parallel_for(static_cast<size_t>(heads), grain, [&head](size_t n0, size_t n1) {
      for (size_t n = n0; n < n1; ++n) head(static_cast<int>(n));
    });
  }

  int Hk_;
  int Hv_;
};

// The recurrence node of B rows: y [B, T, Hv, Dv] and each row's new state.
std::vector<mx::array> gated_delta_rows(std::vector<mx::array> inputs, int B, int T, int Hk, int Hv,
                                        int Dk, int Dv) {
  std::vector<mx::Shape> shapes{{B, T, Hv, Dv}};
  std::vector<mx::Dtype> types{mx::float32};
  for (int b = 0; b < B; ++b) {
    shapes.push_back({1, Hv, Dv, Dk});
    types.push_back(mx::float32);
  }
  return mx::array::make_arrays(std::move(shapes), std::move(types),
                                std::make_shared<GatedDeltaRowsCpu>(Hk, Hv), std::move(inputs));
}

std::vector<mx::array> stack(const std::vector<RowGDN>& rows, mx::array RowGDN::*field) {
  std::vector<mx::array> parts;
  parts.reserve(rows.size());
  for (const RowGDN& r : rows) parts.push_back(r.*field);
  return parts;
}

}  // namespace

RowGDN project_gdn_row(const GdnInputs& in, int32_t T, mx::Dtype dtype, const WeightMap& weights,
                       const std::string& prefix, const ModelConfig& config, LayerCache& cache) {
  const int32_t Dk = config.linear_key_head_dim;
  const int32_t Hk = config.linear_num_key_heads;
  const int32_t Hv = config.linear_num_value_heads;
  const int32_t Dv = config.linear_value_head_dim;
  const int32_t K = config.linear_conv_kernel_dim;
  const int32_t conv_dim = 2 * Hk * Dk + Hv * Dv;

  auto [q, k, v, z, b, a] =
      linear_gdn_conv(in, weights, prefix, {&cache}, T, Hk, Hv, Dk, Dv, conv_dim, K, dtype);
  const mx::array s(1.0f / std::sqrt(static_cast<float>(Dk)), mx::float32);
  std::vector<mx::array> qk = qk_norm()({q, k, s});
  const mx::array beta = mx::sigmoid(b);
  const mx::array A_log = mx::astype(weight(weights, prefix + ".A_log"), mx::float32);
  const mx::array dt_bias = mx::astype(weight(weights, prefix + ".dt_bias"), mx::float32);
  const mx::array g = compute_g()({A_log, mx::astype(a, mx::float32), dt_bias})[0];
  const mx::array state =
      cache.recurrent_state ? *cache.recurrent_state : mx::zeros({1, Hv, Dv, Dk}, mx::float32);
  return RowGDN{mx::reshape(qk[0], {1, T, Hk, Dk}), mx::reshape(qk[1], {1, T, Hk, Dk}),
                mx::reshape(v, {1, T, Hv, Dv}),     mx::reshape(g, {1, T, Hv}),
                mx::reshape(beta, {1, T, Hv}),      state,
                mx::reshape(z, {T, Hv, Dv})};
}

std::vector<mx::array> batched_gdn_kernel(const std::vector<RowGDN>& rows, int32_t T,
                                          const ModelConfig& config) {
  const int Dk = config.linear_key_head_dim;
  const int Hk = config.linear_num_key_heads;
  const int Hv = config.linear_num_value_heads;
  const int Dv = config.linear_value_head_dim;
  const mx::Dtype in_type = rows.front().v.dtype();
  const GdnChoice choice =
      gdn_choose(arch_train_moe_flag(), mx::default_device().type == mx::Device::cpu,
                 gdn_env_switches(), Dk, Dv);
  if (choice.form == GdnForm::cpu_kernel) {
    auto f32 = [&rows](mx::array RowGDN::*field) {
      return mx::contiguous(mx::astype(mx::concatenate(stack(rows, field), 0), mx::float32));
    };
    std::vector<mx::array> inputs{f32(&RowGDN::q), f32(&RowGDN::k), f32(&RowGDN::v),
                                  f32(&RowGDN::g), f32(&RowGDN::beta)};
    for (const RowGDN& r : rows) inputs.push_back(r.state);
    const int B = static_cast<int>(rows.size());
    std::vector<mx::array> out = gated_delta_rows(std::move(inputs), B, T, Hk, Hv, Dk, Dv);
    const mx::array states =
        B == 1 ? out[1] : mx::concatenate(std::vector<mx::array>(out.begin() + 1, out.end()), 0);
    return {mx::astype(out[0], in_type), states};
  }
  if (choice.form == GdnForm::gpu_kernel || choice.form == GdnForm::gpu_blocked) {
    // One launch for every row; this build's kernel functions take the inputs alone.
    auto cat = [&rows](mx::array RowGDN::*field) {
      return mx::contiguous(mx::concatenate(stack(rows, field), 0));
    };
    return gated_delta_kernel_fn()({cat(&RowGDN::q), cat(&RowGDN::k), cat(&RowGDN::v),
                                    cat(&RowGDN::g), cat(&RowGDN::beta), cat(&RowGDN::state),
                                    mx::array(T, mx::int32)});
  }
  // The array-operation forms run row by row, as each row alone would.
  std::vector<mx::array> ys, states;
  for (const RowGDN& r : rows) {
    std::vector<mx::array> o =
        gated_delta_step(r.q, r.k, r.v, r.g, r.beta, r.state, T, in_type, Dk, Dv, Hk, Hv);
    ys.push_back(o[0]);
    states.push_back(o[1]);
  }
  return {mx::concatenate(ys, 0), mx::concatenate(states, 0)};
}

namespace {

bool cpu_kernel_form(const ModelConfig& config) {
  return gdn_choose(arch_train_moe_flag(), mx::default_device().type == mx::Device::cpu,
                    gdn_env_switches(), config.linear_key_head_dim, config.linear_value_head_dim)
             .form == GdnForm::cpu_kernel;
}

// What the sublayer of B > 1 rows of one length T does on the CPU kernel after its input
// products (`all`, the rows stacked), every op over all rows at once: the convolution over the
// rows' windows, the norms and gates, one recurrence node and the output norm. The ops work row
// by row within a call, so each row keeps the bits it gets alone, and a step has one node per op
// instead of one per op and row. Returns the normed rows [B * T, Hv * Dv] for the output product.
mx::array linear_rows_core(const GdnInputs& all, const std::vector<LayerCache*>& rows, int32_t T,
                           mx::Dtype dtype, const WeightMap& weights, const std::string& P,
                           const ModelConfig& config) {
  const int32_t B = static_cast<int32_t>(rows.size());
  const int32_t Dk = config.linear_key_head_dim;
  const int32_t Hk = config.linear_num_key_heads;
  const int32_t Hv = config.linear_num_value_heads;
  const int32_t Dv = config.linear_value_head_dim;
  const int32_t K = config.linear_conv_kernel_dim;
  const int32_t conv_dim = 2 * Hk * Dk + Hv * Dv;
  auto [q, k, v, z, b, a] =
      linear_gdn_conv(all, weights, P, rows, T, Hk, Hv, Dk, Dv, conv_dim, K, dtype);
  const mx::array s(1.0f / std::sqrt(static_cast<float>(Dk)), mx::float32);
  std::vector<mx::array> qk = qk_norm()({q, k, s});
  const mx::array beta = mx::sigmoid(b);
  const mx::array A_log = mx::astype(weight(weights, P + ".A_log"), mx::float32);
  const mx::array dt_bias = mx::astype(weight(weights, P + ".dt_bias"), mx::float32);
  const mx::array g = compute_g()({A_log, mx::astype(a, mx::float32), dt_bias})[0];
  std::vector<mx::array> states;
  for (LayerCache* c : rows) {
    states.push_back(c->recurrent_state ? *c->recurrent_state
                                        : mx::zeros({1, Hv, Dv, Dk}, mx::float32));
  }
  auto f32 = [](const mx::array& x, const mx::Shape& shape) {
    return mx::contiguous(mx::astype(mx::reshape(x, shape), mx::float32));
  };
  std::vector<mx::array> inputs{f32(qk[0], {B, T, Hk, Dk}), f32(qk[1], {B, T, Hk, Dk}),
                                f32(v, {B, T, Hv, Dv}), f32(g, {B, T, Hv}), f32(beta, {B, T, Hv})};
  // Each row's state goes in and comes out as an array of its own: no stack of every row's
  // state is built or cut up a step.
  for (mx::array& st : states) inputs.push_back(st);
  std::vector<mx::array> out = gated_delta_rows(std::move(inputs), B, T, Hk, Hv, Dk, Dv);
  const mx::array* norm = nullptr;
  for (int32_t r = 0; r < B; ++r) {
    rows[static_cast<size_t>(r)]->recurrent_state = out[1 + static_cast<size_t>(r)];
    // Looked up where the row-by-row form first needs it, so a missing weight leaves the caches
    // as that form does: the first row's new state, the others' old ones.
    if (norm == nullptr) norm = &weight(weights, P + ".norm.weight");
  }
  const mx::array y = mx::reshape(mx::astype(out[0], v.dtype()), {B * T, Hv, Dv});
  const mx::array normed = rmsnorm_gated()({y, mx::reshape(z, {B * T, Hv, Dv}), *norm})[0];
  return mx::reshape(normed, {B * T, Hv * Dv});
}

// The same after the input products in any form, row by row up to one recurrence call for
// every row; a single row's sublayer is this one.
mx::array linear_rows_each(const GdnInputs& all, const std::vector<LayerCache*>& caches, int32_t T,
                           mx::Dtype dtype, const WeightMap& weights, const std::string& P,
                           const ModelConfig& config) {
  const size_t B = caches.size();
  const int32_t Hv = config.linear_num_value_heads;
  const int32_t Dv = config.linear_value_head_dim;
  const int32_t Dk = config.linear_key_head_dim;
  auto rows_of = [T](const mx::array& a, int32_t r) {
    return mx::slice(a, {r * T, 0}, {(r + 1) * T, a.shape(1)});
  };
  std::vector<RowGDN> rows;
  rows.reserve(B);
  for (size_t r = 0; r < B; ++r) {
    const int32_t i = static_cast<int32_t>(r);
    const GdnInputs in = B == 1 ? all
                                : GdnInputs{rows_of(all.qkv, i), rows_of(all.z, i),
                                            rows_of(all.b, i), rows_of(all.a, i)};
    rows.push_back(project_gdn_row(in, T, dtype, weights, P, config, *caches[r]));
  }
  const std::vector<mx::array> ys = batched_gdn_kernel(rows, T, config);
  const mx::array& y = ys[0];
  const mx::array& state_out = ys[1];
  std::vector<mx::array> normed;
  normed.reserve(B);
  for (size_t r = 0; r < B; ++r) {
    const int32_t i = static_cast<int32_t>(r);
    caches[r]->recurrent_state = mx::slice(state_out, {i, 0, 0, 0}, {i + 1, Hv, Dv, Dk});
    const mx::array y_r = mx::reshape(mx::slice(y, {i, 0, 0, 0}, {i + 1, T, Hv, Dv}), {T, Hv, Dv});
    const mx::array& w = weight(weights, P + ".norm.weight");
    normed.push_back(mx::reshape(rmsnorm_gated()({y_r, rows[r].z, w})[0], {T, Hv * Dv}));
  }
  return B == 1 ? normed.front() : mx::concatenate(normed, 0);
}

}  // namespace

mx::array linear_attn_batch(const std::vector<mx::array>& xs,
                            std::vector<std::vector<LayerCache>>& caches, int32_t layer,
                            const WeightMap& weights, const std::string& prefix,
                            const ModelConfig& config) {
  return linear_attn_stacked(xs.size() == 1 ? xs.front() : mx::concatenate(xs, 0),
                             static_cast<int32_t>(xs.size()), caches, layer, weights, prefix,
                             config);
}

mx::array linear_attn_stacked(const mx::array& x, int32_t B,
                              std::vector<std::vector<LayerCache>>& caches, int32_t layer,
                              const WeightMap& weights, const std::string& prefix,
                              const ModelConfig& config) {
  const int32_t T = x.shape(0) / B;
  const std::string P = prefix + ".linear_attn";
  // One product per projection for every row: each row keeps the bits it gets alone, and the
  // weights are read once a step instead of once a row.
  const GdnInputs all = linear_gdn_inproj(x, weights, P, config);
  const std::vector<LayerCache*> rows = layer_records(caches, 0, static_cast<size_t>(B), layer);
  const mx::array normed = B > 1 && cpu_kernel_form(config)
                               ? linear_rows_core(all, rows, T, x.dtype(), weights, P, config)
                               : linear_rows_each(all, rows, T, x.dtype(), weights, P, config);
  // Every row through the output projection in one product: each row keeps the bits it gets
  // alone, and the weights are read once.
  const mx::array o = qlinear(normed, weights, P + ".out_proj", config);
  return mx::reshape(o, {B, T, config.hidden_size});
}

mx::array linear_attn_mixed(const std::vector<mx::array>& xs,
                            std::vector<std::vector<LayerCache>>& caches, int32_t layer,
                            const WeightMap& weights, const std::string& prefix,
                            const ModelConfig& config) {
  const std::string P = prefix + ".linear_attn";
  const GdnInputs all = linear_gdn_inproj(mx::concatenate(xs, 0), weights, P, config);
  const bool rows_form = cpu_kernel_form(config);
  std::vector<mx::array> normed;
  int32_t at = 0;
  for (size_t b = 0; b < xs.size();) {
    const int32_t T = xs[b].shape(0);
    size_t e = b + 1;
    while (e < xs.size() && xs[e].shape(0) == T) ++e;
    const int32_t n = static_cast<int32_t>(e - b) * T;
    auto part = [at, n](const mx::array& a) { return mx::slice(a, {at, 0}, {at + n, a.shape(1)}); };
    const GdnInputs run{part(all.qkv), part(all.z), part(all.b), part(all.a)};
    const std::vector<LayerCache*> rows = layer_records(caches, b, e, layer);
    normed.push_back(e - b > 1 && rows_form
                         ? linear_rows_core(run, rows, T, xs[b].dtype(), weights, P, config)
                         : linear_rows_each(run, rows, T, xs[b].dtype(), weights, P, config));
    at += n;
    b = e;
  }
  return qlinear(mx::concatenate(normed, 0), weights, P + ".out_proj", config);
}

}  // namespace quon::qwen35
