// The streaming window of a checkpoint: the order of its checks, their messages and the size.
#include "win-tarvo-server/stream/stream_window.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/temp_home.h"
#include "win-tarvo-server/stream/prepare_weights.h"

namespace quon {
namespace {

// Checks the window calculation in two ways: stream_window_over against invented inventories, and
// stream_window_bytes against a missing path and a small checkpoint written to disk. This helper
// turns a thrown exception into its message and gives an empty string when nothing is thrown, so
// an expected message also proves that the call failed. The architecture check is shared by the
// whole process, so the tests that install one put it back to null at the end.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Only `tied` affects stream_window_over; the remaining fields make up a plausible layout.
LayerLayout layout(bool tied) {
  LayerLayout l;
  l.family = "generic";
  l.layer_prefix = "model.layers.";
  l.embed = "model.embed_tokens";
  l.final_norm = "model.norm";
  l.lm_head = "lm_head";
  l.tied = tied;
  l.streamable = true;
  return l;
}

std::set<std::string> groups_of(int layers,
                                std::set<std::string> outer = {"embed", "norm", "head"}) {
  for (int i = 0; i < layers; ++i) outer.insert("layer." + std::to_string(i));
  return outer;
}

TEST(StreamWindow, ChecksAndSizes) {
  struct Case {
    const char* what;
    bool tied;
    std::set<std::string> groups;
    int layers;
    uint64_t largest;
    std::vector<int> linear;  // E, B, A, C, F
    uint64_t window;          // 0: fails with `error`
    std::string error;
  };
  // Two gaps, to show that layers are checked in ascending order and the first missing one is
  // reported.
  std::set<std::string> gaps = groups_of(40);
  gaps.erase("layer.7");
  gaps.erase("layer.9");
  // The negative case cancels exactly: the convolution term is 4 * (2 * -1 + 1) = -4 and the state
  // term is 4, so the window is 0 and is refused. In the last case the largest group alone fits 64
  // bits, but twice it does not.
  const std::vector<Case> cases = {
      {"dense", false, groups_of(2), 2, 1000000000, {}, 2000000000, ""},
      {"linear attention",
       false,
       groups_of(48),
       48,
       1000000000,
       {16, 128, 32, 128, 4},
       2106954752,
       ""},
      {"tied without head", true, groups_of(1, {"embed", "norm"}), 1, 10, {}, 20, ""},
      {"untied without head",
       false,
       groups_of(1, {"embed", "norm"}),
       1,
       10,
       {},
       0,
       "checkpoint lacks embedding, norm or output-head group"},
      {"no embedding",
       false,
       groups_of(1, {"norm", "head"}),
       1,
       10,
       {},
       0,
       "checkpoint lacks embedding, norm or output-head group"},
      {"no norm",
       true,
       groups_of(1, {"embed", "head"}),
       1,
       10,
       {},
       0,
       "checkpoint lacks embedding, norm or output-head group"},
      {"layers 7 and 9 missing", false, gaps, 40, 10, {}, 0, "checkpoint missing decoder layer 7"},
      {"all groups empty", false, groups_of(2), 2, 0, {}, 0, "invalid streaming window size"},
      {"negative linear value",
       false,
       groups_of(1),
       1,
       0,
       {-1, 1, 1, 1, 1},
       0,
       "invalid streaming window size"},
      {"past 64 bits",
       false,
       groups_of(1),
       1,
       18446744073709551615ull,
       {},
       0,
       "invalid streaming window size"},
  };
  for (const Case& c : cases) {
    ModelConfig config;
    config.num_hidden_layers = c.layers;
    // An empty list keeps the ModelConfig defaults, which must add nothing to the window: the
    // dense case expects exactly twice its largest group.
    if (!c.linear.empty()) {
      config.linear_num_key_heads = c.linear[0];
      config.linear_key_head_dim = c.linear[1];
      config.linear_num_value_heads = c.linear[2];
      config.linear_value_head_dim = c.linear[3];
      config.linear_conv_kernel_dim = c.linear[4];
    }
    auto has = [&](const std::string& g) { return c.groups.count(g) != 0; };
    // Zero can serve as the marker for failure because a window of zero is itself refused.
    if (c.window != 0) {
      EXPECT_EQ(stream_window_over(layout(c.tied), config, has, c.largest), c.window) << c.what;
    } else {
      EXPECT_EQ(error_of([&] { stream_window_over(layout(c.tied), config, has, c.largest); }),
                c.error)
          << c.what;
    }
  }
}

TEST(StreamWindow, AnArchitectureWithoutItsOwnStreamingForwardIsRefusedBeforeAnyRead) {
  const std::string refused =
      "bounded startup requires an explicit architecture streaming implementation";
  // A null check means no architecture can stream, so even a known name is refused. The path does
  // not exist, so getting this message rather than a read error shows that the refusal comes
  // first.
  set_arch_stream_check(nullptr);
  ModelConfig config;
  config.num_hidden_layers = 1;
  for (const char* arch : {"SomethingElse", "LlamaForCausalLM"}) {
    config.arch = arch;
    EXPECT_EQ(error_of([&] { stream_window_bytes("/nonexistent/model", config); }), refused)
        << arch;
  }
  // Registered, but the layout resolution does not recognise the name.
  set_arch_stream_check([](const std::string&) { return true; });
  // Here the installed check says yes, which leaves the layout's own streamable flag as the reason
  // for the refusal.
  config.arch = "SomethingElse";
  EXPECT_EQ(error_of([&] { stream_window_bytes("/nonexistent/model", config); }), refused);
  set_arch_stream_check(nullptr);
}

TEST(StreamWindow, TwiceTheLargestGroupOfARealCheckpoint) {
  testkit::TempDir dir("window");
  // Groups: embed 6x4 f32 (96 bytes), layer.0 two tensors (8 + 40 floats = 192 bytes), norm
  // (16 bytes), head 6x4 (96 bytes).
  std::unordered_map<std::string, mx::array> t;
  t.insert_or_assign("model.embed_tokens.weight", mx::zeros({6, 4}, mx::float32));
  t.insert_or_assign("model.layers.0.input_layernorm.weight", mx::zeros({8}, mx::float32));
  t.insert_or_assign("model.layers.0.mlp.up_proj.weight", mx::zeros({10, 4}, mx::float32));
  t.insert_or_assign("model.norm.weight", mx::zeros({4}, mx::float32));
  t.insert_or_assign("lm_head.weight", mx::zeros({6, 4}, mx::float32));
  mx::save_safetensors((dir.path() / "model.safetensors").string(), t);
  ModelConfig config;
  config.arch = "LlamaForCausalLM";
  config.num_hidden_layers = 1;
  set_arch_stream_check([](const std::string& arch) { return arch == "LlamaForCausalLM"; });
  // Twice the 192 bytes of layer.0. Its larger tensor alone is 160 bytes and would give 320, so
  // the sizes must be summed per group before the maximum is taken.
  EXPECT_EQ(stream_window_bytes(dir.path().string(), config), 384u);
  // The configuration now promises a second layer that the saved file does not contain.
  config.num_hidden_layers = 2;
  EXPECT_EQ(error_of([&] { stream_window_bytes(dir.path().string(), config); }),
            "checkpoint missing decoder layer 1");
  set_arch_stream_check(nullptr);
}

}  // namespace
}  // namespace quon
