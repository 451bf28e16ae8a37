/*
 * Builds a Llama-shaped model with made-up 4-bit weights and stores it twice, as safetensors
 * shards with a config.json and as a single GGUF file. Both writers draw from Projection, which
 * derives a row's codes and scales from the tensor name and row index alone, so neither has to
 * keep the weights or hand them to the other. ensure_synthetic_llama drives the work: it returns
 * early when the stamp matches, otherwise it clears the directory, runs the writers and leaves the
 * stamp as its last step.
 */
#include "bench/synthetic_llama.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unordered_map>
#include <vector>

#include "bench/gguf_writer.h"
#include "bench/synthetic_weights.h"
#include "tensor/array.h"
#include "tensor/dtype.h"

namespace fs = std::filesystem;

namespace bench {

namespace {

constexpr int kGroup = 64;  // our group; two Q4_0 blocks share its scale
// kTheta and kEps go into both config.json and the GGUF metadata, so the two programs rotate and
// normalise alike; a value changed in one form only would make their results differ.
constexpr float kTheta = 500000.0f;
constexpr float kEps = 1e-5f;

// Values follow the field order of LlamaShape: name, hidden, layers, heads, kv_heads, head_dim,
// inter, vocab, tied. The query width heads * head_dim is 32 * 128 = 4096 for 8b and 32 * 64 =
// 2048 for 1b, equal to hidden in both.
const LlamaShape kShapes[] = {
    {"8b", 4096, 32, 32, 8, 128, 14336, 128256, false},
    {"1b", 2048, 16, 32, 8, 64, 8192, 128256, true},
};

using synth::for_rows;
using synth::name_seed;
using synth::owned;
using synth::splitmix;
using synth::write_text;

// One quantised projection of `rows` output features over `k` inputs. Codes are uniform on
// 0..15 and weights scale * (code - 8), with scales near 1 / (4.6 sqrt(k)) so that every
// product keeps its inputs' magnitude.
struct Projection {
  std::string name;  // our tensor stem
  size_t rows, k;

