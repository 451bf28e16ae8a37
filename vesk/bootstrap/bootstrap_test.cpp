// The configuration bridge into VESK_ variables and the session bootstrap's choices.
#include "vesk/bootstrap/bootstrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "testkit/temp_home.h"
#include "vesk/app/env_setup.h"
#include "vesk/app/session_run.h"

namespace vesk::app {
namespace {
using ::testing::ElementsAre;

// Supplies the names that bootstrap stamps on the session. Its stream only returns an error, so
// these tests cover the setup of a conversation and not a turn.
class FixedProvider final : public provider::Provider {
 public:
  std::string_view name() const override { return "fixed"; }
  std::string effective_provider_id() const override { return "fixed"; }
  std::string_view model() const override { return "fixed-model"; }
  void set_model(std::string) override {}
  bool supports_tools() const override { return true; }
  bool supports_images() const override { return false; }
  Result<provider::EventStream> stream(std::string_view, std::span<const provider::ApiMessage>,
                                       std::span<const provider::ToolDef>,
                                       std::optional<std::string_view>,
                                       std::optional<std::uint32_t>) const override {
    return fail(Error::provider("not used"));
  }
};

// Puts the program name first, as main would receive it. The pointers are collected after the
// insert, which may move the strings. A parse error is recorded as a test failure, and the test
// goes on with a default Cli.
Cli parse(std::vector<std::string> args) {
  args.insert(args.begin(), "vesk");
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  auto c = Cli::parse(static_cast<int>(argv.size()), argv.data());
  EXPECT_TRUE(c.has_value());
  return c.value_or(Cli{});
}

// The marker keeps an unset variable apart from one set to an empty value.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "<unset>";
}

const char* const kMlxVars[] = {"VESK_MLX_BACKEND",   "VESK_MLX_HOST",      "VESK_MLX_PORT",
                                "VESK_MLX_MODEL",     "VESK_MLX_AUTOSTART", "VESK_MLX_AUTO_UNLOAD",
                                "VESK_MLX_AUTO_STOP", "VESK_MLX_TTL",       "VESK_SEARCH_BACKEND"};

// Clears the variables before and after each test, so values from the shell or an earlier test
// cannot decide a result. The configured port 1234 differs from the values the tests set, which
// shows where a result came from.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kMlxVars) ::unsetenv(v);
    loaded_.config.mlx.port = 1234;
    loaded_.config.mlx.backend = "lmstudio";
    loaded_.config.search.backend = "rg";
  }
  void TearDown() override { SetUp(); }
  config::LoadedConfig loaded_;
};

// The user's 9000 beats the configured 1234, while an empty backend counts as not given and takes
// "lmstudio" from the configuration.
TEST_F(Bridge, UserValuesWinEmptyOnesDoNot) {
  ::setenv("VESK_MLX_PORT", "9000", 1);
  ::setenv("VESK_MLX_BACKEND", "", 1);
  env::setup(parse({}), loaded_);
  EXPECT_EQ(env("VESK_MLX_PORT"), "9000");
  EXPECT_EQ(env("VESK_MLX_BACKEND"), "lmstudio");
  EXPECT_EQ(env("VESK_SEARCH_BACKEND"), "rg");
  EXPECT_EQ(env("VESK_MLX_AUTOSTART"), "0");
}

// The flag overrides even variables the user has set: the port becomes 8765, neither the user's
// 9000 nor the configured 1234.
TEST_F(Bridge, MlxTarvoAndModelAlwaysWin) {
  ::setenv("VESK_MLX_BACKEND", "mlx_lm", 1);
  ::setenv("VESK_MLX_PORT", "9000", 1);
  env::setup(parse({"--mlx-tarvo", "--model", "m"}), loaded_);
  EXPECT_EQ(env("VESK_MLX_BACKEND"), "mlx_tarvo");
  EXPECT_EQ(env("VESK_MLX_PORT"), "8765");
  EXPECT_EQ(env("VESK_MLX_MODEL"), "m");
}

