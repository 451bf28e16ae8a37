#include "bench/synthetic_qwen35.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tensor/array.h"
#include "tensor/dtype.h"
#include "tensor/safetensors.h"

namespace fs = std::filesystem;

namespace bench {

namespace {

constexpr int kGroup = 64;
using TensorMap = std::unordered_map<std::string, tensor::array>;

uint64_t splitmix(uint64_t& s) {
  uint64_t z = (s += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Uniform on [0, 1).
double unit(uint64_t& s) { return static_cast<double>(splitmix(s) >> 11) / 9007199254740992.0; }

uint64_t name_seed(const std::string& name) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Rows over all cores; each row's values depend on its name and index only.
template <typename F>
void for_rows(size_t rows, F&& fn) {
  const size_t threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (size_t r = rows * t / threads; r < rows * (t + 1) / threads; ++r) fn(r);
    });
  }
  for (auto& th : pool) th.join();
}

tensor::array owned(std::vector<uint8_t>&& bytes, tensor::Shape shape, tensor::Dtype dt) {
  auto* held = new std::vector<uint8_t>(std::move(bytes));
  return tensor::array(held->data(), std::move(shape), dt, [held](void*) { delete held; });
}

// Codes uniform on 0..15 and weights scale * (code - 8), scales near 1 / (4.6 sqrt(k)), so that
// a product keeps its input's magnitude.
// With `experts` > 0 the projection is a stack of that many, each of `rows_each` outputs.
void add_packed(TensorMap& out, const std::string& stem, size_t rows_each, size_t k,
                int experts = 0) {
  const size_t rows = rows_each * static_cast<size_t>(experts > 0 ? experts : 1);
  const size_t wpr = k / 8, gpr = k / kGroup;
  std::vector<uint8_t> w(rows * wpr * 4), s(rows * gpr * 2), b(rows * gpr * 2);
  const uint64_t seed = name_seed(stem);
  const double base = 1.0 / (4.6 * std::sqrt(static_cast<double>(k)));
  for_rows(rows, [&](size_t r) {
    uint64_t st = seed ^ (0xA24BAED4963EE407ull * (r + 1));
    uint32_t* wr = reinterpret_cast<uint32_t*>(w.data()) + r * wpr;
    for (size_t j = 0; j < wpr; j += 2) {
      const uint64_t v = splitmix(st);
      wr[j] = static_cast<uint32_t>(v);
      if (j + 1 < wpr) wr[j + 1] = static_cast<uint32_t>(v >> 32);
    }
    uint16_t* sr = reinterpret_cast<uint16_t*>(s.data()) + r * gpr;
    uint16_t* br = reinterpret_cast<uint16_t*>(b.data()) + r * gpr;
    for (size_t g = 0; g < gpr; ++g) {
      const tensor::bfloat16_t scale(static_cast<float>(base * (0.85 + 0.3 * unit(st))));
      sr[g] = scale.bits;
      // -8 x a bf16 value is exact in bf16.
      br[g] = tensor::bfloat16_t(-8.0f * static_cast<float>(scale)).bits;
    }
  });
  tensor::Shape lead{static_cast<int>(rows)};
  if (experts > 0) lead = {experts, static_cast<int>(rows_each)};
  auto shape = [&](size_t last) {
    tensor::Shape sh = lead;
    sh.push_back(static_cast<int>(last));
    return sh;
  };
  out.emplace(stem + ".weight", owned(std::move(w), shape(wpr), tensor::uint32));
  out.emplace(stem + ".scales", owned(std::move(s), shape(gpr), tensor::bfloat16));
  out.emplace(stem + ".biases", owned(std::move(b), shape(gpr), tensor::bfloat16));
}

// A plain tensor of values lo + (hi - lo) u, u uniform, in bf16 or float32.
void add_uniform(TensorMap& out, const std::string& name, tensor::Shape shape, double lo, double hi,
                 tensor::Dtype dt) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  const size_t width = dt == tensor::float32 ? 4 : 2;
  std::vector<uint8_t> bytes(n * width);
  uint64_t st = name_seed(name);
  for (size_t i = 0; i < n; ++i) {
    const float v = static_cast<float>(lo + (hi - lo) * unit(st));
    if (dt == tensor::float32) {
      std::memcpy(&bytes[i * 4], &v, 4);
    } else {
      const uint16_t bits = tensor::bfloat16_t(v).bits;
      std::memcpy(&bytes[i * 2], &bits, 2);
    }
  }
  out.emplace(name, owned(std::move(bytes), std::move(shape), dt));
}

void add_ones(TensorMap& out, const std::string& name, int n) {
  add_uniform(out, name, {n}, 1.0, 1.0, tensor::bfloat16);
}

