// Streamed mixture-of-experts decode: a synthetic Qwen 3 MoE checkpoint (random 4-bit weights,
// one shard per layer's expert stacks, written by arch/testdata/make_moe_checkpoint.py) decoded
// step by step with its experts served through the expert cache at capacities 8 and 32, from the
// page cache and cold (the expert shards' pages dropped with posix_fadvise before every step).
// Each run reports tokens/s, the cache's hit rate (hits / (hits + misses)) and evictions, and the
// expert bytes read per token over the read bandwidth of the same shards measured in this run
// (warm and cold), the time those reads alone would take. Beside them: the decode with every
// weight resident, llama.cpp decoding the same weights (written as GGUF), and the capacity-8 run
// again with the experts the first run used most pinned from the usage history it recorded
// (pinned hits, tokens/s). The generator writes values scale * (code - 8) (its --q4_0), so the
// GGUF file holds the same values in Q4_0 blocks (Q4_1 for a tensor whose offsets differ).
//
// Every run of ours is a child process (this program again): the streaming switch and the
// cache's capacity are read once per process.
//
// usage: quon_moe_decode [--steps N] [--threads N] [--layers N] [--dir DIR] [--no-peer]
//        (defaults: 64 steps, 8 threads, 8 layers of 128 experts of width 768 at hidden 2048,
//        top 8; the checkpoint and its GGUF under $TMPDIR/quon_moe_decode)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "bench/gguf_writer.h"
#include "bench/llama_peer.h"
#include "bench/page_cache.h"
#include "bench/synthetic_weights.h"
#include "tensor/dtype.h"
#include "tensor/thread_pool.h"
#include "win-tarvo-server/arch/qwen3_layers.h"
#include "win-tarvo-server/arch/qwen3moe.h"
#include "win-tarvo-server/generate/arch_flags.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"
#include "win-tarvo-server/stream/moe/expert_pinning.h"
#include "win-tarvo-server/stream/moe/moe_config.h"

namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds_since;

namespace {

struct Options {
  int steps = 64;
  int threads = 8;
  int layers = 8;
  int experts = 128;
  int hidden = 2048;
  int width = 768;
  std::string dir;
  bool peer = true;
};

std::string default_dir() { return (fs::path(bench::temp_root()) / "quon_moe_decode").string(); }

std::string model_dir(const Options& o) {
  return o.dir + "/l" + std::to_string(o.layers) + "_e" + std::to_string(o.experts) + "_h" +
         std::to_string(o.hidden) + "_w" + std::to_string(o.width);
}

bool is_expert(const std::string& name) { return name.find(".switch_mlp.") != std::string::npos; }

// The shards holding expert stacks, from the checkpoint's index.
std::vector<std::string> expert_shards(const std::string& dir) {
  std::ifstream in(dir + "/model.safetensors.index.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  for (size_t at = text.find(".switch_mlp."); at != std::string::npos;
       at = text.find(".switch_mlp.", at + 1)) {
    const size_t colon = text.find(':', at);
    const size_t q0 = text.find('"', colon);
    const size_t q1 = text.find('"', q0 + 1);
    const std::string shard = dir + "/" + text.substr(q0 + 1, q1 - q0 - 1);
    if (std::find(out.begin(), out.end(), shard) == out.end()) out.push_back(shard);
  }
  return out;
}

// --- one run, in a child ------------------------------------------------------------------------

struct Child {
  quon::ModelConfig config;
  quon::WeightMap weights;
  quon::ExpertUsage usage;  // expert uses of the decode steps
  bool record = false;
};
Child* g_child = nullptr;

// The model's expert block, with the routed ids of each call counted.
mx::array moe_block(const mx::array& x, const quon::WeightMap& weights, int layer,
                    const quon::ModelConfig& config) {
  const quon::qwen3moe::MoeRoute route = quon::qwen3moe::moe_route(x, weights, layer, config);
  std::optional<quon::qwen3moe::StreamedExperts> streamed;
  if (quon::moe_stream_config().stream) {
    streamed = quon::qwen3moe::stream_experts(weights, layer, route.inds, config);
  }
  if (g_child->record) {
    mx::array ids = mx::contiguous(mx::astype(route.inds, mx::int32));
    ids.eval();
    const int32_t* p = ids.data<int32_t>();
    for (size_t i = 0; i < ids.size(); ++i) g_child->usage.bump(layer, p[i]);
  }
  return quon::qwen3moe::moe_gather(x, weights, layer, config, route, streamed);
}

mx::array forward(const mx::array& tokens) {
  const quon::ModelConfig& c = g_child->config;
  const quon::WeightMap& w = g_child->weights;
  if (quon::arch_reset_flag()) quon::qwen3moe::reset_cache(c.num_hidden_layers);
  const int32_t n = tokens.shape(0);
  mx::array h = quon::arch_detail::qwen3_layers(quon::qwen3moe::embed_tokens(w, tokens, c), w, c,
                                                n, &quon::qwen3moe::attention, &moe_block, nullptr);
  return quon::qwen3moe::forward_output(h, w, c, n);
}

int32_t argmax_of(const mx::array& logits) {
  return mx::argmax(mx::reshape(logits, {-1})).item<int32_t>();
}

const std::vector<int32_t> kPrompt = {9707, 11, 1879, 0, 3555, 374, 279, 6722};

// The tokens the decode steps take in turn: fixed pseudo-random ids. Greedy output of random
// weights soon repeats itself, and repeated tokens route to the same experts, which would leave
// the cache nothing to do.
std::vector<int32_t> step_tokens(int steps, int vocab) {
  std::vector<int32_t> out;
  uint64_t s = 0x9E3779B97F4A7C15ull;
  for (int i = 0; i < steps; ++i) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    out.push_back(static_cast<int32_t>((s >> 33) % static_cast<uint64_t>(vocab)));
  }
  return out;
}

