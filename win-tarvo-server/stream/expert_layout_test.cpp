// The expert-streaming record, which tensors are experts, and the automatic expert cap.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/stream/stream_settings.h"

namespace quon {
namespace {

// Feeds made-up environments, small weight maps and plain byte counts to the settings reader, the
// expert layout builder and the cap calculation. g_env takes the place of the process environment:
// a test assigns it, and read_moe_stream_config looks names up through fake_env, so real variables
// have no influence. Because the map is shared, each case replaces it as a whole before reading.
// The key and cap tests are tables in which a row holds an input and its expected result.
std::map<std::string, std::string> g_env;

// Null means unset and differs from an empty value, which the presence flags depend on. The
// pointer is valid only until g_env changes.
const char* fake_env(const char* name) {
  auto it = g_env.find(name);
  return it == g_env.end() ? nullptr : it->second.c_str();
}

TEST(MoeStreamSettings, FlagsByPresenceAndTheCapsLeadingInteger) {
  g_env = {};
  MoeStreamConfig c = read_moe_stream_config(fake_env);
  EXPECT_FALSE(c.stream);
  EXPECT_EQ(c.expert_cap, 8);
  EXPECT_FALSE(c.drop);
  // Both values look like "off", yet each flag turns on because its name is present.
  g_env = {{"QETA_MOE_STREAM", "0"}, {"QETA_MOE_DROP", ""}};
  c = read_moe_stream_config(fake_env);
  EXPECT_TRUE(c.stream);
  EXPECT_TRUE(c.drop);
  // Leading digits count and the rest is ignored, so "12x" gives 12. No digits, a result below 1
  // or a number too large for the type gives the default of 8.
  const std::pair<const char*, int32_t> caps[] = {
      {"12x", 12}, {"0", 8}, {"-3", 8}, {"abc", 8}, {"", 8}, {"40", 40}, {"99999999999", 8}};
  for (const auto& [value, want] : caps) {
    g_env = {{"QETA_MOE_ECAP", value}};
    EXPECT_EQ(read_moe_stream_config(fake_env).expert_cap, want) << "'" << value << "'";
  }
}

TEST(ExpertLayout, ExpertKeys) {
  struct Case {
    const char* name;
    int32_t experts;
    bool want;
  };
  // A shared_expert part excludes a key even if switch_mlp follows. A numbered expert needs an
  // index from 0 to experts - 1, so 12 passes with 64 experts and fails with 12. A part "experts"
  // without a number after it does not end the search, and zero experts match nothing.
  const Case cases[] = {
      {"model.layers.0.mlp.switch_mlp.gate_proj.weight", 64, true},
      {"model.layers.0.mlp.shared_expert.gate_proj.weight", 64, false},
      {"model.layers.0.mlp.shared_expert_gate.weight", 64, false},
      {"model.layers.3.mlp.experts.12.down_proj.weight", 64, true},
      {"model.layers.3.mlp.experts.12.down_proj.weight", 12, false},
      {"model.layers.3.mlp.experts.-1.up_proj.weight", 64, false},
      {"model.layers.3.mlp.experts", 64, false},
      {"model.layers.3.shared_expert.switch_mlp.w", 64, false},
      {"model.layers.3.mlp.experts.x.experts.2.w", 64, true},
      {"model.layers.3.mlp.experts.99999999999.w", 64, false},
      {"model.layers.0.mlp.switch_mlp.gate_proj.weight", 0, false},
      {"", 64, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_expert_tensor_key(c.name, c.experts), c.want) << c.name << " E=" << c.experts;
  }
}

TEST(ExpertLayout, StackedAndSlicedTensors) {
  const std::string gate = "model.layers.0.mlp.switch_mlp.gate_proj.weight";
  const std::string per = "model.layers.3.mlp.experts.12.down_proj.weight";
  WeightMap w;
  w.emplace(gate, mx::zeros({64, 4, 2}, mx::uint8));  // 512 bytes
  // The name matches, but the first dimension is 32 instead of 64, so its 128 bytes count as
  // resident.
  w.emplace("model.layers.1.mlp.switch_mlp.gate_proj.weight", mx::zeros({32, 4}, mx::uint8));
  w.emplace(gate + ".e007", mx::zeros({3}, mx::float32));  // 12 bytes, any shape
  w.emplace(per, mx::zeros({20, 4}, mx::uint8));           // key matches, first dimension not 64
  w.emplace("model.layers.0.mlp.switch_mlp.up_proj.scales", mx::array(1.0f));  // no dimensions
  w.emplace("model.embed_tokens.weight", mx::zeros({10}, mx::float16));
  ModelConfig cfg;
  cfg.num_experts = 64;
  const ExpertLayout l = build_expert_layout(w, cfg);
  EXPECT_EQ(l.expert_keys, (std::unordered_set<std::string>{
                               gate, gate + ".e007", "model.layers.0.mlp.switch_mlp.up_proj.scales"}));
  EXPECT_EQ(l.expert_bytes, 512u + 12u + 4u);
  // The 32-row stack, the per-expert tensor with 20 rows and the embedding (10 values of 2 bytes).
  EXPECT_EQ(l.resident_bytes, 128u + 80u + 20u);
  // Without experts the 528 expert bytes move to the resident side; the total stays 756, so no
  // tensor is lost or counted twice.
  cfg.num_experts = 0;
  const ExpertLayout none = build_expert_layout(w, cfg);
  EXPECT_TRUE(none.expert_keys.empty());
  EXPECT_EQ(none.expert_bytes, 0u);
  EXPECT_EQ(none.resident_bytes, 512u + 12u + 4u + 128u + 80u + 20u);
}

TEST(AutoEcap, WorkedCases) {
  constexpr int64_t GiB = int64_t{1} << 30;
  AutoEcapIn base;
  base.experts = 128;
  base.min_cap = 6;
  base.expert_bytes = GiB;
  base.resident_bytes = 10 * GiB;
  base.available_bytes = 40 * GiB;
  base.total_ram = 64ull << 30;
  // The share ceiling is 0.4 * 64 = 25.6 GiB; less 10 GiB resident, 15.6 GiB remain, which holds
  // 15 experts at 1 GiB per unit of cap.
  base.ram_share = 0.4;
  struct Case {
    const char* what;
    AutoEcapIn in;
    int32_t cap;
    uint32_t reason;
  };
  // Changes a copy, so base stays as it is and each row states only its difference. Requests are
  // clamped to 6 through 15 here: 2 becomes 6 and 40 becomes 15, with reason 4 either way.
  auto with = [&](auto f) {
    AutoEcapIn in = base;
    f(in);
    return in;
  };
  const Case cases[] = {
      {"share ceiling", base, 15, 3},
      {"request 8", with([](AutoEcapIn& i) { i.requested_cap = 8; }), 8, 4},
      {"request 2", with([](AutoEcapIn& i) { i.requested_cap = 2; }), 6, 4},
      {"request 40", with([](AutoEcapIn& i) { i.requested_cap = 40; }), 15, 4},
      {"no share: available memory",
       with([](AutoEcapIn& i) { i.no_share_ceiling = true; }), 24, 2},
      {"allocation budget",
       with([&](AutoEcapIn& i) {
         // The budget leaves 30 - 2 - 10 = 18 GiB, less than the 24 that available memory allows,
         // so the budget sets the cap and the reason.
         i.no_share_ceiling = true;
         i.alloc_budget = 30 * GiB;
         i.alloc_reserve = 2 * GiB;
       }),
       18, 1},
      {"a budget below the resident bytes gives the least cap",
       with([&](AutoEcapIn& i) { i.alloc_budget = 5 * GiB; }), 6, 1},
      {"no experts, no request",
       with([](AutoEcapIn& i) {
         i.experts = 0;
         i.min_cap = 0;
       }),
       0, 4},
      {"no expert bytes, a request",
       with([](AutoEcapIn& i) {
         // Zero bytes per expert cannot be a divisor; the request of 3 is still raised to the
         // least cap of 6.
         i.expert_bytes = 0;
         i.requested_cap = 3;
       }),
       6, 4},
      {"every source absent",
       with([](AutoEcapIn& i) {
         // Zero available bytes mean "unknown", not "no memory", so nothing limits the cap and all
         // 128 experts fit.
         i.available_bytes = 0;
         i.no_share_ceiling = true;
       }),
       128, 0},
      {"all fit",
       with([](AutoEcapIn& i) {
         // Eight experts lie below the limit of 24, so the expert count decides and the reason is
         // 0.
         i.experts = 8;
         i.no_share_ceiling = true;
       }),
       8, 0},
  };
  for (const Case& c : cases) {
    const AutoEcapResult r = auto_ecap(c.in);
    EXPECT_EQ(r.cap, c.cap) << c.what;
    EXPECT_EQ(r.reason, c.reason) << c.what;
  }
  const std::pair<uint32_t, const char*> texts[] = {
      {0, "all experts fit budget -> full resident, no streaming"},
      {1, "capped by allocation budget"},
      {2, "capped by current available memory"},
      {3, "capped by RAM-share ceiling"},
      {4, "user-requested ecap (clamped to safe range)"},
      {5, "unknown"}};
  for (const auto& [code, text] : texts) {
    EXPECT_STREQ((AutoEcapResult{0, code}).reason_str(), text);
  }
}

}  // namespace
}  // namespace quon
