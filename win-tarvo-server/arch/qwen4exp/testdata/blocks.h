// The generated fixture of the Qwen4Exp block tests: inputs, quantised weights and float64
// reference outputs in one safetensors file, and two small two-shard checkpoints, made once per
// build tree by the Python generator beside this file.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/arch/qwen38/testdata/fixture_cache.h"
#include "win-tarvo-server/arch/qwen38/testdata/test_arrays.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_map.h"

namespace quon::qwen4exp::blocks {

namespace fs = std::filesystem;

inline bool have_torch() {
  const fs::path dist = "/usr/lib/python3/dist-packages";
  return fs::exists(dist / "torch/__init__.py") && fs::exists(dist / "numpy/__init__.py");
}

inline fs::path fixture_dir() {
  static const fs::path dir = [] {
    const fs::path gen =
        testkit::source_dir() / "win-tarvo-server/arch/qwen4exp/testdata/make_qwen4exp_blocks.py";
    return fixture_cache::cached(
        "qwen4exp-blocks", testkit::read_file(gen), [&](const fs::path& scratch, const fs::path&) {
          const std::string cmd = "/usr/bin/python3 " + testkit::shell_quote(gen.string()) + " " +
                                  testkit::shell_quote(scratch.string());
          if (std::system(cmd.c_str()) != 0) throw std::runtime_error("failed: " + cmd);
        });
  }();
  return dir;
}

// Every tensor of the block file, by name.
inline const WeightMap& all() {
  static const WeightMap m = [] {
    WeightMap w;
    for (auto& [k, v] : mx::load_safetensors((fixture_dir() / "blocks.safetensors").string()).first)
      w.insert_or_assign(k, v);
    return w;
  }();
  return m;
}

inline const mx::array& get(const std::string& name) { return all().at(name); }

// The tensors under `from` + "." renamed to sit under `to` + ".".
inline WeightMap under(const std::string& from, const std::string& to) {
  WeightMap w;
  for (const auto& [k, v] : all()) {
    if (k.rfind(from + ".", 0) == 0) w.insert_or_assign(to + k.substr(from.size()), v);
  }
  return w;
}

// The dimensions the generator used for both attention layers; the indexer budget as given.
inline ModelConfig config(int budget = 64) {
  ModelConfig c;
  c.hidden_size = 64;
  c.num_hidden_layers = 2;
  c.num_attention_heads = 4;
  c.num_key_value_heads = 2;
  c.head_dim = 256;
  c.partial_rotary_factor = 0.25f;
  c.rope_theta = 10000.0f;
  c.rms_norm_eps = 1e-6f;
  c.linear_key_head_dim = 16;
  c.linear_num_key_heads = 2;
  c.linear_num_value_heads = 4;
  c.linear_value_head_dim = 16;
  c.linear_conv_kernel_dim = 4;
  c.layer_types = {"linear_attention", "full_attention"};
  c.qwen4_exp = Qwen4ExpConfig{};
  c.qwen4_exp->indexer_budget = budget;
  return c;
}

// Rows [from, to) of a [T, ...] array.
inline mx::array rows(const mx::array& a, int from, int to) {
  mx::Shape start(a.ndim(), 0), stop = a.shape();
  start[0] = from;
  stop[0] = to;
  return mx::slice(a, start, stop);
}

inline double diff(const mx::array& a, const mx::array& b) {
  return test_arrays::max_diff(test_arrays::values(a), test_arrays::values(b));
}

}  // namespace quon::qwen4exp::blocks