// argv: --child DIR STEPS COLD USAGE_OUT PIN_FROM PIN_BUDGET (a path or "-" for none)
int run_child(int argc, char** argv) {
  if (argc < 8) throw std::runtime_error("child: missing arguments");
  const std::string dir = argv[2];
  const int steps = std::atoi(argv[3]);
  const bool cold = std::string(argv[4]) == "1";
  const std::string usage_out = argv[5] == std::string("-") ? "" : argv[5];
  const std::string pin_from = argv[6] == std::string("-") ? "" : argv[6];
  const int pin_budget = std::atoi(argv[7]);
  Child child;
  g_child = &child;
  child.config = quon::load_config(dir);
  child.weights = quon::load_weights(dir);
  const bool stream = quon::moe_stream_config().stream;
  {
    quon::WeightMap held;
    for (const auto& [name, a] : child.weights) {
      if (!stream || !is_expert(name)) held.emplace(name, a);
    }
    quon::preload_weights(held);
  }
  const std::vector<std::string> shards = expert_shards(dir);
  quon::ExpertCache* cache = stream ? &quon::qwen3moe::expert_cache(child.weights) : nullptr;
  // The most used experts of the recorded history, pinned beside the cache: the whole budget
  // applies at once (no least history, full confidence from the first use).
  std::unique_ptr<quon::MoePinRuntime> pins;
  int32_t pinned = 0;
  if (cache != nullptr && !pin_from.empty()) {
    quon::MoePinConfig pc = quon::moe_pin_config();
    pc.autopin = true;
    pc.pin_budget = pin_budget;
    pc.min_history = 1;
    pc.full_conf = 1;
    pc.usage_path = pin_from;
    pins = std::make_unique<quon::MoePinRuntime>(pc);
    if (pins->load_history() == 0) throw std::runtime_error("no usage history in " + pin_from);
    pinned = pins->autopin(
        quon::qwen3moe::expert_suffixes(child.weights, "model.layers.0.mlp.switch_mlp."),
        &quon::qwen3moe::load_one_expert);
    cache->pins = &pins->pins;
  }

  quon::arch_reset_flag() = true;
  argmax_of(forward(mx::array(kPrompt, {int32_t(kPrompt.size())}, mx::int32)));
  const std::vector<int32_t> inputs = step_tokens(steps, child.config.vocab_size);
  const uint64_t hits0 = cache ? cache->hits : 0, misses0 = cache ? cache->misses : 0;
  const uint64_t evict0 = cache ? cache->evictions : 0;
  const uint64_t pinned0 = cache ? cache->pinned_hits : 0;
  child.record = !usage_out.empty();
  std::string tokens;
  double seconds = 0;
  for (int s = 0; s < steps; ++s) {
    if (cold) bench::drop_cache(shards);
    const auto t0 = Clock::now();
    const int32_t next =
        argmax_of(forward(mx::array(std::vector<int32_t>{inputs[size_t(s)]}, {1}, mx::int32)));
    seconds += seconds_since(t0);
    if (s < 8) {
      if (!tokens.empty()) tokens += ',';
      tokens += std::to_string(next);
    }
  }
  child.record = false;
  if (!usage_out.empty() && !child.usage.save(usage_out)) {
    throw std::runtime_error("cannot save the usage history to " + usage_out);
  }
  std::printf(
      "RESULT tps=%.6f hits=%llu misses=%llu evictions=%llu pinned_hits=%llu pinned=%d "
      "capacity=%d tokens=%s\n",
      steps / seconds, static_cast<unsigned long long>(cache ? cache->hits - hits0 : 0),
      static_cast<unsigned long long>(cache ? cache->misses - misses0 : 0),
      static_cast<unsigned long long>(cache ? cache->evictions - evict0 : 0),
      static_cast<unsigned long long>(cache ? cache->pinned_hits - pinned0 : 0), pinned,
      cache ? cache->capacity() : 0, tokens.c_str());
  return 0;
}

