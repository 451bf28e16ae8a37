/*
 * Checks the settings rows, the printed listing, the argument forms and the delegate files through
 * their visible results. Each test creates a temporary home first and writes its files beneath it,
 * because the code being tested looks them up there. Screen output is captured as one string and
 * compared with its escape codes included, so a change to spacing or colour in the listing has to
 * be matched here.
 */
#include "vesk/repl/commands/settings/screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "vesk/repl/commands/settings/delegates.h"
#include "vesk/repl/commands/settings/options.h"

namespace vesk::repl::commands::settings {
namespace {

// Sets only the workdir and the backend; everything else keeps its default, which is where values
// such as port 1234 in the listing test come from.
config::LoadedConfig loaded_with_backend(const std::string& backend) {
  config::LoadedConfig l;
  l.workdir = "/w";
  l.config.mlx.backend = backend;
  return l;
}

std::string capture(const std::function<void()>& f) {
  ::testing::internal::CaptureStdout();
  // An ASSERT that fails inside the lambda returns only from the lambda, so the capture is still
  // ended on the next line.
  f();
  return ::testing::internal::GetCapturedStdout();
}

TEST(SettingOptions, RowsFollowTheBackendKind) {
  testkit::TempHome home;
  struct Case {
    std::string backend;
    size_t rows;
    std::vector<std::string> toggle_sections;
  };
  for (const Case& c : std::vector<Case>{
           {"auto", 43, {"Cache", "Tools", "Vision", "palvex"}},
           {"mlx_lm", 30, {}},
           {"openai_compat", 32, {"Tools", "Vision"}},
       }) {
    auto rows = options::setting_options(loaded_with_backend(c.backend));
    EXPECT_EQ(rows.size(), c.rows) << c.backend;
    std::vector<std::string> sections;
    // Only neighbouring duplicates are collapsed, so a section that came back after another one
    // would be listed twice and fail the comparison.
    for (const auto& r : options::toggle_options(loaded_with_backend(c.backend)))
      if (sections.empty() || sections.back() != r.section) sections.emplace_back(r.section);
    EXPECT_EQ(sections, c.toggle_sections) << c.backend;
    // Index 21 is Training for each backend, and the last eight rows begin with Computer. With 30
    // rows these are neighbours, 21 and 22; with 43 rows Computer starts at 35, leaving 13 rows
    // between them, and with 32 it leaves 2.
    EXPECT_EQ(rows[21].section, "Training");
    EXPECT_EQ(rows[rows.size() - 8].section, "Computer");
  }
}

TEST(SettingOptions, ValuesShowAsStored) {
  testkit::TempHome home;
  // The computer row takes its value from this file rather than from the config object, so the
  // file must exist before the rows are built.
  testkit::write_file(home.path() / ".vesk/computer.toml", "[computer]\nenabled = true\n");
  config::LoadedConfig l = loaded_with_backend("auto");
  l.config.mlx.port = 8765;
  l.config.toggles["explicit_model_reload"] = "on";
  // "fast" is not shown as stored: the row reads "Auto", while "on" above is shown unchanged.
  l.config.toggles["weight_streaming"] = "fast";
  auto rows = options::setting_options(l);
  auto value = [&](std::string_view key) {
    for (const auto& r : rows)
      if (r.key == key) return r.value;
    // A key without a row yields this marker, so the failure message tells it apart from a wrong
    // value.
    return std::string("<missing>");
  };
  EXPECT_EQ(value("mlx.port"), "8765");
  EXPECT_EQ(value("identity.hide_provider"), "true");
  EXPECT_EQ(value("toggles.explicit_model_reload"), "on");
  EXPECT_EQ(value("toggles.weight_streaming"), "Auto");
  EXPECT_EQ(value("computer.enabled"), "true");
}

TEST(SettingsScreen, ListingCountsOnlyYamlDelegates) {
  testkit::TempHome home;
  const auto dir = home.path() / ".vesk/delegates/mlx.port";
  testkit::write_file(dir / "a.yaml", "label: Alpha\nvalue: 1\n");
  testkit::write_file(dir / "b.yaml", "label: Beta\nvalue: 2\n");
  // The .yml extension is not counted, hence 2 and not 3 in the expectations below.
  testkit::write_file(dir / "c.yml", "label: Gamma\nvalue: 3\n");
  EXPECT_EQ(delegates::delegate_count("mlx.port"), 2u);
  const std::string out =
      capture([] { screen::print_settings_menu(loaded_with_backend("mlx_lm")); });
  EXPECT_TRUE(
      out.starts_with("\x1b[1mVesk Code Settings\x1b[0m\nWorkdir: /w\n\n\x1b[33mProvider"
                      "\x1b[0m\n   1. Default provider         "))
      << out;
  EXPECT_NE(out.find("   5. Port                     1234  \x1b[2m[2 options]\x1b[0m\n"),
            std::string::npos)
      << out;
  // Numbers run on across sections. The first Training row is 21 and the first Computer row 23,
  // which is index 22, or 30 rows minus 8.
  EXPECT_NE(out.find("\x1b[33mTraining\x1b[0m\n  21. Self update"), std::string::npos);
  EXPECT_NE(out.find("\x1b[33mComputer\x1b[0m\n  23. Enabled"), std::string::npos);
  EXPECT_TRUE(out.ends_with("  /config                    print merged YAML\n\n"));
}

TEST(SettingsScreen, ArgumentForms) {
  testkit::TempHome home;
  const config::LoadedConfig l = loaded_with_backend("auto");
  const std::string usage =
      "Usage: /settings | /settings edit [--global|--local] | /settings files | /settings set "
      "<key> <value> [--global|--local]\n\n";
  // Each form narrowly misses a valid one: wrong case, no key after set, two spaces inside edit,
  // and an unknown word. All four succeed and print only the error and usage.
  for (const char* arg : {"SHOW", "set", "edit  --local", "nope"}) {
    const std::string out = capture([&] { ASSERT_TRUE(screen::handle_args(arg, l)); });
    EXPECT_EQ(
        out, std::string("\x1b[31merror:\x1b[0m unknown /settings command: ") + arg + "\n" + usage);
  }
  EXPECT_TRUE(capture([&] {
                ASSERT_TRUE(screen::handle_args("  list ", l));
              }).starts_with("\x1b[1mVesk Code Settings"));
  {
    // USER is present but empty, so the name has to come from LOGNAME.
    testkit::ScopedEnv user("USER", "");
    testkit::ScopedEnv logname("LOGNAME", "ann");
    const std::string files = capture([&] { ASSERT_TRUE(screen::handle_args("files", l)); });
    EXPECT_NE(files.find("  User context:   ~/.vesk/ann.yaml\n"), std::string::npos);
    EXPECT_NE(files.find("  Local overlay:  /w/.vesk/config.yaml\n"), std::string::npos);
    EXPECT_TRUE(files.ends_with("  Active overlays: none\n\n")) << files;
  }
  config::LoadedConfig merged = l;
  // The paths are printed in the order given and need not exist.
  merged.merged_files = {"/h/.vesk/config.toml", "/w/.vesk/config.toml"};
  EXPECT_TRUE(capture([&] { screen::print_files(merged); })
                  .ends_with("  Active overlays:\n    /h/.vesk/config.toml\n    "
                             "/w/.vesk/config.toml\n\n"));
}

}  // namespace
}  // namespace vesk::repl::commands::settings