void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string config_json(const HybridShape& m) {
  std::string types;
  for (int i = 0; i < m.layers; ++i) {
    types += std::string(i ? ", " : "") +
             (m.full_attention(i) ? "\"full_attention\"" : "\"linear_attention\"");
  }
  const char* tied = m.tied ? "true" : "false";
  // The expert keys go in front of "rms_norm_eps"; a dense shape writes what it always did.
  char moe[256] = "";
  if (m.moe()) {
    std::snprintf(moe, sizeof moe,
                  "\"num_experts\": %d,\n    \"num_experts_per_tok\": %d,\n"
                  "    \"moe_intermediate_size\": %d,\n"
                  "    \"shared_expert_intermediate_size\": %d,\n    ",
                  m.experts, m.top_k, m.expert_inter, m.shared_inter);
  }
  char text[4096];
  std::snprintf(text, sizeof text,
                "{\n  \"architectures\": [\"%s\"],\n"
                "  \"model_type\": \"qwen3_5\",\n  \"tie_word_embeddings\": %s,\n"
                "  \"text_config\": {\n    \"model_type\": \"qwen3_5_text\",\n"
                "    \"hidden_size\": %d,\n    \"intermediate_size\": %d,\n"
                "    \"num_hidden_layers\": %d,\n    \"num_attention_heads\": %d,\n"
                "    \"num_key_value_heads\": %d,\n    \"head_dim\": %d,\n    \"vocab_size\": %d,\n"
                "    %s\"rms_norm_eps\": 1e-06,\n    \"hidden_act\": \"silu\",\n"
                "    \"max_position_embeddings\": 32768,\n    \"layer_types\": [%s],\n"
                "    \"full_attention_interval\": %d,\n    \"attn_output_gate\": true,\n"
                "    \"linear_key_head_dim\": %d,\n    \"linear_num_key_heads\": %d,\n"
                "    \"linear_value_head_dim\": %d,\n    \"linear_num_value_heads\": %d,\n"
                "    \"linear_conv_kernel_dim\": %d,\n    \"tie_word_embeddings\": %s,\n"
                "    \"rope_parameters\": {\"rope_type\": \"default\", \"rope_theta\": 10000000.0, "
                "\"partial_rotary_factor\": %g},\n"
                "    \"dtype\": \"bfloat16\"\n  },\n"
                "  \"quantization\": {\"group_size\": %d, \"bits\": 4},\n"
                "  \"quantization_config\": {\"group_size\": %d, \"bits\": 4}\n}\n",
                m.moe() ? "Qwen3_5MoeForConditionalGeneration" : "Qwen3_5ForConditionalGeneration",
                tied, m.hidden, m.inter, m.layers, m.heads, m.kv_heads, m.head_dim, m.vocab, moe,
                types.c_str(), m.full_interval, m.key_dim, m.key_heads, m.value_dim, m.value_heads,
                m.conv_kernel, tied, static_cast<double>(m.partial_rotary), kGroup, kGroup);
  return text;
}

void add_layer(TensorMap& t, const HybridShape& m, int i) {
  const std::string p = "language_model.model.layers." + std::to_string(i) + ".";
  const size_t h = size_t(m.hidden);
  add_ones(t, p + "input_layernorm.weight", m.hidden);
  add_ones(t, p + "post_attention_layernorm.weight", m.hidden);
  if (m.full_attention(i)) {
    const std::string a = p + "self_attn.";
    const size_t q = size_t(m.heads) * m.head_dim, kv = size_t(m.kv_heads) * m.head_dim;
    add_packed(t, a + "q_proj", 2 * q, h);  // each head's queries, then its output gate
    add_packed(t, a + "k_proj", kv, h);
    add_packed(t, a + "v_proj", kv, h);
    add_ones(t, a + "q_norm.weight", m.head_dim);
    add_ones(t, a + "k_norm.weight", m.head_dim);
    add_packed(t, a + "o_proj", h, q);
  } else {
    const std::string a = p + "linear_attn.";
    const size_t key = size_t(m.key_heads) * m.key_dim, value = size_t(m.value_heads) * m.value_dim;
    const int conv_dim = static_cast<int>(2 * key + value);
    add_packed(t, a + "in_proj_qkv", size_t(conv_dim), h);
    add_packed(t, a + "in_proj_z", value, h);
    add_packed(t, a + "in_proj_b", size_t(m.value_heads), h);
    add_packed(t, a + "in_proj_a", size_t(m.value_heads), h);
    add_uniform(t, a + "conv1d.weight", {conv_dim, 1, m.conv_kernel}, -0.5, 0.5, tensor::bfloat16);
    // Decay rates between 1 and 8 (stored as their logarithm) and biases that keep most of the
    // state from one step to the next.
    add_uniform(t, a + "A_log", {m.value_heads}, 0.0, std::log(8.0), tensor::float32);
    add_uniform(t, a + "dt_bias", {m.value_heads}, -3.0, 0.0, tensor::bfloat16);
    add_ones(t, a + "norm.weight", m.value_dim);
    add_packed(t, a + "out_proj", h, value);
  }
  if (!m.moe()) {
    add_packed(t, p + "mlp.gate_proj", size_t(m.inter), h);
    add_packed(t, p + "mlp.up_proj", size_t(m.inter), h);
    add_packed(t, p + "mlp.down_proj", h, size_t(m.inter));
    return;
  }
  add_packed(t, p + "mlp.gate", size_t(m.experts), h);
  const std::string e = p + "mlp.switch_mlp.";
  add_packed(t, e + "gate_proj", size_t(m.expert_inter), h, m.experts);
  add_packed(t, e + "up_proj", size_t(m.expert_inter), h, m.experts);
  add_packed(t, e + "down_proj", h, size_t(m.expert_inter), m.experts);
  const std::string sh = p + "mlp.shared_expert.";
  add_packed(t, sh + "gate_proj", size_t(m.shared_inter), h);
  add_packed(t, sh + "up_proj", size_t(m.shared_inter), h);
  add_packed(t, sh + "down_proj", h, size_t(m.shared_inter));
  add_packed(t, p + "mlp.shared_expert_gate", 1, h);
}

