// The endpoint accessors and the model-id resolution order of the local server.
#include "vesk/provider/mlx_server/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testkit/temp_home.h"
#include "vesk/provider/mlx/fake_local_stack.h"
#include "vesk/raziduvo/config.h"

namespace vesk::provider::mlx_server::config {
namespace {

namespace fs = std::filesystem;

class ServerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"VESK_MLX_HOST", "VESK_MLX_PORT", "VESK_MLX_MODEL", "VESK_MLX_MAX_TOKENS",
                          "VESK_RAZIDUVO_ROOT"}) {
      ::unsetenv(v);
    }
  }
  mlx::FakeLocalStack machine_;
  mlx::ScopedLocalStack scope_{machine_};
  testkit::TempHome home_;
};

TEST_F(ServerConfigTest, Endpoint) {
  EXPECT_EQ(default_base_url(), "http://127.0.0.1:8765");
  for (const char* raw : {"70000", "-1", " 80", "+81"}) {
    ::setenv("VESK_MLX_PORT", raw, 1);
    EXPECT_EQ(port(), raw);
  }
  ::setenv("VESK_MLX_HOST", "::1", 1);
  ::setenv("VESK_MLX_PORT", "9", 1);
  EXPECT_EQ(default_base_url(), "http://::1:9");
  EXPECT_EQ(max_tokens(), 8192u);
  ::setenv("VESK_MLX_MAX_TOKENS", "+4096", 1);
  EXPECT_EQ(max_tokens(), 4096u);
  ::setenv("VESK_MLX_MAX_TOKENS", "lots", 1);
  EXPECT_EQ(max_tokens(), 8192u);
}

TEST_F(ServerConfigTest, ResolveRawOrder) {
  machine_.model = "discovered";
  EXPECT_EQ(resolve_raw("mine"), "mine");
  for (const char* skipped : {"", "auto", "claude-sonnet", "mmproj-f16.gguf"}) {
    SCOPED_TRACE(skipped);
    EXPECT_EQ(resolve_raw(skipped), "discovered");
  }
  ::setenv("VESK_MLX_MODEL", "from-env", 1);
  EXPECT_EQ(resolve_raw("mine"), "from-env");
  ::setenv("VESK_MLX_MODEL", "/w/MMPROJ.gguf", 1);
  EXPECT_EQ(resolve_raw("mine"), "mine");
  ::unsetenv("VESK_MLX_MODEL");

  // The staging lifecycle's slot comes before discovery, but after the configured model.
  const fs::path root = home_.path() / "stage";
  fs::create_directories(root / "3_final" / "best" / "w");
  fs::create_directory_symlink(root / "3_final" / "best" / "w",
                               root / "3_final" / "best" / "active");
  testkit::write_file(root / "raziduvo.toml", "enabled = true\nactive_model = \"best\"\n");
  ::setenv("VESK_RAZIDUVO_ROOT", root.c_str(), 1);
  raziduvo::config::invalidate::invalidate();  // the staging state is cached per process
  EXPECT_EQ(resolve_raw("claude-x"), (root / "3_final" / "best" / "active").string());
  EXPECT_EQ(resolve_raw("mine"), "mine");
  ::setenv("VESK_RAZIDUVO_ENABLED", "FALSE", 1);
  raziduvo::config::invalidate::invalidate();
  EXPECT_EQ(resolve_raw("auto"), "discovered");
  ::unsetenv("VESK_RAZIDUVO_ENABLED");
  ::unsetenv("VESK_RAZIDUVO_ROOT");

  machine_.model.reset();
  EXPECT_EQ(resolve_raw("auto"), "");
}

}  // namespace
}  // namespace vesk::provider::mlx_server::config