namespace vesk::repl::commands::settings {
namespace {

TEST(Delegates, YamlFilesWithTextValuesSortedByLabel) {
  testkit::TempHome home;
  const auto dir = home.path() / ".vesk/delegates/provider.default";
  testkit::write_file(dir / "b.yaml", "label: Beta\nvalue: b\ndescription: second\n");
  testkit::write_file(dir / "a.yaml", "label: Alpha\nvalue: a\n");
  testkit::write_file(dir / "c.yml", "label: Gamma\nvalue: c\n");
  testkit::write_file(dir / "d.yaml", "label: Delta\nvalue: 12\n");
  testkit::write_file(dir / "e.yaml", "label: Eps\nvalue: \"12\"\n");
  testkit::write_file(dir / "f.yaml", "label: [unclosed\n");
  testkit::write_file(dir / "g.yaml", "label: NoValue\nvalue: \"\"\n");
  // The count covers the six .yaml files whatever they contain, while loading keeps three: d has a
  // number as its value, f does not parse and g has an empty value. Quoting makes the 12 in e
  // text, so it stays.
  EXPECT_EQ(delegates::delegate_count("provider.default"), 6u);
  std::vector<std::string> got;
  for (const auto& e : delegates::load_delegates("provider.default"))
    got.push_back(e.label + "=" + e.value + "/" + e.description);
  EXPECT_EQ(got, (std::vector<std::string>{"Alpha=a/", "Beta=b/second", "Eps=12/"}));
  EXPECT_TRUE(delegates::load_delegates("nope").empty());
}

TEST(Delegates, ModelChoicesComeFromProviderFiles) {
  testkit::TempHome home;
  testkit::write_file(home.path() / ".vesk/models/local.yaml",
                      "models:\n  - model_id: qwen-small\n    display_name: Qwen Small\n"
                      "  - model_id: bare-id\n  - display_name: no id\n");
  testkit::write_file(home.path() / ".vesk/models/other.yml", "models:\n  - model_id: x\n");
  // One .yaml provider file counts as 1 although it yields two choices. A model without a display
  // name uses its id as the label, and one without an id is dropped.
  EXPECT_EQ(delegates::delegate_count("mlx.model"), 1u);
  std::vector<std::string> got;
  for (const auto& e : delegates::load_delegates("mlx.model"))
    got.push_back(e.label + "=" + e.value);
  EXPECT_EQ(got, (std::vector<std::string>{"Qwen Small=qwen-small", "bare-id=bare-id"}));
}

}  // namespace
}  // namespace vesk::repl::commands::settings
