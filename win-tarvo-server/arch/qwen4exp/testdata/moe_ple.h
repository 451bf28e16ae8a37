// The generated fixture of the Qwen4Exp expert block and n-gram embedding tests: hashing cases,
// two two-shard checkpoints (one expert layer, one n-gram embedding layer each) and float64
// references, made once per build tree by make_qwen4exp_moe_ple.py.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/arch/qwen38/testdata/fixture_cache.h"
#include "win-tarvo-server/arch/qwen4exp/testdata/blocks.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon::qwen4exp::moe_ple {

namespace fs = std::filesystem;

constexpr int kMoeLayer = 3;
constexpr int kPleLayer = 1;
inline const std::string kMoePrefix = "language_model.model.layers.3";
inline const std::string kPlePrefix = "language_model.model.layers.1.ple";

inline fs::path fixture_dir() {
  static const fs::path dir = [] {
    const fs::path here = testkit::source_dir() / "win-tarvo-server/arch/qwen4exp/testdata";
    const fs::path gen = here / "make_qwen4exp_moe_ple.py";
    std::string key;
    for (const char* f : {"make_qwen4exp_moe_ple.py", "ref_moe_ple.py", "make_qwen4exp_blocks.py"})
      key += testkit::read_file(here / f);
    return fixture_cache::cached(
        "qwen4exp-moe-ple", key, [&](const fs::path& scratch, const fs::path&) {
          const std::string cmd = "/usr/bin/python3 " + testkit::shell_quote(gen.string()) + " " +
                                  testkit::shell_quote(scratch.string());
          if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
        });
  }();
  return dir;
}

// Inputs and references, by name.
inline const mx::array& get(const std::string& name) {
  static const WeightMap m = [] {
    WeightMap w;
    for (auto& [k, v] :
         mx::load_safetensors((fixture_dir() / "moe_ple.safetensors").string()).first)
      w.insert_or_assign(k, v);
    return w;
  }();
  return m.at(name);
}

// Both shards of a checkpoint, unevaluated, as the loader leaves them.
inline WeightMap checkpoint(const fs::path& dir) {
  WeightMap w;
  for (const char* f : {"model-00001-of-00002.safetensors", "model-00002-of-00002.safetensors"}) {
    for (auto& [k, v] : mx::load_safetensors((dir / f).string()).first) w.insert_or_assign(k, v);
  }
  return w;
}

// The dimensions the generator used.
inline ModelConfig config(int experts_per_token = 8) {
  ModelConfig c;
  c.arch = "Qwen4ExpForConditionalGeneration";
  c.hidden_size = 64;
  c.num_hidden_layers = 4;
  c.vocab_size = 500;
  c.eos_token_id = 2;
  c.rms_norm_eps = 1e-6f;
  c.num_experts = 48;
  c.num_experts_per_tok = experts_per_token;
  c.qwen4_exp = Qwen4ExpConfig{};
  c.qwen4_exp->hc_count = 2;
  c.qwen4_exp->ngram_size = 3;
  c.qwen4_exp->heads_per_ngram = 2;
  c.qwen4_exp->ngram_vocab_size_base = 50;
  c.qwen4_exp->ple_conv_kernel_size = 3;
  c.qwen4_exp->seed = 1234;
  return c;
}

}  // namespace quon::qwen4exp::moe_ple
