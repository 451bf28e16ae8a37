// Whole configuration documents: the built-in value, its TOML layout, and what the readers
// accept and refuse.
#include "vesk/config/types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/temp_home.h"
#include "vesk/config/machine_fake_test.h"
#include "vesk/config/save.h"

namespace vesk::config {
namespace {

using provider::mlx::DetectedStack;
using testing::ConfigTest;

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The five sections a whole document must hold.
const char* kProvider = "[provider]\ndefault = \"mlx\"\nmodel = \"\"\n";
const char* kIdentity =
    "[identity]\nname = \"N\"\ntagline = \"\"\nidentity_response = \"r\"\nsystem_rules = []\n"
    "chat_only_rules = []\nhide_provider = true\n";
const char* kPerformance =
    "[performance]\nstartup_budget_ms = 100\nmax_parallel_tools = 8\nstream_buffer_bytes = 8192\n";
const char* kSecurity =
    "[security]\npermission_mode = \"bypass\"\nrequire_explicit_write_approval = false\n"
    "enable_command_policy = false\n";
const char* kSession = "[session]\npersist = true\nauto_compact_ratio = 0.8\n";

std::string join(std::initializer_list<const char*> parts) {
  std::string s;
  for (const char* p : parts) s += p;
  return s;
}

std::string all_required() {
  return join({kProvider, kIdentity, kPerformance, kSecurity, kSession});
}

const char* kRequiredYaml = R"(provider: {default: mlx, model: ""}
identity:
  name: N
  tagline: ""
  identity_response: r
  system_rules: []
  chat_only_rules: []
  hide_provider: true
performance: {startup_budget_ms: 100, max_parallel_tools: 8, stream_buffer_bytes: 8192}
security: {permission_mode: bypass, require_explicit_write_approval: false, enable_command_policy: false}
session: {persist: true, auto_compact_ratio: 0.8}
)";

const char* kFullMemory =
    "[memory]\nenabled = false\ncapture = false\ninject = false\nauto_generate = false\n"
    "scope = \"project\"\ninject_limit = 5\ndistill_threshold = 16000\ntruncate_buffer = 8000\n"
    "max_distill_failures = 3\nwrite_mode = \"explicit\"\n[memory.paths]\nroot = \"~/m\"\n";

class BuiltinTest : public ConfigTest {};

TEST_F(BuiltinTest, RendersInDeclaredOrderAndReadsBackEqual) {
  const AppConfig b = AppConfig::builtin();
  auto text = render_toml(b);
  ASSERT_TRUE(text) << text.error().display();
  const std::string golden =
      testkit::read_file(testkit::source_dir() / "vesk/config/testdata/builtin.toml");
  EXPECT_EQ(*text, replace_all(golden, "{home}", home().string()));
  auto back = read_toml(*text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, b);
  // Two probes (the section's own and the provider adjustment) and one discovery per call.
  EXPECT_EQ(fake().probes, 2);
  EXPECT_EQ(fake().discoveries, 1);
}

TEST_F(BuiltinTest, FollowsTheDetectedStack) {
  struct Case {
    std::optional<DetectedStack> stack;
    std::optional<std::string> model;
    std::string provider, backend;
    std::uint16_t port;
    bool autostart;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "mlx", "auto", 1234, false},
      {DetectedStack{"auto", "ollama", 11434, false}, std::nullopt, "ollama", "auto", 11434, false},
      {DetectedStack{"lmstudio", std::nullopt, 1234, true}, "qwen", "mlx", "lmstudio", 1234, true},
      {DetectedStack{"mlx_tarvo", std::nullopt, 8765, false}, "m", "mlx", "mlx_tarvo", 8765, false},
  };
  for (const Case& c : cases) {
    fake().stack = c.stack;
    fake().model = c.model;
    const AppConfig b = AppConfig::builtin();
    EXPECT_EQ(b.provider.default_, c.provider);
    EXPECT_EQ(b.mlx.backend, c.backend);
    EXPECT_EQ(b.mlx.port, c.port);
    EXPECT_EQ(b.mlx.autostart, c.autostart);
    EXPECT_EQ(b.mlx.model, c.model.value_or(""));
    EXPECT_EQ(b.mlx.host, "127.0.0.1");
  }
}

TEST_F(BuiltinTest, DetectedProviderOverwritesOnlyWhenOllamaIsFound) {
  AppConfig c;
  c.provider.default_ = "mine";
  fake().stack = DetectedStack{"lmstudio", std::nullopt, 1234, true};
  apply_detected_local_provider(c);
  EXPECT_EQ(c.provider.default_, "mine");
  fake().stack = DetectedStack{"auto", "ollama", 11434, false};
  apply_detected_local_provider(c);
  EXPECT_EQ(c.provider.default_, "ollama");
}

TEST_F(BuiltinTest, CloneIsDeep) {
  AppConfig a;
  a.toggles["x"] = "on";
  AppConfig b = a.clone();
  b.toggles["x"] = "off";
  b.memory.backends["fts"].enabled = true;
  EXPECT_EQ(a.toggles.at("x"), "on");
  EXPECT_TRUE(a.memory.backends.empty());
}