// --- the parent ---------------------------------------------------------------------------------

struct Result {
  double tps = 0;
  uint64_t hits = 0, misses = 0, evictions = 0, pinned_hits = 0;
  int capacity = 0, pinned = 0;
  std::string tokens;
};

std::string self_path() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw std::runtime_error("cannot find this program");
  buf[n] = '\0';
  return buf;
}

std::string path_arg(const std::string& p) { return p.empty() ? "-" : "'" + p + "'"; }

Result run(const std::string& env, const std::string& dir, int steps, bool cold,
           const std::string& usage_out, const std::string& pin_from = "", int pin_budget = 0) {
  const std::string cmd = env + " '" + self_path() + "' --child '" + dir + "' " +
                          std::to_string(steps) + " " + (cold ? "1" : "0") + " " +
                          path_arg(usage_out) + " " + path_arg(pin_from) + " " +
                          std::to_string(pin_budget) + " 2>>'" +
                          fs::path(dir).parent_path().string() + "/runs.log'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) throw std::runtime_error("cannot run " + cmd);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (pclose(p) != 0) throw std::runtime_error("run failed: " + cmd + "\n" + out);
  const size_t at = out.find("RESULT ");
  if (at == std::string::npos) throw std::runtime_error("no result from " + cmd + "\n" + out);
  Result r;
  std::istringstream in(out.substr(at + 7));
  std::string kv;
  while (in >> kv) {
    const size_t eq = kv.find('=');
    const std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
    if (k == "tps") r.tps = std::stod(v);
    if (k == "hits") r.hits = std::stoull(v);
    if (k == "misses") r.misses = std::stoull(v);
    if (k == "evictions") r.evictions = std::stoull(v);
    if (k == "capacity") r.capacity = std::stoi(v);
    if (k == "pinned_hits") r.pinned_hits = std::stoull(v);
    if (k == "pinned") r.pinned = std::stoi(v);
    if (k == "tokens") r.tokens = v;
  }
  return r;
}

// Bump when the generator's values change, so an old checkpoint (and its GGUF) is rewritten.
constexpr const char* kStamp = "synthetic qwen3moe q4_0 v1\n";

