// The console printers and banner: listing padding, the computer-tool filter, the configuration
// sources, line cutting and the plain banner.
#include "vesk/ui/ui.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "testkit/temp_home.h"
#include "vesk/tool/registry.h"

namespace vesk::ui {
namespace {
namespace fs = std::filesystem;

class FakeTool final : public tool::Tool {
 public:
  FakeTool(std::string name, std::string description)
      : name_(std::move(name)), description_(std::move(description)) {}
  std::string_view name() const override { return name_; }
  std::string_view description() const override { return description_; }
  nlohmann::json input_schema() const override { return nlohmann::json::object(); }
  tool::ToolOutput call(nlohmann::json, const fs::path&, std::stop_token) const override {
    return tool::ToolOutput::ok("");
  }

 private:
  std::string name_, description_;
};

std::unique_ptr<tool::Tool> make_click() {
  return std::make_unique<FakeTool>("computer.click", "Clicks.");
}
std::unique_ptr<tool::Tool> make_notes() { return std::make_unique<FakeTool>("notes", "Notes."); }
std::vector<std::unique_ptr<tool::Tool>> contribute() {
  std::vector<std::unique_ptr<tool::Tool>> v;
  v.push_back(std::make_unique<FakeTool>("a_long_tool_name", "From a server."));
  return v;
}
const tool::ToolRegistration kClick{{&make_click}};
const tool::ToolRegistration kNotes{{&make_notes}};
const tool::ContributorRegistration kMcp{{&contribute}};

// Runs in a fresh working directory (the provider specs are read relative to it).
class UiProviders : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  void TearDown() override { fs::current_path(old_); }
  testkit::TempDir dir_;
  fs::path old_;
};

TEST_F(UiProviders, ProvidersArePaddedAndTheActiveOneMarked) {
  std::ostringstream none;
  info::print_providers("anthropic", none);
  EXPECT_EQ(none.str(), "");
  const fs::path dir = dir_.path() / "src" / "provider" / "configs";
  testkit::write_file(dir / "a.yml", "id: anthropic\ndisplay_name: Anthropic\ntransport: http\n");
  testkit::write_file(dir / "b.yaml",
                      "id: fourteen-chars\ndisplay_name: Fourteen\ntransport: http\n");
  testkit::write_file(dir / "c.txt", "id: skipped\n");
  std::ostringstream out;
  info::print_providers("anthropic", out);
  EXPECT_EQ(out.str(),
            "  anthropic      Anthropic <- active\n"
            "  fourteen-chars Fourteen\n");
}

TEST(UiTools, ComputerToolsOnlyWhileComputerUseIsOn) {
  const fs::path cfg = fs::path(getenv("HOME")) / ".vesk" / "computer.toml";
  std::ostringstream off;
  info::print_tools(off);
  EXPECT_EQ(off.str(),
            "  notes      Notes.\n"
            "  a_long_tool_name From a server.\n");
  testkit::write_file(cfg, "[computer]\nenabled = true\n");
  std::ostringstream on;
  info::print_tools(on);
  EXPECT_EQ(on.str(),
            "  computer.click Clicks.\n"
            "  notes      Notes.\n"
            "  a_long_tool_name From a server.\n");
  fs::remove(cfg);
}

TEST(UiConfig, DefaultsOnlyAndListedSources) {
  config::LoadedConfig loaded;
  std::ostringstream out;
  ASSERT_TRUE(info::print_config(loaded, out).has_value());
  EXPECT_TRUE(out.str().ends_with("\nconfig sources: defaults only\n")) << out.str();
  loaded.merged_files = {"/a/config.toml", "/b/.vesk/config.toml"};
  std::ostringstream listed;
  ASSERT_TRUE(info::print_config(loaded, listed).has_value());
  EXPECT_TRUE(
      listed.str().ends_with("\nconfig sources:\n  /a/config.toml\n  /b/.vesk/config.toml\n"))
      << listed.str();
}

TEST(UiError, RedLineWithTheMessage) {
  std::ostringstream out;
  error::print_error(Error::config("bad thing"), out);
  EXPECT_TRUE(out.str().starts_with("\x1b[38;5;9merror: bad thing")) << out.str();
  EXPECT_TRUE(out.str().ends_with("\x1b[0m"));
}

TEST(UiBanner, TruncateLine) {
  struct Case {
    std::string text;
    std::size_t p;
    std::string want;
  };
  const Case cases[] = {
      {std::string(25, 'x'), 10, std::string(25, 'x')},
      {std::string(25, 'x'), 20, std::string(17, 'x') + "..."},
      {std::string(20, 'x'), 20, std::string(20, 'x')},
      {std::string(25, 'x'), 8, std::string(25, 'x')},
      {"ééééééééééééé", 11, "éééééééé..."},  // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(banner::static_banner::truncate_line(c.text, c.p), c.want);
  EXPECT_EQ(banner::animated::footer_limit(30), 8u);
  EXPECT_EQ(banner::animated::footer_limit(21), 0u);
  EXPECT_EQ(banner::animated::footer_limit(std::nullopt), 58u);
}

TEST(UiBanner, OnlyTheValueOneAnimates) {
  for (const char* v : {"true", "", "yes", "0"}) {
    ::setenv("VESK_ANIMATED_BANNER", v, 1);
    EXPECT_FALSE(banner::animated::animation_wanted()) << v;
  }
  ::setenv("VESK_ANIMATED_BANNER", "1", 1);
  EXPECT_TRUE(banner::animated::animation_wanted());
  ::setenv("VESK_ANIMATED_BANNER", "true", 1);
  std::ostringstream out;
  banner::animated::print_banner({false, "/work/proj"}, "abcdefghij", "model-x", out);
  ::unsetenv("VESK_ANIMATED_BANNER");
  const std::string text = out.str();
  EXPECT_EQ(text.find("\x1b[3A"), std::string::npos) << "no animation";
  EXPECT_EQ(text.find("░"), std::string::npos) << "no squiggles";
  const auto final_rows =
      banner_art::rows::build_final_rows(banner_art::kFinal, "\x1b[1m", "\x1b[0m");
  EXPECT_TRUE(text.starts_with("\n" + final_rows[0] + "\n")) << text;
  EXPECT_NE(text.find(final_rows[4] + "\n\n" + std::string(21, ' ') + "\x1b[36mVesk Code\x1b[0m\n"),
            std::string::npos);
  EXPECT_NE(text.find(std::string(21, ' ') + "model-x · abcdefgh\n"), std::string::npos);
  EXPECT_NE(text.find(std::string(21, ' ') + "/work/proj\n\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("\x1b[2m/help for commands, /exit to quit\x1b[0m\n"));
  EXPECT_EQ(banner::info_line::build_info_line({true, {}}, "m", "abcdefghij"), "v0.1.0 · abcdefgh");
}

TEST(UiBanner, RowBuildersColourTheLetters) {
  using banner_art::kRamp;
  const auto vesk = banner_art::rows::build_vesk_rows(kRamp, "B", "R");
  const auto shimmer0 = banner_art::rows::build_shimmer_rows(kRamp, "B", "R", 0);
  EXPECT_EQ(vesk[0], shimmer0[0]);
  EXPECT_TRUE(vesk[2].starts_with("  " + std::string(kRamp[2]) + "B"));
  // Row 4 of a shimmer step wraps round to the ramp's start for its last letter.
  const auto shimmer7 = banner_art::rows::build_shimmer_rows(kRamp, "B", "R", 7);
  EXPECT_TRUE(shimmer7[4].starts_with("  " + std::string(kRamp[3]) + "B"));
  EXPECT_NE(shimmer7[4].rfind(std::string(kRamp[7]) + "B"), std::string::npos);
  const auto fin = banner_art::rows::build_final_rows(banner_art::kFinal, "B", "R");
  for (std::size_t r = 0; r < 5; ++r) {
    std::size_t count = 0;
    for (std::size_t at = fin[r].find(banner_art::kFinal[r]); at != std::string::npos;
         at = fin[r].find(banner_art::kFinal[r], at + 1))
      ++count;
    EXPECT_EQ(count, 3u) << r;
  }
}

}  // namespace
}  // namespace vesk::ui