TEST_F(BuiltinTest, DefaultValueComesFromTheDefaultsFile) {
  testkit::write_file(home() / ".vesk/defaults.toml",
                      all_required() + "[search]\nbackend = \"from-file\"\n");
  EXPECT_EQ(AppConfig::default_value().search.backend, "from-file");
  ::unsetenv("HOME");
  EXPECT_EQ(AppConfig::default_value().search.backend, "auto");
}

class DocumentTest : public ConfigTest {};

TEST_F(DocumentTest, MissingSectionsTakeTheirDefaults) {
  auto got = read_toml(all_required());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->checkpoint, CheckpointConfig{});
  EXPECT_EQ(got->search, SearchConfig{});
  EXPECT_EQ(got->tips, TipsConfig{});
  EXPECT_EQ(got->training, TrainingConfig{});
  EXPECT_EQ(got->memory, MemoryConfig::default_value());
  EXPECT_EQ(got->memory.paths.root, home() / ".vesk/memory");
  EXPECT_TRUE(got->user_context.empty());
  // Only the missing `mlx` section looks at the machine.
  EXPECT_EQ(fake().probes, 1);
  EXPECT_EQ(fake().discoveries, 1);

  auto yaml = read_yaml(kRequiredYaml);
  ASSERT_TRUE(yaml) << yaml.error().text;
  EXPECT_EQ(yaml->tips, TipsConfig{});
  EXPECT_FLOAT_EQ(yaml->session.auto_compact_ratio, 0.8f);
}

