// The environment rules of the local backend's settings, label mapping, the configuration
// bridge and the two pins, against a stand-in for the machine's runtimes.
#include "vesk/provider/mlx/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testkit/ports.h"
#include "vesk/provider/mlx/fake_local_stack.h"

namespace vesk::provider::mlx::config {
namespace {

constexpr const char* kVars[] = {"VESK_MLX_BACKEND",   "VESK_MLX_HOST",      "VESK_MLX_PORT",
                                 "VESK_MLX_MODEL",     "VESK_MLX_AUTOSTART", "VESK_MLX_AUTO_UNLOAD",
                                 "VESK_MLX_AUTO_STOP", "VESK_MLX_TTL",       "VESK_MLX_MAX_TOKENS"};

// No VESK_MLX_ variable set, and a machine that finds only what the test says.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) ::unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
  }
  static std::optional<std::string> var(const char* name) {
    const char* v = ::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }
  FakeLocalStack machine_;
  ScopedLocalStack scope_{machine_};
};

TEST_F(SettingsTest, DefaultsWithNothingSet) {
  MlxSettings s = MlxSettings::resolve();
  EXPECT_EQ(s, MlxSettings{});
  EXPECT_EQ(s.backend, BackendKind::Auto);
  EXPECT_EQ(s.base_url(), "http://127.0.0.1:8765");

  machine_.stack = DetectedStack{"lmstudio", std::nullopt, 1234, true};
  machine_.model = "found-model";
  s = MlxSettings::resolve();
  EXPECT_EQ(s.backend, BackendKind::LmStudio);
  EXPECT_EQ(s.model, "found-model");
  EXPECT_EQ(s.port, 8765);  // detection names the kind only; the port stays the variable's
}

// `auto` with the port (or host) set takes the server answering there, though detection finds
// another runtime; with nothing answering there, detection decides as before.
TEST_F(SettingsTest, AutoTakesTheServerAtTheSetHostAndPort) {
  machine_.stack = DetectedStack{"lmstudio", std::nullopt, 1234, true};
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int port = testkit::bind_loopback(fd);
  ASSERT_EQ(::listen(fd, 4), 0);
  ::setenv("VESK_MLX_PORT", std::to_string(port).c_str(), 1);
  MlxSettings s = MlxSettings::resolve();
  EXPECT_EQ(s.backend, BackendKind::MlxTarvo);
  EXPECT_EQ(s.port, port);
  // A runtime that detection itself finds on the set port (an Ollama whose port detection
  // pinned) is that runtime, not the inference server.
  machine_.stack = DetectedStack{"auto", "ollama", static_cast<std::uint16_t>(port), false};
  EXPECT_EQ(MlxSettings::resolve().backend, BackendKind::Auto);
  machine_.stack = DetectedStack{"lmstudio", std::nullopt, 1234, true};
  ::close(fd);
  const testkit::RefusedPort refused;
  ::setenv("VESK_MLX_PORT", refused.str().c_str(), 1);
  s = MlxSettings::resolve();
  EXPECT_EQ(s.backend, BackendKind::LmStudio);
  EXPECT_EQ(s.port, refused.port());
}

TEST_F(SettingsTest, NumberRule) {
  struct Case {
    const char* value;  // nullptr: unset
    std::uint16_t port;
  } cases[] = {{nullptr, 8765},  {"", 8765},     {"70000", 8765}, {"-1", 8765},
               {" 80", 8765},    {"80 ", 8765},  {"+8080", 8080}, {"0", 0},
               {"65535", 65535}, {"0x10", 8765}, {"++1", 8765},   {"+", 8765}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("VESK_MLX_PORT", c.value, 1);
    } else {
      ::unsetenv("VESK_MLX_PORT");
    }
    EXPECT_EQ(MlxSettings::resolve().port, c.port);
  }
  ::setenv("VESK_MLX_TTL", "4294967295", 1);
  EXPECT_EQ(MlxSettings::resolve().ttl, 4294967295u);
  ::setenv("VESK_MLX_TTL", "4294967296", 1);
  EXPECT_EQ(MlxSettings::resolve().ttl, 0u);
}

