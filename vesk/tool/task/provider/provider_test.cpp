// Which provider and model a delegated sub-agent gets: the environment first, else the layered
// configuration files read afresh.
#include "vesk/tool/task/provider/provider.h"

#include <gtest/gtest.h>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"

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

}  // namespace
}  // namespace vesk::tool::task::provider
