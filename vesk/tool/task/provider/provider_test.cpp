// Which provider and model a delegated sub-agent gets: the environment first, else the layered
// configuration files read afresh.
#include "vesk/tool/task/provider/provider.h"

#include <gtest/gtest.h>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "vesk/config/load.h"

namespace vesk::tool::task::provider {
namespace {

class ProviderModel : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(project_.path() / ".git"); }
  void global(const std::string& toml) {
    testkit::write_file(home_.path() / ".vesk" / "config.toml", toml);
  }
  void local(const std::string& toml) {
    testkit::write_file(project_.path() / ".vesk" / "config.toml", toml);
  }
  testkit::TempHome home_;
  testkit::TempDir project_{"task-provider"};
};

TEST_F(ProviderModel, EnvironmentWinsAndModelIsOnlyFromTheEnvironment) {
  global("[provider]\ndefault = \"openai\"\nmodel = \"gpt\"\n");
  testkit::ScopedEnv p("VESK_PROVIDER", "anthropic");
  testkit::ScopedEnv m("VESK_MODEL", std::nullopt);
  EXPECT_EQ(resolve_provider_model(project_.path()),
            (std::pair<std::string, std::string>{"anthropic", ""}));
  testkit::ScopedEnv m2("VESK_MODEL", "claude-x");
  EXPECT_EQ(resolve_provider_model(project_.path()).second, "claude-x");
}

TEST_F(ProviderModel, ProjectOverGlobalOverDefaultsAndBadFilesSkipped) {
  testkit::ScopedEnv p("VESK_PROVIDER", std::nullopt);
  testkit::ScopedEnv m("VESK_MODEL", "ignored");
  global("[provider]\ndefault = \"openai\"\nmodel = \"g-model\"\n");
  EXPECT_EQ(resolve_provider_model(project_.path()),
            (std::pair<std::string, std::string>{"openai", "g-model"}));
  local("[provider]\ndefault = \"ollama\"\n");
  EXPECT_EQ(resolve_provider_model(project_.path()),
            (std::pair<std::string, std::string>{"ollama", "g-model"}));
  local("[provider\nthis is not toml");
  EXPECT_EQ(resolve_provider_model(project_.path()).first, "openai");
}

// A run whose provider came from -p: its sub-agents run there, unless VESK_PROVIDER says
// otherwise or the files have since come to name another provider (a switch saved one).
TEST_F(ProviderModel, TheRunsCommandLineChoiceStandsWhileTheFilesNameWhatTheyDid) {
  testkit::ScopedEnv p("VESK_PROVIDER", std::nullopt);
  testkit::ScopedEnv m("VESK_MODEL", std::nullopt);
  global("[provider]\ndefault = \"ollama\"\nmodel = \"llama\"\n");
  config::set_run_cli_choice(config::CliChoice{"anthropic", "claude-x", "ollama", "llama"});
  EXPECT_EQ(resolve_provider_model(project_.path()),
            (std::pair<std::string, std::string>{"anthropic", "claude-x"}));
  {
    testkit::ScopedEnv env("VESK_PROVIDER", "openai");
    EXPECT_EQ(resolve_provider_model(project_.path()),
              (std::pair<std::string, std::string>{"openai", ""}));
  }
  local("[provider]\ndefault = \"openai\"\n");
  EXPECT_EQ(resolve_provider_model(project_.path()),
            (std::pair<std::string, std::string>{"openai", "llama"}));
  config::set_run_cli_choice(std::nullopt);
  std::filesystem::remove(project_.path() / ".vesk" / "config.toml");
  EXPECT_EQ(resolve_provider_model(project_.path()),
            (std::pair<std::string, std::string>{"ollama", "llama"}));
}

}  // namespace
}  // namespace vesk::tool::task::provider