TEST_F(SettingsTest, SwitchRule) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {{nullptr, true}, {"YES", true},      {"1", true},  {"On", true}, {"true", true},
               {"y", false},    {"enabled", false}, {"2", false}, {"", false},  {" yes", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("VESK_MLX_AUTOSTART", c.value, 1);
    } else {
      ::unsetenv("VESK_MLX_AUTOSTART");
    }
    EXPECT_EQ(MlxSettings::resolve().autostart, c.on);
  }
  ::setenv("VESK_MLX_AUTO_STOP", "TRUE", 1);
  ::setenv("VESK_MLX_AUTO_UNLOAD", "0", 1);
  EXPECT_TRUE(MlxSettings::resolve().auto_stop);
  EXPECT_FALSE(MlxSettings::resolve().auto_unload);
}

TEST_F(SettingsTest, TextRuleAndInvalidUtf8) {
  ::setenv("VESK_MLX_HOST", " localhost ", 1);
  EXPECT_EQ(MlxSettings::resolve().host, " localhost ");
  ::setenv("VESK_MLX_HOST", "", 1);
  EXPECT_EQ(MlxSettings::resolve().host, "127.0.0.1");
  ::setenv("VESK_MLX_HOST", "bad\xff", 1);
  EXPECT_EQ(MlxSettings::resolve().host, "127.0.0.1");
  ::setenv("VESK_MLX_AUTOSTART", "\xff", 1);
  EXPECT_TRUE(MlxSettings::resolve().autostart);  // not Unicode: as if unset
}

TEST_F(SettingsTest, BackendLabels) {
  struct Case {
    const char* value;
    BackendKind kind;
  } cases[] = {{"lms", BackendKind::LmStudio},
               {"LM_Studio", BackendKind::LmStudio},
               {"mlx-lm", BackendKind::MlxLm},
               {"MLXLM", BackendKind::MlxLm},
               {"MLX-TARVO", BackendKind::MlxTarvo},
               {"mlxtarvo", BackendKind::MlxTarvo},
               {"openai", BackendKind::OpenAiCompat},
               {"openai-compat", BackendKind::OpenAiCompat},
               {"LM-Studio", BackendKind::Auto},
               {"auto", BackendKind::Auto},
               {"", BackendKind::Auto}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ::setenv("VESK_MLX_BACKEND", c.value, 1);
    EXPECT_EQ(resolve_backend(), c.kind);
  }
  // Unknown labels and "auto" ask detection; a detected Ollama ("auto") stays Auto.
  machine_.stack = DetectedStack{"mlx_tarvo", std::nullopt, 8765, false};
  ::setenv("VESK_MLX_BACKEND", "LM-Studio", 1);
  EXPECT_EQ(resolve_backend(), BackendKind::MlxTarvo);
  machine_.stack = DetectedStack{"auto", std::string("ollama"), 11434, false};
  EXPECT_EQ(resolve_backend(), BackendKind::Auto);
  EXPECT_EQ(backend_from_label("auto"), std::nullopt);
  EXPECT_EQ(backend_from_label("nope"), std::nullopt);

  for (BackendKind k : {BackendKind::LmStudio, BackendKind::MlxLm, BackendKind::MlxTarvo,
                        BackendKind::OpenAiCompat}) {
    EXPECT_EQ(backend_from_label(label(k)), k);
  }
  EXPECT_EQ(label(BackendKind::Auto), "auto");
}

TEST_F(SettingsTest, ProjectorModelIsIgnored) {
  machine_.model = "discovered";
  for (const char* v : {"/models/MMPROJ-f16.gguf", "mmproj-x", "MmProj"}) {
    SCOPED_TRACE(v);
    ::setenv("VESK_MLX_MODEL", v, 1);
    EXPECT_EQ(MlxSettings::resolve().model, "discovered");
  }
  ::setenv("VESK_MLX_MODEL", "/models/qwen-mmproj.gguf", 1);
  EXPECT_EQ(MlxSettings::resolve().model, "/models/qwen-mmproj.gguf");
  ::setenv("VESK_MLX_MODEL", "", 1);
  EXPECT_EQ(model_from_env(), "discovered");
  machine_.model.reset();
  EXPECT_EQ(model_from_env(), "");
}