TEST_F(DocumentTest, AcceptedForms) {
  struct Case {
    std::string doc;
    std::function<bool(const AppConfig&)> check;
  };
  const Case cases[] = {
      {"performance = [100, 8, 8192]\n" + join({kProvider, kIdentity, kSecurity, kSession}),
       [](const AppConfig& c) { return c.performance == PerformanceConfig{}; }},
      {"search = [\"grep\"]\n" + all_required(),
       [](const AppConfig& c) { return c.search.backend == "grep"; }},
      {"training = [\"auto\", false]\n" + all_required(),
       [](const AppConfig& c) {
         return c.training.self_update_mode == "auto" && !c.training.auto_consume_data;
       }},
      {"theme = 3\n" + all_required() + "avatar = [1, {a = 2}]\n[search]\nbackend = \"RG\"\n",
       [](const AppConfig& c) { return c.search.backend == "RG" && c.session.persist; }},
      {all_required() + "[training]\nself_update_mode = \" Auto \"\nauto_consume_data = true\n",
       [](const AppConfig& c) { return c.training.self_update_mode == " Auto "; }},
      {all_required() + "[session.extra]\n[toggles]\nx = \"on\"\n",
       [](const AppConfig& c) { return c.toggles.at("x") == "on"; }},
      {all_required() + kFullMemory,
       [](const AppConfig& c) {
         return c.memory.backends.empty() && c.memory.paths.root == "~/m";
       }},
      {"[session]\npersist = true\nauto_compact_ratio = 1\n" +
           join({kProvider, kIdentity, kPerformance, kSecurity}),
       [](const AppConfig& c) { return c.session.auto_compact_ratio == 1.0f; }},
      {all_required() + "[tips]\nenabled = true\nmode = \"m\"\non_start = true\n"
                        "during_chat = true\nturn_cooldown = 4294967295\n",
       [](const AppConfig& c) { return c.tips.turn_cooldown == 4294967295u; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto got = read_toml(c.doc);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_TRUE(c.check(*got));
  }
}

struct Refusal {
  bool yaml;
  std::string doc;
  std::string message;
};

TEST_F(DocumentTest, Refusals) {
  const std::string all = all_required();
  const Refusal cases[] = {
      {false, "", "missing field `provider`"},
      {true, "", "missing field `provider`"},
      {true, "# nothing\n", "missing field `provider`"},
      {false, kProvider, "missing field `identity`"},
      {false, join({kProvider, kPerformance, kSecurity}), "missing field `identity`"},
      {false, join({kProvider, kIdentity, kSession}), "missing field `performance`"},
      {false, join({kProvider, kIdentity, kPerformance, kSecurity}), "missing field `session`"},
      {false, replace_all(all, "[provider]", "[Provider]"), "missing field `provider`"},
      {false, replace_all(all, "model = \"\"\n", ""), "missing field `model`"},
      {false, all + "[training]\nauto_consume_data = false\n", "missing field `self_update_mode`"},
      {false,
       all + "[mlx]\nbackend = \"a\"\nport = 1\nautostart = true\nauto_unload = true\n"
             "auto_stop_server = true\nttl_seconds = 0\n",
       "missing field `host`"},
      {false, all + "[memory]\nenabled = true\n", "missing field `capture`"},
      {false, all + kFullMemory + "[memory.backends.fts]\nother = 1\n", "missing field `enabled`"},
      {false, all + "[tips]\nenabled = false\n", "missing field `mode`"},
      {false, "checkpoint = 1979-05-27T07:32:00Z\n" + all, "missing field `enabled`"},
      {false, all + "[mlx]\nport = 70000\n", "invalid value: integer `70000`, expected u16"},
      {false, all + "[mlx]\nttl_seconds = -1\n", "invalid value: integer `-1`, expected u32"},
      {false, all + "[tips]\nturn_cooldown = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32"},
      {false, replace_all(all, "startup_budget_ms = 100", "startup_budget_ms = 1.5"),
       "invalid type: floating point `1.5`, expected u64"},
      {false, replace_all(all, "auto_compact_ratio = 0.8", "auto_compact_ratio = \"0.8\""),
       "invalid type: string \"0.8\", expected f32"},
      {false, all + "[toggles]\na = true\n", "invalid type: boolean `true`, expected a string"},
      {false, all + "[search]\nbackend = 5\n", "invalid type: integer `5`, expected a string"},
      {false, all + "[checkpoint]\nenabled = \"yes\"\n",
       "invalid type: string \"yes\", expected a boolean"},
      {false, replace_all(all, "system_rules = []", "system_rules = \"one\""),
       "invalid type: string \"one\", expected a sequence"},
      {false, replace_all(all, "system_rules = []", "system_rules = [1]"),
       "invalid type: integer `1`, expected a string"},
      {false, "mlx = \"x\"\n" + all, "invalid type: string \"x\", expected struct MlxConfig"},
      {false, "performance = [100, 8]\n" + join({kProvider, kIdentity, kSecurity, kSession}),
       "invalid length 2, expected struct PerformanceConfig with 3 elements"},
      {false, "training = [\"auto\"]\n" + all,
       "invalid length 1, expected struct TrainingConfig with 2 elements"},
      {false,
       "identity = [\"a\", \"b\", \"c\", [], []]\n" +
           join({kProvider, kPerformance, kSecurity, kSession}),
       "invalid length 5, expected struct IdentityConfig with 6 elements"},
      {false, "checkpoint = []\n" + all,
       "invalid length 0, expected struct CheckpointConfig with 1 element"},
      {false, all + "[session]\n", "duplicate key `session` in document root"},
      {true,
       std::string(kRequiredYaml) +
           "tips: {enabled: true, mode: m, on_start: true, during_chat: true, turn_cooldown: 1}\n"
           "tips: {}\n",
       "duplicate field `tips`"},
      {true, std::string(kRequiredYaml) + "search:\n  backend: a\n  backend: b\n",
       "duplicate field `backend`"},
      {true, "- 1\n", "invalid type: sequence, expected struct AppConfig"},
      {true, "text\n", "invalid type: string \"text\", expected struct AppConfig"},
      {true, std::string(kRequiredYaml) + "checkpoint: {enabled: yes}\n",
       "invalid type: string \"yes\", expected a boolean"},
      {true, std::string(kRequiredYaml) + "search: [grep]\n",
       "invalid type: sequence, expected struct SearchConfig"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.doc);
    auto got = c.yaml ? read_yaml(c.doc) : read_toml(c.doc);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.message);
  }
}

TEST_F(DocumentTest, ErrorsCarryTheirPlace) {
  auto toml = read_toml(all_required() + "[mlx]\nport = 70000\n");
  ASSERT_FALSE(toml);
  EXPECT_EQ(toml.error().text.rfind("TOML parse error at line 23, column 8", 0), 0u)
      << toml.error().text;
  auto yaml = read_yaml(std::string(kRequiredYaml) + "memory:\n  backends:\n    fts: {other: 1}\n");
  ASSERT_FALSE(yaml);
  EXPECT_NE(yaml.error().text.find("memory.backends.fts"), std::string::npos) << yaml.error().text;
}

TEST_F(DocumentTest, RoundTripOfAFilledRecord) {
  AppConfig c = AppConfig::builtin();
  c.user_context = {"a", "b \"quoted\"", "c\nnext"};
  c.toggles = {{"b", "on"}, {"a", "off"}};
  c.toggles_by_model["ollama/qwen:7b"] = {{"think", "on"}};
  c.memory.backends = {{"fts", {true}}, {"vec", {false}}};
  c.session.auto_compact_ratio = 0.3f;
  auto text = render_toml(c);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("user_context = [\n    \"a\",\n    \"b \\\"quoted\\\"\",\n"),
            std::string::npos);
  EXPECT_NE(text->find("[toggles_by_model.\"ollama/qwen:7b\"]\nthink = \"on\"\n"),
            std::string::npos);
  EXPECT_NE(text->find("[memory.backends.fts]\nenabled = true\n"), std::string::npos);
  EXPECT_EQ(text->find("[memory.backends]\n"), std::string::npos);
  auto back = read_toml(*text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, c);
}

TEST_F(DocumentTest, RenderingRefusesTextTomlCannotHold) {
  AppConfig c;
  c.provider.model = "bad\xff";
  auto text = render_toml(c);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().display(),
            "failed to render config TOML: invalid UTF-8 in string at byte 3");
}

}  // namespace
}  // namespace vesk::config