bool stamped(const std::string& path) {
  std::ifstream in(path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text == kStamp;
}

void ensure_checkpoint(const Options& o, const std::string& dir) {
  if (stamped(dir + "/complete")) return;
  fs::remove(dir + ".gguf.complete");
  fs::remove_all(dir);
  std::printf("writing the synthetic checkpoint under %s\n", dir.c_str());
  std::fflush(stdout);
  const std::string cmd = "/usr/bin/python3 '" QETA_SOURCE_DIR
                          "/win-tarvo-server/arch/testdata/make_moe_checkpoint.py' --synthetic '" +
                          dir + "' " + std::to_string(o.layers) + " " + std::to_string(o.experts) +
                          " " + std::to_string(o.hidden) + " " + std::to_string(o.width) +
                          " --q4_0";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("generator failed: " + cmd);
  std::ofstream(dir + "/complete") << kStamp;
}

// True when every bias of the packed tensor is -8 x its scale: its values are then Q4_0 blocks
// (scale * (code - 8)), otherwise they need Q4_1's offset.
bool q4_0_exact(const quon::WeightMap& weights, const std::string& stem) {
  mx::array scales = weights.at(stem + ".scales");
  mx::array biases = weights.at(stem + ".biases");
  scales.eval();
  biases.eval();
  const auto* sp = reinterpret_cast<const uint16_t*>(scales.raw_data());
  const auto* bp = reinterpret_cast<const uint16_t*>(biases.raw_data());
  for (size_t i = 0; i < scales.size(); ++i) {
    const float s = tensor::bfloat16_t::from_bits(sp[i]);
    if (tensor::bfloat16_t::from_bits(bp[i]) != -8.0f * s) return false;
  }
  return true;
}

// A packed tensor (uint32 words of 8 codes, low nibble first; bf16 scales and biases per 64) as
// Q4_0 or Q4_1 blocks, row by row in storage order.
void write_q4(bench::gguf::Writer& w, const quon::WeightMap& weights, const std::string& stem,
              bool q4_0) {
  mx::array words = weights.at(stem + ".weight");
  mx::array scales = weights.at(stem + ".scales");
  mx::array biases = weights.at(stem + ".biases");
  words.eval();
  scales.eval();
  biases.eval();
  const size_t k = static_cast<size_t>(words.shape(-1)) * 8;
  const size_t rows = words.size() * 8 / k;
  const size_t groups = k / 64;
  const auto* wp = words.data<uint32_t>();
  const auto* sp = reinterpret_cast<const uint16_t*>(scales.raw_data());
  const auto* bp = reinterpret_cast<const uint16_t*>(biases.raw_data());
  const size_t block_bytes = q4_0 ? bench::gguf::kQ4BlockBytes : bench::gguf::kQ4_1BlockBytes;
  const size_t row_bytes = k / bench::gguf::kQ4Block * block_bytes;
  std::vector<uint8_t> buf;
  const size_t slab = std::max<size_t>(1, (size_t{64} << 20) / row_bytes);
  for (size_t r0 = 0; r0 < rows; r0 += slab) {
    const size_t n = std::min(slab, rows - r0);
    buf.resize(n * row_bytes);
    for (size_t i = 0; i < n; ++i) {
      const size_t r = r0 + i;
      uint8_t codes[bench::gguf::kQ4Block];
      for (size_t blk = 0; blk < k / bench::gguf::kQ4Block; ++blk) {
        for (size_t c = 0; c < bench::gguf::kQ4Block; ++c) {
          const size_t idx = blk * bench::gguf::kQ4Block + c;
          codes[c] = static_cast<uint8_t>((wp[r * (k / 8) + idx / 8] >> (4 * (idx % 8))) & 15);
        }
        const size_t g = r * groups + blk * bench::gguf::kQ4Block / 64;
        const float s = tensor::bfloat16_t::from_bits(sp[g]);
        const float b = tensor::bfloat16_t::from_bits(bp[g]);
        uint8_t* out = buf.data() + i * row_bytes + blk * block_bytes;
        if (q4_0) {
          bench::gguf::pack_q4_0(codes, tensor::float16_t(s).bits, out);
        } else {
          bench::gguf::pack_q4_1(codes, tensor::float16_t(s).bits, tensor::float16_t(b).bits, out);
        }
      }
    }
    w.write(buf.data(), buf.size());
  }
}

// The checkpoint's weights as a GGUF file for llama.cpp's Qwen 3 MoE.
void ensure_gguf(const std::string& dir, const std::string& path) {
  if (stamped(path + ".complete")) return;
  std::printf("writing the same weights as GGUF: %s\n", path.c_str());
  std::fflush(stdout);
  const quon::ModelConfig c = quon::load_config(dir);
  const quon::WeightMap weights = quon::load_weights(dir);
  using bench::gguf::TensorType;
  bench::gguf::Writer w;
  const auto u = [](int v) { return static_cast<uint32_t>(v); };
  w.add_string("general.architecture", "qwen3moe");
  w.add_string("general.name", "synthetic-qwen3moe");
  w.add_u32("general.file_type", 2);  // mostly Q4_0
  w.add_u32("general.alignment", 32);
  w.add_u32("qwen3moe.context_length", 4096);
  w.add_u32("qwen3moe.embedding_length", u(c.hidden_size));
  w.add_u32("qwen3moe.block_count", u(c.num_hidden_layers));
  w.add_u32("qwen3moe.feed_forward_length", u(c.intermediate_size));
  w.add_u32("qwen3moe.attention.head_count", u(c.num_attention_heads));
  w.add_u32("qwen3moe.attention.head_count_kv", u(c.num_key_value_heads));
  w.add_u32("qwen3moe.attention.key_length", u(c.head_dim));
  w.add_u32("qwen3moe.attention.value_length", u(c.head_dim));
  w.add_u32("qwen3moe.rope.dimension_count", u(c.head_dim));
  w.add_f32("qwen3moe.rope.freq_base", c.rope_theta);
  w.add_f32("qwen3moe.attention.layer_norm_rms_epsilon", 1e-6f);
  w.add_u32("qwen3moe.expert_count", u(c.num_experts));
  w.add_u32("qwen3moe.expert_used_count", u(c.num_experts_per_tok));
  w.add_u32("qwen3moe.expert_feed_forward_length", u(c.moe_intermediate_size));
  w.add_u32("qwen3moe.vocab_size", u(c.vocab_size));
  // No tokenizer: the benchmark feeds token ids.
  w.add_string("tokenizer.ggml.model", "none");

  struct Plain {
    std::string gguf, ours;
    uint64_t n;
  };
  struct Packed {
    std::string gguf, ours;
  };
  std::vector<Plain> plain;
  std::vector<Packed> packed;
  const auto dims = [&](const std::string& stem) {
    const mx::array& a = weights.at(stem + ".weight");
    std::vector<uint64_t> ne;
    for (int d = a.ndim() - 1; d >= 0; --d) ne.push_back(uint64_t(a.shape(d)));
    ne[0] *= 8;  // packed words hold 8 codes
    return ne;
  };
  const uint64_t h = uint64_t(c.hidden_size), hd = uint64_t(c.head_dim);
  plain.push_back({"output_norm.weight", "model.norm.weight", h});
  packed.push_back({"token_embd.weight", "model.embed_tokens"});
  packed.push_back({"output.weight", "lm_head"});
  for (int i = 0; i < c.num_hidden_layers; ++i) {
    const std::string b = "blk." + std::to_string(i) + ".";
    const std::string p = "model.layers." + std::to_string(i) + ".";
    plain.push_back({b + "attn_norm.weight", p + "input_layernorm.weight", h});
    plain.push_back({b + "ffn_norm.weight", p + "post_attention_layernorm.weight", h});
    plain.push_back({b + "attn_q_norm.weight", p + "self_attn.q_norm.weight", hd});
    plain.push_back({b + "attn_k_norm.weight", p + "self_attn.k_norm.weight", hd});
    packed.push_back({b + "attn_q.weight", p + "self_attn.q_proj"});
    packed.push_back({b + "attn_k.weight", p + "self_attn.k_proj"});
    packed.push_back({b + "attn_v.weight", p + "self_attn.v_proj"});
    packed.push_back({b + "attn_output.weight", p + "self_attn.o_proj"});
    packed.push_back({b + "ffn_gate_inp.weight", p + "mlp.gate"});
    packed.push_back({b + "ffn_gate_exps.weight", p + "mlp.switch_mlp.gate_proj"});
    packed.push_back({b + "ffn_up_exps.weight", p + "mlp.switch_mlp.up_proj"});
    packed.push_back({b + "ffn_down_exps.weight", p + "mlp.switch_mlp.down_proj"});
  }
  std::vector<bool> exact;
  int q4_0 = 0;
  for (const Packed& t : packed) {
    exact.push_back(q4_0_exact(weights, t.ours));
    q4_0 += exact.back() ? 1 : 0;
  }
  std::printf("  %d of %zu packed tensors as Q4_0, the rest as Q4_1\n", q4_0, packed.size());
  for (const Plain& t : plain) w.declare(t.gguf, {t.n}, TensorType::f32);
  for (size_t i = 0; i < packed.size(); ++i) {
    w.declare(packed[i].gguf, dims(packed[i].ours),
              exact[i] ? TensorType::q4_0 : TensorType::q4_1);
  }
  const std::string tmp = path + ".tmp";
  w.begin(tmp);
  for (const Plain& t : plain) {
    mx::array a = mx::contiguous(mx::astype(weights.at(t.ours), mx::float32));
    a.eval();
    w.write(a.raw_data(), a.nbytes());
  }
  for (size_t i = 0; i < packed.size(); ++i) write_q4(w, weights, packed[i].ours, exact[i]);
  w.finish();
  fs::rename(tmp, path);
  std::ofstream(path + ".complete") << kStamp;
}

double gbs(uint64_t bytes, double seconds) { return static_cast<double>(bytes) / seconds / 1e9; }

int run_parent(const Options& o) {
  const std::string dir = model_dir(o);
  ensure_checkpoint(o, dir);
  const std::string gguf = dir + ".gguf";
  if (o.peer) ensure_gguf(dir, gguf);

  const quon::ModelConfig c = quon::load_config(dir);
  uint64_t per_expert = 0, expert_total = 0;
  for (const auto& [name, a] : quon::load_weights(dir)) {
    if (!is_expert(name)) continue;
    expert_total += a.nbytes();
    if (name.rfind("model.layers.0.", 0) == 0) per_expert += a.nbytes() / uint64_t(c.num_experts);
  }
  const std::vector<std::string> shards = expert_shards(dir);
  std::printf(
      "synthetic Qwen 3 MoE: %d layers, hidden %d, %d experts of width %d, top %d, vocab %d, "
      "4-bit affine group 64; expert stacks %.2f GB in %zu shards, %.2f MB per expert, %.1f MB "
      "of routed experts per token\n",
      c.num_hidden_layers, c.hidden_size, c.num_experts, c.moe_intermediate_size,
      c.num_experts_per_tok, c.vocab_size, expert_total / 1e9, shards.size(), per_expert / 1e6,
      per_expert * double(c.num_experts_per_tok * c.num_hidden_layers) / 1e6);
  std::printf("decode: %d single-token steps of fixed pseudo-random tokens after an %zu-token "
              "prompt, %d threads; load average %s\n",
              o.steps, kPrompt.size(), o.threads, bench::load_average().c_str());

  // Read bandwidth of the expert shards, one reader as the expert loads are: from the page
  // cache (a second pass) and cold (pages dropped first).
  bench::pread_files(shards);
  auto t0 = Clock::now();
  const uint64_t warm_bytes = bench::pread_files(shards);
  const double warm_bw = gbs(warm_bytes, seconds_since(t0));
  bench::drop_cache(shards);
  t0 = Clock::now();
  const uint64_t cold_bytes = bench::pread_files(shards);
  const double cold_bw = gbs(cold_bytes, seconds_since(t0));
  bench::pread_files(shards);  // back in the page cache for the warm runs
  std::printf("read bandwidth of the expert shards (one reader): %.2f GB/s from the page cache, "
              "%.2f GB/s cold\n\n",
              warm_bw, cold_bw);

  const std::string threads = "QETA_ARRAY_THREADS=" + std::to_string(o.threads);
  const std::string usage = o.dir + "/usage-history.txt";
  std::printf("%-36s %9s %9s %10s %12s %12s %12s %10s  %s\n", "run", "tokens/s", "hit rate",
              "evictions", "pinned hits", "MB read/tok", "read ms/tok", "step ms",
              "argmax of the first steps");
  const auto row = [&](const std::string& name, const Result& r, double bw) {
    const double total = double(r.hits + r.misses);
    const double mb = r.misses * double(per_expert) / o.steps / 1e6;
    char hit[16] = "-", ev[24] = "-", pin[24] = "-", mbs[24] = "-", ms[24] = "-";
    if (r.capacity > 0) {
      std::snprintf(hit, sizeof hit, "%.1f %%", total > 0 ? 100.0 * r.hits / total : 0.0);
      std::snprintf(ev, sizeof ev, "%llu", static_cast<unsigned long long>(r.evictions));
      std::snprintf(pin, sizeof pin, "%llu", static_cast<unsigned long long>(r.pinned_hits));
      std::snprintf(mbs, sizeof mbs, "%.1f", mb);
      std::snprintf(ms, sizeof ms, "%.2f", mb / 1e3 / bw * 1e3);
    }
    std::printf("%-36s %9.2f %9s %10s %12s %12s %12s %10.2f  %s\n", name.c_str(), r.tps, hit, ev,
                pin, mbs, ms, 1e3 / r.tps, r.tokens.c_str());
    std::fflush(stdout);
  };
  row("all resident", run(threads, dir, o.steps, false, ""), warm_bw);
  for (int cap : {8, 32}) {
    const std::string env = threads + " QETA_MOE_STREAM=1 QETA_MOE_ECAP=" + std::to_string(cap);
    row("streamed, cap " + std::to_string(cap) + ", page cache",
        run(env, dir, o.steps, false, cap == 8 ? usage : ""), warm_bw);
    row("streamed, cap " + std::to_string(cap) + ", cold", run(env, dir, o.steps, true, ""),
        cold_bw);
  }
  // The capacity-8 run from the page cache again, with the experts its usage history names most
  // often pinned: four a layer on average (the runtime pins half its budget).
  const int pins = 4 * c.num_hidden_layers;
  const Result pinned = run(threads + " QETA_MOE_STREAM=1 QETA_MOE_ECAP=8", dir, o.steps, false,
                            "", usage, 2 * pins);
  row("streamed, cap 8 + " + std::to_string(pinned.pinned) + " pinned, page cache", pinned,
      warm_bw);

  if (o.peer) {
    bench::LlamaPeer peer(QETA_PEER_LIB_DIR, gguf, int(kPrompt.size()) + o.steps + 64, 64, 512);
    peer.set_threads(o.threads);
    using Ctx = bench::LlamaPeer::Ctx;
    peer.truncate(Ctx::short_run, 0);
    peer.feed(Ctx::short_run, kPrompt);
    peer.decode(Ctx::short_run, 1, 8);  // warm-up
    peer.truncate(Ctx::short_run, 0);
    peer.feed(Ctx::short_run, kPrompt);
    const std::vector<int32_t> inputs = step_tokens(o.steps, c.vocab_size);
    double s = 0;
    Result r;
    for (int i = 0; i < o.steps; ++i) {
      t0 = Clock::now();
      peer.feed(Ctx::short_run, {inputs[size_t(i)]});
      s += seconds_since(t0);
      if (i < 8) {
        const std::vector<float> l = peer.last_logits(Ctx::short_run);
        if (i > 0) r.tokens += ',';
        r.tokens += std::to_string(std::max_element(l.begin(), l.end()) - l.begin());
      }
    }
    r.tps = o.steps / s;
    row("llama.cpp (" + peer.backend() + ")", r, warm_bw);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc > 1 && std::string(argv[1]) == "--child") return run_child(argc, argv);
    Options o;
    o.dir = default_dir();
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      const auto value = [&] {
        if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
        return std::string(argv[++i]);
      };
      if (a == "--steps") {
        o.steps = std::stoi(value());
      } else if (a == "--threads") {
        o.threads = std::stoi(value());
      } else if (a == "--layers") {
        o.layers = std::stoi(value());
      } else if (a == "--dir") {
        o.dir = value();
      } else if (a == "--no-peer") {
        o.peer = false;
      } else {
        throw std::runtime_error("unknown argument " + a);
      }
    }
    fs::create_directories(o.dir);
    return run_parent(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quon_moe_decode: %s\n", e.what());
    return 1;
  }
}