struct Section {
  std::string backend = "lmstudio";
  std::string host = "10.0.0.2";
  std::uint16_t port = 1234;
  std::string model;
  bool autostart = true;
  bool auto_unload = false;
  bool auto_stop_server = true;
  std::uint32_t ttl_seconds = 600;
};

TEST_F(SettingsTest, BridgeFillsOnlyUnsetOrEmptyVariables) {
  ::setenv("VESK_MLX_PORT", "9000", 1);
  ::setenv("VESK_MLX_HOST", "", 1);
  bridge_from_config(Section{});
  EXPECT_EQ(var("VESK_MLX_PORT"), "9000");
  EXPECT_EQ(var("VESK_MLX_HOST"), "10.0.0.2");
  EXPECT_EQ(var("VESK_MLX_BACKEND"), "lmstudio");
  EXPECT_EQ(var("VESK_MLX_MODEL"), "");  // set, empty: every reader treats it as unset
  EXPECT_EQ(var("VESK_MLX_AUTOSTART"), "1");
  EXPECT_EQ(var("VESK_MLX_AUTO_UNLOAD"), "0");
  EXPECT_EQ(var("VESK_MLX_AUTO_STOP"), "1");
  EXPECT_EQ(var("VESK_MLX_TTL"), "600");
  ::setenv("VESK_MLX_PORT", "", 1);
  bridge_from_config(Section{});
  EXPECT_EQ(var("VESK_MLX_PORT"), "1234");
}

TEST_F(SettingsTest, ForceAndPin) {
  ::setenv("VESK_MLX_BACKEND", "lmstudio", 1);
  ::setenv("VESK_MLX_PORT", "1234", 1);
  ::setenv("VESK_MLX_MODEL", "mine", 1);
  force_mlx_tarvo();
  EXPECT_EQ(var("VESK_MLX_BACKEND"), "mlx_tarvo");
  EXPECT_EQ(var("VESK_MLX_PORT"), "8765");
  EXPECT_EQ(var("VESK_MLX_MODEL"), "mine");
  EXPECT_EQ(machine_.discoveries, 0);

  ::setenv("VESK_MLX_MODEL", "mmproj-vision.gguf", 1);
  machine_.model = "found";
  force_mlx_tarvo();
  EXPECT_EQ(var("VESK_MLX_MODEL"), "found");

  ::setenv("VESK_MLX_MODEL", "", 1);
  machine_.model.reset();
  force_mlx_tarvo();
  EXPECT_EQ(var("VESK_MLX_MODEL"), std::nullopt);

  ::setenv("VESK_MLX_MODEL", "mine", 1);
  ::setenv("VESK_MLX_PORT", "1", 1);
  pin_mlx_tarvo_endpoint();
  EXPECT_EQ(var("VESK_MLX_BACKEND"), "mlx_tarvo");
  EXPECT_EQ(var("VESK_MLX_PORT"), "8765");
  EXPECT_EQ(var("VESK_MLX_MODEL"), std::nullopt);
}

TEST_F(SettingsTest, SetIfUnset) {
  ::setenv("VESK_MLX_HOST", "\xfe", 1);
  set_if_unset("VESK_MLX_HOST", "");
  EXPECT_EQ(var("VESK_MLX_HOST"), "");
  set_if_unset("VESK_MLX_HOST", "a");
  EXPECT_EQ(var("VESK_MLX_HOST"), "a");
  set_if_unset("VESK_MLX_HOST", "b");
  EXPECT_EQ(var("VESK_MLX_HOST"), "a");
}

}  // namespace
}  // namespace vesk::provider::mlx::config