void write_checkpoint(const HybridShape& m, const fs::path& dir) {
  fs::create_directories(dir);
  write_text(dir / "config.json", config_json(m));
  // Shards: the embedding table, four layers each, the final norm (and head).
  std::vector<std::vector<int>> shards{{-1}};
  for (int i = 0; i < m.layers; i += 4) {
    std::vector<int> part;
    for (int j = i; j < std::min(i + 4, m.layers); ++j) part.push_back(j);
    shards.push_back(part);
  }
  shards.push_back({-2});
  std::string index = "{\n  \"metadata\": {},\n  \"weight_map\": {\n";
  bool first = true;
  for (size_t n = 0; n < shards.size(); ++n) {
    char file[64];
    std::snprintf(file, sizeof file, "model-%05zu-of-%05zu.safetensors", n + 1, shards.size());
    TensorMap tensors;
    for (int item : shards[n]) {
      if (item == -1) {
        add_packed(tensors, "language_model.model.embed_tokens", size_t(m.vocab), size_t(m.hidden));
      } else if (item == -2) {
        add_ones(tensors, "language_model.model.norm.weight", m.hidden);
        if (!m.tied) {
          add_packed(tensors, "language_model.lm_head", size_t(m.vocab), size_t(m.hidden));
        }
      } else {
        add_layer(tensors, m, item);
      }
    }
    for (const auto& [name, a] : tensors) {
      index += std::string(first ? "" : ",\n") + "    \"" + name + "\": \"" + file + "\"";
      first = false;
    }
    tensor::save_safetensors((dir / file).string(), tensors);
  }
  write_text(dir / "model.safetensors.index.json", index + "\n  }\n}\n");
}

}  // namespace

std::string ensure_synthetic_qwen35(const HybridShape& shape, std::string root) {
  if (root.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    root = std::string(tmp && *tmp ? tmp : "/tmp") + "/qeta_qwen35_decode/hybrid" +
           (shape.moe() ? "_moe" : "");
  }
  const fs::path base(root);
  // The stamp names the shape, so another shape (or a change of the values) rewrites it.
  const std::string stamp = "synthetic hybrid v1\n" + config_json(shape);
  const fs::path done = base / "complete";
  if (fs::exists(done)) {
    std::ifstream in(done);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text == stamp) return base.string();
  }
  std::printf("writing the synthetic hybrid checkpoint under %s\n", root.c_str());
  std::fflush(stdout);
  fs::remove_all(base);
  write_checkpoint(shape, base);
  write_text(done, stamp);
  return base.string();
}

HybridShape moe_hybrid_shape() {
  HybridShape s;
  s.experts = 128;
  s.top_k = 8;
  s.expert_inter = 512;
  s.shared_inter = 512;
  return s;
}

LlamaShape matching_llama(const HybridShape& h, double target, double* bytes) {
  LlamaShape s{"hybrid-matched", h.hidden, h.layers, 32, 8, 64, 0, h.vocab, h.tied};
  auto weight_bytes = [&](int inter) {
    const uint64_t hid = uint64_t(s.hidden), q = uint64_t(s.heads) * s.head_dim,
                   kv = uint64_t(s.kv_heads) * s.head_dim;
    const uint64_t layer = packed_q4_bytes(q, hid) + 2 * packed_q4_bytes(kv, hid) +
                           packed_q4_bytes(hid, q) + 3 * packed_q4_bytes(uint64_t(inter), hid);
    // f32 norms; the embedding table is read whole only as the head.
    const uint64_t norms = (2 * uint64_t(s.layers) + 1) * hid * 4;
    return static_cast<double>(layer * uint64_t(s.layers) + norms +
                               packed_q4_bytes(uint64_t(s.vocab), hid));
  };
  int best = 256;
  for (int inter = 256; inter <= 65536; inter += 256) {
    if (std::abs(weight_bytes(inter) - target) < std::abs(weight_bytes(best) - target)) {
      best = inter;
    }
  }
  s.inter = best;
  if (bytes != nullptr) *bytes = weight_bytes(best);
  return s;
}

}  // namespace bench
