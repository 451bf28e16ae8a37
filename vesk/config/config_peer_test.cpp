// Configuration files read by independent readers: the rendered TOML by Python's tomllib, the
// generated per-user YAML by PyYAML.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testkit/temp_home.h"
#include "vesk/config/defaults_file.h"
#include "vesk/config/machine_fake_test.h"
#include "vesk/config/save.h"
#include "vesk/util/rt/process.h"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ConfigTest;

// Runs a Python snippet on `file` and parses the JSON it prints.
json python_reads(const char* script, const fs::path& file) {
  rt::Command cmd;
  cmd.argv = {"/usr/bin/python3", "-c", script, file.string()};
  auto out = rt::run(cmd);
  EXPECT_TRUE(out && out->status.success()) << (out ? out->err : out.error().display());
  if (!out || !out->status.success()) return nullptr;
  return json::parse(out->out);
}

constexpr const char* kToml =
    "import sys, json, tomllib\n"
    "print(json.dumps(tomllib.load(open(sys.argv[1], 'rb'))))\n";
constexpr const char* kYaml =
    "import sys, json, yaml\n"
    "print(json.dumps(yaml.safe_load(open(sys.argv[1], encoding='utf-8'))))\n";

json expected(const AppConfig& c) {
  auto backends = json::object();
  for (const auto& [k, v] : c.memory.backends) backends[k] = {{"enabled", v.enabled}};
  return {
      {"user_context", c.user_context},
      {"provider", {{"default", c.provider.default_}, {"model", c.provider.model}}},
      {"identity",
       {{"name", c.identity.name},
        {"tagline", c.identity.tagline},
        {"identity_response", c.identity.identity_response},
        {"system_rules", c.identity.system_rules},
        {"chat_only_rules", c.identity.chat_only_rules},
        {"hide_provider", c.identity.hide_provider}}},
      {"performance",
       {{"startup_budget_ms", c.performance.startup_budget_ms},
        {"max_parallel_tools", c.performance.max_parallel_tools},
        {"stream_buffer_bytes", c.performance.stream_buffer_bytes}}},
      {"security",
       {{"permission_mode", c.security.permission_mode},
        {"require_explicit_write_approval", c.security.require_explicit_write_approval},
        {"enable_command_policy", c.security.enable_command_policy}}},
      {"session",
       {{"persist", c.session.persist},
        {"auto_compact_ratio", static_cast<double>(c.session.auto_compact_ratio)}}},
      {"checkpoint", {{"enabled", c.checkpoint.enabled}}},
      {"mlx",
       {{"backend", c.mlx.backend},
        {"host", c.mlx.host},
        {"port", c.mlx.port},
        {"model", c.mlx.model},
        {"autostart", c.mlx.autostart},
        {"auto_unload", c.mlx.auto_unload},
        {"auto_stop_server", c.mlx.auto_stop_server},
        {"ttl_seconds", c.mlx.ttl_seconds}}},
      {"search", {{"backend", c.search.backend}}},
      {"tips",
       {{"enabled", c.tips.enabled},
        {"mode", c.tips.mode},
        {"on_start", c.tips.on_start},
        {"during_chat", c.tips.during_chat},
        {"turn_cooldown", c.tips.turn_cooldown}}},
      {"memory",
       {{"enabled", c.memory.enabled},
        {"capture", c.memory.capture},
        {"inject", c.memory.inject},
        {"auto_generate", c.memory.auto_generate},
        {"scope", c.memory.scope},
        {"inject_limit", c.memory.inject_limit},
        {"distill_threshold", c.memory.distill_threshold},
        {"truncate_buffer", c.memory.truncate_buffer},
        {"max_distill_failures", c.memory.max_distill_failures},
        {"write_mode", c.memory.write_mode},
        {"paths", {{"root", c.memory.paths.root.string()}}},
        {"backends", backends}}},
      {"training",
       {{"self_update_mode", c.training.self_update_mode},
        {"auto_consume_data", c.training.auto_consume_data}}},
      {"toggles", c.toggles},
      {"toggles_by_model", c.toggles_by_model},
  };
}

class PeerTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    if (!fs::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
  }
};

TEST_F(PeerTest, TomllibReadsTheRenderedConfiguration) {
  AppConfig filled = AppConfig::builtin();
  filled.user_context = {"one", "two \"q\" \\ back", "tab\there"};
  filled.toggles = {{"think", "on"}, {"\u00e9t\u00e9", "x"}};
  filled.toggles_by_model["ollama/qwen3:8b"] = {{"think", "off"}};
  filled.memory.backends = {{"fts", {true}}, {"vec", {false}}};
  filled.session.auto_compact_ratio = 0.3f;
  for (const AppConfig& c : {AppConfig::builtin(), filled}) {
    testkit::TempDir dir;
    const fs::path file = dir.path() / "config.toml";
    ASSERT_TRUE(write_config(file, c));
    const json got = python_reads(kToml, file);
    EXPECT_EQ(got, expected(c)) << testkit::read_file(file);
    // tomllib gives the 64-bit float; it narrows back to the very same 32-bit value.
    EXPECT_EQ(static_cast<float>(got["session"]["auto_compact_ratio"].get<double>()),
              c.session.auto_compact_ratio);
  }
}

TEST_F(PeerTest, PyYamlReadsTheGeneratedUserFile) {
  testkit::TempDir vols;
  fs::create_directories(vols.path() / "mnt/usb");
  fs::create_directories(vols.path() / "media/o'neil disk");
  const std::vector<fs::path> roots = {vols.path() / "mnt", vols.path() / "media"};
  const auto found = detail::list_volumes(roots);
  ASSERT_EQ(found.size(), 2u);

  struct Case {
    std::string user;
    fs::path home;
    std::optional<std::string> model;
    std::vector<fs::path> volumes;
  };
  const Case cases[] = {
      {"tester", home(), std::nullopt, {}},
      {"o'brien", "/home/o'brien", "qwen's-7b", found},
      {"x: y", "/home/\"quoted\" #hash", "", found},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    testkit::TempDir dir;
    const fs::path file = dir.path() / "user.yaml";
    testkit::write_file(file, detail::generate_user_yaml(c.user, c.home, c.volumes, c.model));
    const json got = python_reads(kYaml, file);
    const std::string h = c.home.string();
    json want = {{"user_context",
                  {"User home directory: " + h, "Username: " + c.user,
                   "To locate files, use bash with ls/find starting from " + h + "/"}}};
    if (c.model && !c.model->empty()) want["mlx"] = {{"model", *c.model}};
    EXPECT_EQ(got, want) << testkit::read_file(file);
  }
}

}  // namespace
}  // namespace vesk::config
