// A small generated model directory for the weight loading and preparation tests: a sharded
// checkpoint written out of order, with an extra file and an optional MTP sidecar.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

#include "testkit/temp_home.h"
#include "win-tarvo-server/foundation/mx.h"
#include "win-tarvo-server/model/mtp_sidecar.h"

namespace quon::testdata {

inline mx::array iota(std::initializer_list<int32_t> shape, float start = 0) {
  mx::Shape s(shape);
  size_t n = 1;
  for (int32_t d : shape) n *= static_cast<size_t>(d);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return mx::array(v, s, mx::float32);
}

// A sharded model: index, shards written out of order, an extra file, a sidecar.
struct TinyModel {
  testkit::TempDir dir{"tiny-model"};
  testkit::TempDir sidecars{"tiny-sidecar"};
  std::string path() const { return dir.path().string(); }

  TinyModel() {
    const std::string d = path();
    testkit::write_file(dir.path() / "config.json", R"({"architectures":["LlamaForCausalLM"]})");
    testkit::write_file(dir.path() / "model.safetensors.index.json", R"({"weight_map":{}})");
    mx::save_safetensors(
        d + "/model-00002-of-00002.safetensors",
        {{"model.layers.1.mlp.up_proj.weight", iota({2, 3}, 10)}, {"dup", iota({1}, 2)}});
    mx::save_safetensors(d + "/model-00001-of-00002.safetensors",
                         {{"model.language_model.embed_tokens.weight", iota({4, 2})},
                          {"model.layers.0.linear_attn.conv1d.weight", iota({8, 1, 4})},
                          {"model.layers.0.linear_attn.other.conv1d.weight", iota({8, 4, 1})},
                          {"dup", iota({1}, 1)}});
    mx::save_safetensors(d + "/extra.safetensors", {{"extra", iota({1})}});
  }
  void add_sidecar(const std::unordered_map<std::string, std::string>& meta) {
    const std::filesystem::path p = mtp_sidecar_path(path());
    std::filesystem::create_directories(p.parent_path());
    mx::save_safetensors(
        p.string(),
        {{"mtp.norm.weight", iota({4})},
         {"mtp.layers.0.input_layernorm.weight", mx::astype(iota({2}), mx::bfloat16)},
         {"mtp.layers.0.q_norm.weight", iota({1, 2})},
         {"mtp.fc.weight", iota({2})},
         {"dup", iota({1}, 3)}},
        meta);
  }
};

}  // namespace quon::testdata