// Toggles follow the configured backend kind, right after the local-backend values.
TEST_F(Bridge, TogglesOfTheConfiguredBackendReachTheirVariables) {
  const char* const vars[] = {"QETA_RELOAD", "QETA_WEIGHT_STREAM", "VESK_TOOL_PROJECTION",
                              "VESK_VISION_INPUT", "QETA_KV_REUSE"};
  for (const char* v : vars) ::unsetenv(v);
  ::setenv("QETA_KV_REUSE", "0", 1);
  // The preset "0" of QETA_KV_REUSE must survive the "On" toggle below. QETA_WEIGHT_STREAM has no
  // toggle in the list, yet is expected to arrive as "auto".
  loaded_.config.mlx.backend = "mlx_tarvo";
  loaded_.config.toggles = {{"explicit_model_reload", "On"}, {"cross_request_prefix_reuse", "On"}};
  env::setup(parse({}), loaded_);
  EXPECT_EQ(env("QETA_RELOAD"), "1");
  EXPECT_EQ(env("QETA_WEIGHT_STREAM"), "auto");
  EXPECT_EQ(env("QETA_KV_REUSE"), "0");
  EXPECT_EQ(env("VESK_MLX_BACKEND"), "mlx_tarvo");
  // The variables are cleared again so that the first setup cannot satisfy the second. Now only
  // the flag names mlx_tarvo and the configuration says lmstudio, so no toggle variable may
  // appear.
  for (const char* v : vars) ::unsetenv(v);
  loaded_.config.mlx.backend = "lmstudio";
  env::setup(parse({"--mlx-tarvo"}), loaded_);
  EXPECT_EQ(env("QETA_RELOAD"), "<unset>");
  EXPECT_EQ(env("VESK_TOOL_PROJECTION"), "<unset>");
}

TEST(Bootstrap, EngineAndSessionSettings) {
  testkit::TempDir work;
  // The repository sits one level above the working directory "sub", so finding "topic" needs a
  // search through the parent directories.
  testkit::write_file(work.path() / ".git/HEAD", "ref: refs/heads/topic\n");
  std::filesystem::create_directories(work.path() / "sub");
  config::LoadedConfig loaded;
  loaded.workdir = work.path() / "sub";
  loaded.config.provider.default_ = "fixed";
  loaded.config.user_context = {"line one", "line two"};
  loaded.config.security.permission_mode = "ask";

  BootContext b = bootstrap(loaded, std::make_unique<FixedProvider>(), parse({"--rounds", "3"}));
  EXPECT_EQ(b.engine->max_rounds(), 3u);
  EXPECT_EQ(b.engine->permissions().mode, permissions::PermissionMode::Ask);
  EXPECT_THAT(b.engine->user_context(), ElementsAre("line one", "line two", kMemoryDisabledNote));
  // The size is in bytes, so each of the note's five long dashes counts as three.
  EXPECT_EQ(std::string(kMemoryDisabledNote).size(), 288u);
  EXPECT_EQ(b.session.branch, "topic");
  EXPECT_EQ(b.session.provider, "fixed");
  EXPECT_EQ(b.session.model, "fixed-model");
  EXPECT_EQ(b.session.workdir(), loaded.workdir);
  EXPECT_TRUE(b.session.messages().empty());

  BootContext d = bootstrap(loaded, std::make_unique<FixedProvider>(), parse({"--pm", "auto"}));
  // Without --rounds bootstrap leaves the limit alone, so 20 is the engine's own default. The mode
  // on the command line beats the configured "ask".
  EXPECT_EQ(d.engine->max_rounds(), 20u);
  EXPECT_EQ(d.engine->permissions().mode, permissions::PermissionMode::Auto);
  // An unknown mode does not stop bootstrap. The session ends up with Ask, which is also the
  // configured mode.
  BootContext e = bootstrap(loaded, std::make_unique<FixedProvider>(), parse({"--pm", "nope"}));
  EXPECT_EQ(e.engine->permissions().mode, permissions::PermissionMode::Ask);
}

// Both streams collect text over all the calls, so the exact comparisons also prove that the call
// without the flag printed nothing. An unknown type still counts as handled.
TEST(Bootstrap, RemoteFlag) {
  std::ostringstream out, err;
  EXPECT_FALSE(handle_remote_flag(parse({}), out, err));
  EXPECT_TRUE(handle_remote_flag(parse({"--remote", "vesk"}), out, err));
  EXPECT_EQ(out.str(), "Vesk Remote is not available in this build.\n");
  EXPECT_TRUE(handle_remote_flag(parse({"--remote", "x"}), out, err));
  EXPECT_EQ(err.str(), "Unknown remote type: x. Use 'vesk'.\n");
}

TEST(Bootstrap, StatusLine) {
  EXPECT_EQ(repl_dispatch::status_line("m"), R"({"content":"model: m","type":"status"})");
}

}  // namespace
}  // namespace vesk::app