  // Row r's codes as our packed words (code i at bits 4 (i mod 8) of word i / 8).
  void words(size_t r, uint32_t* out) const {
    // The seed depends on the name and the row only, so a row can be generated alone and in any
    // order, and both writers get the same codes for it. With r + 1 the multiplier also changes
    // the seed of row 0.
    uint64_t s = name_seed(name) ^ (0xA24BAED4963EE407ull * (r + 1));
    for (size_t j = 0; j < k / 8; j += 2) {
      // One 64-bit draw fills two words, sixteen codes, low half first. When k / 8 is odd, the
      // test on j + 1 drops the last high half instead of writing past the row.
      const uint64_t v = splitmix(s);
      out[j] = static_cast<uint32_t>(v);
      if (j + 1 < k / 8) out[j + 1] = static_cast<uint32_t>(v >> 32);
    }
  }
  // Row r's scales as bf16 bits. Every bf16 value in this range is also exact in f16, the
  // scale type of the GGUF blocks.
  void scales(size_t r, uint16_t* out) const {
    // The suffix and a different multiplier give the scales a random stream of their own,
    // independent of how many draws the codes take.
    uint64_t s = name_seed(name + ".scales") ^ (0x9FB21C651E98DF25ull * (r + 1));
    // The 4.6 is the root mean square of code - 8: the squares of -8..7 sum to 344, 344 / 16 =
    // 21.5, and its root is about 4.64. For k = 4096 the base is 1 / (4.6 * 64), about 0.0034.
    const double base = 1.0 / (4.6 * std::sqrt(static_cast<double>(k)));
    for (size_t g = 0; g < k / kGroup; ++g) {
      out[g] = tensor::bfloat16_t(static_cast<float>(base * (0.85 + 0.3 * synth::unit(s)))).bits;
    }
  }
};

// The order of this list is a contract with write_gguf, which pairs it by index with its own name
// table and treats entries 0 and 1 as the query and key projections. Reordering or inserting an
// entry here needs the same change there. The shapes are (outputs, inputs), so o_proj and
// down_proj have theirs the other way round.
std::vector<Projection> layer_projections(const LlamaShape& m, int layer) {
  const std::string p = "model.layers." + std::to_string(layer) + ".";
  const size_t h = m.hidden, q = size_t(m.heads) * m.head_dim, kv = size_t(m.kv_heads) * m.head_dim;
  return {{p + "self_attn.q_proj", q, h},
          {p + "self_attn.k_proj", kv, h},
          {p + "self_attn.v_proj", kv, h},
          {p + "self_attn.o_proj", h, q},
          {p + "mlp.gate_proj", size_t(m.inter), h},
          {p + "mlp.up_proj", size_t(m.inter), h},
          {p + "mlp.down_proj", h, size_t(m.inter)}};
}

// --- our checkpoint ------------------------------------------------------------------------

void add_projection(std::unordered_map<std::string, tensor::array>& out, const Projection& p) {
  // Words and groups per row: k = 4096 gives 512 words and 64 groups. k has to be a multiple of
  // 64, or the divisions would drop the trailing weights.
  const size_t wpr = p.k / 8, gpr = p.k / kGroup;
  std::vector<uint8_t> w(p.rows * wpr * 4), s(p.rows * gpr * 2), b(p.rows * gpr * 2);
  // Each row fills only its own slice of the three buffers, so the rows need no locking and no
  // particular order.
  for_rows(p.rows, [&](size_t r) {
    p.words(r, reinterpret_cast<uint32_t*>(w.data()) + r * wpr);
    uint16_t* sr = reinterpret_cast<uint16_t*>(s.data()) + r * gpr;
    uint16_t* br = reinterpret_cast<uint16_t*>(b.data()) + r * gpr;
    p.scales(r, sr);
    // The bias turns scale * code + bias into scale * (code - 8), which is the form the Q4_0
    // blocks decode to. It is computed from the rounded bf16 scale, not from the double it came
    // from, so the two forms agree exactly.
    for (size_t g = 0; g < gpr; ++g) {
      // -8 x a bf16 value is exact in bf16.
      br[g] =
          tensor::bfloat16_t(-8.0f * static_cast<float>(tensor::bfloat16_t::from_bits(sr[g]))).bits;
    }
  });
  const int rows = static_cast<int>(p.rows);
  out.emplace(p.name + ".weight", owned(std::move(w), {rows, int(wpr)}, tensor::uint32));
  out.emplace(p.name + ".scales", owned(std::move(s), {rows, int(gpr)}, tensor::bfloat16));
  out.emplace(p.name + ".biases", owned(std::move(b), {rows, int(gpr)}, tensor::bfloat16));
}

tensor::array ones_bf16(int n) {
  std::vector<uint8_t> v(size_t(n) * 2);
  const uint16_t one = tensor::bfloat16_t(1.0f).bits;
  for (int i = 0; i < n; ++i) std::memcpy(&v[size_t(i) * 2], &one, 2);
  return owned(std::move(v), {n}, tensor::bfloat16);
}

// Writes the safetensors form: the config first, then the shards, whose tensors are made on demand
// by the callback so that the whole model need not be in memory at once.
void write_ours(const LlamaShape& m, const fs::path& dir) {
  fs::create_directories(dir);
  char config[1024];
  std::snprintf(config, sizeof config,
                "{\n  \"architectures\": [\"LlamaForCausalLM\"],\n  \"model_type\": \"llama\",\n"
                "  \"hidden_size\": %d,\n  \"intermediate_size\": %d,\n"
                "  \"num_hidden_layers\": %d,\n  \"num_attention_heads\": %d,\n"
                "  \"num_key_value_heads\": %d,\n  \"head_dim\": %d,\n  \"vocab_size\": %d,\n"
                "  \"rms_norm_eps\": %g,\n  \"rope_theta\": %.1f,\n"
                "  \"tie_word_embeddings\": %s,\n  \"max_position_embeddings\": 8192,\n"
                "  \"torch_dtype\": \"bfloat16\",\n"
                "  \"quantization\": {\"group_size\": %d, \"bits\": 4}\n}\n",
                m.hidden, m.inter, m.layers, m.heads, m.kv_heads, m.head_dim, m.vocab, kEps, kTheta,
                m.tied ? "true" : "false", kGroup);
  write_text(dir / "config.json", config);

  // Shards: the embedding table, four layers each, the head.
  synth::write_shards(dir, m.layers, 4, [&](synth::TensorMap& tensors, int item) {
    // Item -1 is the embedding table, -2 the tensors after the last layer, and 0 or more a layer
    // index.
    if (item == -1) {
      add_projection(tensors, {"model.embed_tokens", size_t(m.vocab), size_t(m.hidden)});
    } else if (item == -2) {
      // A tied shape stores no head, because the reader takes the embedding table in its place;
      // write_gguf leaves out output.weight under the same condition.
      if (!m.tied) add_projection(tensors, {"lm_head", size_t(m.vocab), size_t(m.hidden)});
      tensors.emplace("model.norm.weight", ones_bf16(m.hidden));
    } else {
      for (const Projection& p : layer_projections(m, item)) add_projection(tensors, p);
      const std::string p = "model.layers." + std::to_string(item) + ".";
      tensors.emplace(p + "input_layernorm.weight", ones_bf16(m.hidden));
      tensors.emplace(p + "post_attention_layernorm.weight", ones_bf16(m.hidden));
    }
  });
}

// --- the GGUF file ---------------------------------------------------------------------------

struct GgufTensor {
  std::string name;
  Projection proj;
  // Our rotary pairs are (i, i + D/2) of each head; the GGUF Llama graph rotates (2i, 2i+1).
  // Reordering the query and key rows of each head carries one onto the other, so both
  // programs compute the same attention scores.
  int rope_head_dim = 0;
};

// Maps a GGUF row to the row of our projection that it is filled from; 0 for rope_head_dim means
// no reordering. Even rows come from the first half of a head and odd rows from the second. With d
// = 128, rows 0, 1, 2, 3 read 0, 64, 1, 65, and row 131 (head 1, i = 3) reads 128 + 64 + 1 = 193.
size_t source_row(const GgufTensor& t, size_t r) {
  if (t.rope_head_dim == 0) return r;
  const size_t d = size_t(t.rope_head_dim), head = r / d, i = r % d;
  return head * d + (i % 2) * (d / 2) + i / 2;
}

// Works in three steps that have to stay in this order: metadata, declarations of all tensors,
// then their data. The write calls carry no tensor name, so the data must follow the order of the
// declarations, norms first and then the quantised tensors.
void write_gguf(const LlamaShape& m, const fs::path& path) {
  gguf::Writer w;
  w.add_string("general.architecture", "llama");
  w.add_string("general.name", std::string("synthetic-llama-") + m.name);
  w.add_u32("general.file_type", 2);  // all weights Q4_0
  w.add_u32("general.alignment", 32);
  w.add_u32("llama.context_length", 8192);
  w.add_u32("llama.embedding_length", uint32_t(m.hidden));
  w.add_u32("llama.block_count", uint32_t(m.layers));
  w.add_u32("llama.feed_forward_length", uint32_t(m.inter));
  w.add_u32("llama.attention.head_count", uint32_t(m.heads));
  w.add_u32("llama.attention.head_count_kv", uint32_t(m.kv_heads));
  w.add_u32("llama.attention.key_length", uint32_t(m.head_dim));
  w.add_u32("llama.attention.value_length", uint32_t(m.head_dim));
  w.add_u32("llama.rope.dimension_count", uint32_t(m.head_dim));
  w.add_f32("llama.rope.freq_base", kTheta);
  w.add_f32("llama.attention.layer_norm_rms_epsilon", kEps);
  w.add_u32("llama.vocab_size", uint32_t(m.vocab));
  // No tokenizer: the benchmark feeds token ids.
  w.add_string("tokenizer.ggml.model", "none");

  std::vector<GgufTensor> quant;
  std::vector<std::string> norms;
  quant.push_back({"token_embd.weight", {"model.embed_tokens", size_t(m.vocab), size_t(m.hidden)}});
  for (int i = 0; i < m.layers; ++i) {
    const std::string b = "blk." + std::to_string(i) + ".";
    const std::vector<Projection> ps = layer_projections(m, i);
    const char* names[] = {"attn_q",   "attn_k", "attn_v",  "attn_output",
                           "ffn_gate", "ffn_up", "ffn_down"};
    for (size_t j = 0; j < ps.size(); ++j) {
      // Only j = 0 and 1, queries and keys, are rotated, so only they get a head size; values and
      // the rest keep their row order.
      quant.push_back({b + names[j] + ".weight", ps[j], j < 2 ? m.head_dim : 0});
    }
    norms.push_back(b + "attn_norm.weight");
    norms.push_back(b + "ffn_norm.weight");
  }
  if (!m.tied) quant.push_back({"output.weight", {"lm_head", size_t(m.vocab), size_t(m.hidden)}});
  norms.push_back("output_norm.weight");

  for (const std::string& n : norms) w.declare(n, {uint64_t(m.hidden)}, gguf::TensorType::f32);
  for (const GgufTensor& t : quant) {
    // GGUF lists the fastest-varying dimension first, hence inputs before outputs, the reverse of
    // the {rows, words} shape in add_projection.
    w.declare(t.name, {t.proj.k, t.proj.rows}, gguf::TensorType::q4_0);
  }
  w.begin(path.string());
  const std::vector<float> ones(size_t(m.hidden), 1.0f);
  for (size_t i = 0; i < norms.size(); ++i) w.write(ones.data(), ones.size() * 4);
  for (const GgufTensor& t : quant) {
    const Projection& p = t.proj;
    const size_t row_bytes = p.k / gguf::kQ4Block * gguf::kQ4BlockBytes;
    // A slab of rows at a time keeps the memory small for the 8B table and head.
    const size_t slab = std::max<size_t>(1, (size_t{64} << 20) / row_bytes);
    std::vector<uint8_t> buf;
    for (size_t r0 = 0; r0 < p.rows; r0 += slab) {
      const size_t n = std::min(slab, p.rows - r0);
      buf.resize(n * row_bytes);
      for_rows(n, [&](size_t i) {
        // The permutation applies to the source only: the codes and scales of row src land in
        // output row r0 + i.
        const size_t src = source_row(t, r0 + i);
        std::vector<uint32_t> words(p.k / 8);
        std::vector<uint16_t> scales(p.k / kGroup);
        p.words(src, words.data());
        p.scales(src, scales.data());
        uint8_t codes[gguf::kQ4Block];
        for (size_t blk = 0; blk < p.k / gguf::kQ4Block; ++blk) {
          for (size_t c = 0; c < gguf::kQ4Block; ++c) {
            const size_t idx = blk * gguf::kQ4Block + c;
            // Undoes the packing of Projection::words: code 13, for example, sits in word 1 at
            // bits 20 to 23.
            codes[c] = static_cast<uint8_t>((words[idx / 8] >> (4 * (idx % 8))) & 15);
          }
          // Blocks 0 and 1 both read scale 0, blocks 2 and 3 scale 1, since a group of 64 covers
          // two blocks of 32.
          const float s = tensor::bfloat16_t::from_bits(scales[blk * gguf::kQ4Block / kGroup]);
          gguf::pack_q4_0(codes, tensor::float16_t(s).bits,
                          buf.data() + i * row_bytes + blk * gguf::kQ4BlockBytes);
        }
      });
      w.write(buf.data(), buf.size());
    }
  }
  w.finish();
}

}  // namespace

// The match is exact, and the pointer refers to the static table, so it stays valid and is not to
// be freed.
const LlamaShape* llama_shape(const std::string& name) {
  for (const LlamaShape& s : kShapes) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

SyntheticModel ensure_synthetic_llama(const LlamaShape& shape, std::string root, bool with_ours) {
  if (root.empty()) {
    // The default directory carries the shape's name, so 8b and 1b do not overwrite each other.
    root = temp_root() + "/qeta_side_by_side_" + shape.name;
  }
  const fs::path base(root);
  // Both paths are filled in even when with_ours is false, in which case nothing is written at
  // out.dir.
  SyntheticModel out{(base / "safetensors").string(), (base / "model-q4_0.gguf").string()};
  // Bump when the values or layout change, so old directories are rewritten.
  const std::string stamp = with_ours ? "synthetic llama v1\n" : "synthetic llama v1, GGUF only\n";
  if (synth::stamped(base, stamp)) return out;
  std::printf("writing the synthetic %s models under %s\n", shape.name, root.c_str());
  std::fflush(stdout);
  fs::remove_all(base);
  fs::create_directories(base);
  if (with_ours) write_ours(shape, out.dir);
  write_gguf(shape, out.gguf);
  // Written last, after the old directory was removed, so a run that throws or is interrupted
  // leaves no stamp and the next one starts over.
  write_text(base / "complete", stamp);
  return out;
}

}  // namespace bench
