// The start-up load: first-run files, the base, file lookups and legacy conversion, the project
// root, layering order and the command line.
#include "vesk/config/load.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "testkit/temp_home.h"
#include "vesk/config/defaults_file.h"
#include "vesk/config/machine_fake_test.h"
#include "vesk/config/paths.h"
#include "vesk/config/save.h"

namespace vesk::config {
namespace {

namespace fs = std::filesystem;
using testing::ConfigTest;

Cli cli_of(std::vector<std::string> args) {
  args.insert(args.begin(), "vesk");
  auto cli = Cli::parse(args);
  EXPECT_TRUE(cli);
  return *cli;
}

// Runs `body` with the current directory at `dir`.
template <class F>
void in_dir(const fs::path& dir, F body) {
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  body();
  // The lambdas passed in return void, so a failed assertion inside one leaves only the lambda and
  // the old directory is still restored.
  fs::current_path(old);
}

// The exact per-user file for user tester with no volumes and no model found; {home} marks where
// with_home puts the home path. The blank line after the second comment is the one that an empty
// volume list leaves.
const std::string kUserYaml =
    "# Auto-generated for user 'tester' \u2014 edit freely, never committed.\n"
    "# user_context rules are appended to the system prompt at runtime.\n"
    "\n"
    "# Local model: unset \u2014 vesk discovers installed weights at runtime (see `vesk train "
    "models`).\n"
    "\n"
    "user_context:\n"
    "- 'User home directory: {home}'\n"
    "- 'Username: tester'\n"
    "- 'To locate files, use bash with ls/find starting from {home}/'\n";

std::string with_home(std::string s, const fs::path& home) {
  // Replaces one {home} per pass, 6 being the length of the marker, until find reports none. Both
  // marks in kUserYaml are filled this way.
  for (std::size_t at; (at = s.find("{home}")) != std::string::npos;) {
    s.replace(at, 6, home.string());
  }
  return s;
}

class FirstRunTest : public ConfigTest {};

TEST_F(FirstRunTest, WritesBothFilesAndBuildsTheBase) {
  auto loaded = load(cli_of({}));
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_TRUE(loaded->merged_files.empty());

  EXPECT_EQ(kDefaultsHeader.size(), 426u);
  const std::string defaults = testkit::read_file(home() / ".vesk/defaults.toml");
  EXPECT_EQ(defaults, std::string(kDefaultsHeader) + *render_toml(AppConfig::builtin()));
  EXPECT_EQ(testkit::read_file(home() / ".vesk/tester.yaml"), with_home(kUserYaml, home()));

  AppConfig want = AppConfig::builtin();
  want.user_context = {
      "User home directory: " + home().string(), "Username: tester",
      "To locate files, use bash with ls/find starting from " + home().string() + "/"};
  EXPECT_EQ(loaded->config, want);

  // A second run reads the files and writes nothing new; the probe is not run again.
  fake() = {};
  auto again = load(cli_of({}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->config, want);
  // The probe belongs to generating the per-user file, which exists by now, so a count of 0 shows
  // that generation was skipped.
  EXPECT_EQ(fake().probes, 0);
}

TEST_F(FirstRunTest, DiscoveredModelGoesIntoTheUserFile) {
  // The probed id goes the whole way round: it is quoted into the generated YAML, read back from
  // disk and laid over the base.
  fake().model = "qwen-7b";
  auto base = load_file_defaults();
  ASSERT_TRUE(base);
  EXPECT_EQ(base->mlx.model, "qwen-7b");
  const std::string text = testkit::read_file(home() / ".vesk/tester.yaml");
  EXPECT_NE(text.find("# Local MLX model vesk talks to. Change to your locally-served model id.\n"
                      "mlx:\n  model: 'qwen-7b'\n\nuser_context:\n"),
            std::string::npos)
      << text;
}

TEST_F(FirstRunTest, UserNameChoice) {
  ::setenv("USER", "", 1);
  // An empty USER is still a set variable, so it wins and LOGNAME is not consulted.
  EXPECT_EQ(user_name(), "");
  ::unsetenv("USER");
  ::setenv("LOGNAME", "logn", 1);
  EXPECT_EQ(user_name(), "logn");
  ::unsetenv("LOGNAME");
  EXPECT_EQ(user_name(), "user");
  ASSERT_TRUE(load_file_defaults());
  EXPECT_TRUE(fs::exists(home() / ".vesk/user.yaml"));
}

TEST_F(FirstRunTest, QuotesAndVolumesStayReadable) {
  testkit::TempDir vols;
  fs::create_directories(vols.path() / "mnt/usb'disk");
  testkit::write_file(vols.path() / "mnt/file", "");
  // Only the directory under mnt should be found: the plain file is no volume, and the missing
  // root none is skipped without an error.
  const std::vector<fs::path> roots = {vols.path() / "mnt", vols.path() / "none"};
  const std::vector<fs::path> found = detail::list_volumes(roots);
  ASSERT_EQ(found, std::vector<fs::path>{vols.path() / "mnt/usb'disk"});

  const fs::path odd_home = "/home/o'brien \"x\"";
  const std::string text = detail::generate_user_yaml("o'brien", odd_home, found, "m'1");
  EXPECT_NE(text.find("\n# Discovered volumes:\n#   - External volume: " + found[0].string() +
                      "\n# Local MLX"),
            std::string::npos)
      << text;
  AppConfig c;
  // Reading the text back through the overlay shows that the quoting loses nothing, for the rules
  // as for the model id.
  apply_user_overlay(c, text);
  EXPECT_EQ(c.user_context, (std::vector<std::string>{
                                "User home directory: " + odd_home.string(), "Username: o'brien",
                                "To locate files, use bash with ls/find starting from " +
                                    odd_home.string() + "/"}));
  EXPECT_EQ(c.mlx.model, "m'1");

  // A line break in a name cannot escape its comment or its scalar.
  const std::string nl = detail::generate_user_yaml("a\nb: c", "/h", {}, std::nullopt);
  AppConfig d;
  apply_user_overlay(d, nl);
  // Index 1 is the Username rule. Its line break forces the double-quoted form, and the parser
  // gives the break back, so b: c does not become a key of its own.
  EXPECT_EQ(d.user_context.at(1), "Username: a\nb: c");
}

TEST_F(FirstRunTest, UserOverlayRules) {
  struct Case {
    const char* yaml;
    std::vector<std::string> context;
    std::string model;
  };
  const std::vector<std::string> base_ctx = {"keep"};
  // In the first case the number, list, map, null and boolean are dropped while the empty string
  // stays. An empty list clears the rules, but an empty or numeric model changes nothing. Tags do
  // not matter, and the last text does not parse, so both fields keep their starting values.
  const Case cases[] = {
      {"user_context: [a, 5, \"\", b, [x], {y: 1}, ~, true]\n", {"a", "", "b"}, "base"},
      {"user_context: []\n", {}, "base"},
      {"user_context: none\n", base_ctx, "base"},
      {"mlx: {model: \"\"}\n", base_ctx, "base"},
      {"mlx: {model: qwen-7b}\n", base_ctx, "qwen-7b"},
      {"mlx: {model: 5}\n", base_ctx, "base"},
      {"user_context: !rules [t]\nmlx: !m {model: !x tagged}\n", {"t"}, "tagged"},
      {"user_context: [a\n", base_ctx, "base"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    AppConfig got;
    got.user_context = base_ctx;
    got.mlx.model = "base";
    apply_user_overlay(got, c.yaml);
    EXPECT_EQ(got.user_context, c.context);
    EXPECT_EQ(got.mlx.model, c.model);
  }
}

TEST_F(FirstRunTest, DefaultsCandidates) {
  const fs::path dir = home() / ".vesk";
  const std::string valid_yaml =
      "provider: {default: from-yaml, model: ''}\n"
      "identity: {name: n, tagline: '', identity_response: r, system_rules: [], "
      "chat_only_rules: [], hide_provider: true}\n"
      "performance: {startup_budget_ms: 1, max_parallel_tools: 1, stream_buffer_bytes: 1}\n"
      "security: {permission_mode: ask, require_explicit_write_approval: false, "
      "enable_command_policy: false}\n"
      "session: {persist: true, auto_compact_ratio: 0.5}\n";
  // A broken defaults.toml is skipped and never rewritten.
  testkit::write_file(dir / "defaults.toml", "[provider\n");
  testkit::write_file(dir / "defaults.yaml", valid_yaml);
  auto base = load_file_defaults();
  ASSERT_TRUE(base);
  EXPECT_EQ(base->provider.default_, "from-yaml");
  EXPECT_EQ(testkit::read_file(dir / "defaults.toml"), "[provider\n");

  fs::remove(dir / "defaults.yaml");
  base = load_file_defaults();
  ASSERT_TRUE(base);
  // With no readable candidate the built-in configuration is the base, and its provider is mlx.
  // The exclusive open then fails on the existing defaults.toml, which keeps its broken text.
  EXPECT_EQ(base->provider.default_, "mlx");
  EXPECT_EQ(testkit::read_file(dir / "defaults.toml"), "[provider\n");

  // Only defaults.json: converted to TOML (without the header), then read.
  fs::remove(dir / "defaults.toml");
  testkit::write_file(dir / "defaults.json",
                      R"({"provider": {"default": "from-json", "model": ""},
  "identity": {"name": "n", "tagline": "", "identity_response": "r", "system_rules": ["a", "b"],
               "chat_only_rules": [], "hide_provider": true},
  "performance": {"startup_budget_ms": 1, "max_parallel_tools": 1, "stream_buffer_bytes": 1},
  "security": {"permission_mode": "ask", "require_explicit_write_approval": false,
               "enable_command_policy": false},
  "session": {"persist": true, "auto_compact_ratio": 0.5}})");
  base = load_file_defaults();
  ASSERT_TRUE(base);
  EXPECT_EQ(base->provider.default_, "from-json");
  EXPECT_EQ(base->identity.system_rules, (std::vector<std::string>{"a", "b"}));
  // A match at position 0 means that the file starts with [identity]: the comment header is
  // absent, and identity comes ahead of provider although the JSON has provider first.
  EXPECT_EQ(testkit::read_file(dir / "defaults.toml").rfind("[identity]\n", 0), 0u);

  ::unsetenv("HOME");
  // Without HOME there is no directory to look in, so not even the built-in base is returned; load
  // supplies that itself.
  EXPECT_FALSE(load_file_defaults());
}

class LookupTest : public ConfigTest {};

TEST_F(LookupTest, LegacyJsonAndCandidateOrder) {
  const fs::path dir = home() / ".vesk";
  testkit::write_file(dir / "config.json", R"({"provider": {"model": "j"}, "list": [1, 2]})");
  testkit::write_file(dir / "config.yaml", "provider: {model: y}\n");
  // The lookup converts config.json on the way, so the answer is the new TOML file even though
  // config.yaml was there beforehand.
  EXPECT_EQ(existing_global_config_path(), dir / "config.toml");
  // The list is written ahead of [provider] because in TOML a key after a table header would
  // belong to that table.
  EXPECT_EQ(testkit::read_file(dir / "config.toml"),
            "list = [\n    1,\n    2,\n]\n\n[provider]\nmodel = \"j\"\n");
  EXPECT_TRUE(fs::exists(dir / "config.json"));
  EXPECT_FALSE(migrate_config_json(dir / "config.json", dir / "config.toml"));

  testkit::TempDir project;
  const fs::path pv = project.path() / ".vesk";
  // TOML has no null, so this file cannot be converted and the lookup returns the JSON path
  // itself.
  testkit::write_file(pv / "config.json", R"({"provider": {"model": null}})");
  EXPECT_EQ(existing_local_config_path(project.path()), pv / "config.json");
  EXPECT_FALSE(fs::exists(pv / "config.toml"));
  testkit::write_file(pv / "config.yml", "");
  testkit::write_file(pv / "config.yaml", "");
  EXPECT_EQ(existing_local_config_path(project.path()), pv / "config.yaml");
  // A TOML document is a table at its root, so a bare list has no counterpart.
  EXPECT_FALSE(detail::json_to_toml("[1]"));
  // This is 2^64 - 1, beyond 9223372036854775807, the largest signed 64-bit integer, which is the
  // range TOML asks for.
  EXPECT_FALSE(detail::json_to_toml(R"({"big": 18446744073709551615})"));

  ::unsetenv("HOME");
  EXPECT_FALSE(existing_global_config_path());
  EXPECT_FALSE(global_config_path());
}

TEST_F(LookupTest, ProjectRootWalk) {
  const fs::path work = home() / "work";
  fs::create_directories(work / "app/deep");
  testkit::write_file(work / "Makefile", "");
  EXPECT_EQ(find_project_root(work / "app/deep"), fs::canonical(work));

  // A `.git` file is no marker; the walk stops below the home directory.
  fs::remove(work / "Makefile");
  testkit::write_file(work / "app/.git", "gitdir: x\n");
  fs::create_directories(home() / ".vesk");
  // No marker is left on the way up, so the start directory itself is returned; home is not taken,
  // although it now has a .vesk directory.
  EXPECT_EQ(find_project_root(work / "app"), fs::canonical(work / "app"));
  EXPECT_EQ(find_project_root(home()), home());

  // Links: to a directory counts, dangling does not.
  fs::create_directories(work / "target");
  fs::create_symlink(work / "target", work / "app/deep/.vscode");
  EXPECT_EQ(find_project_root(work / "app/deep"), fs::canonical(work / "app/deep"));
  fs::remove(work / "app/deep/.vscode");
  fs::create_symlink(work / "gone", work / "app/deep/.hg");
  EXPECT_EQ(find_project_root(work / "app/deep"), fs::canonical(work / "app/deep"));
  fs::remove(work / "app/.git");
  fs::create_directories(work / "app/.git");
  // The same name as a directory is a marker, so the answer moves from deep up to app.
  EXPECT_EQ(find_project_root(work / "app/deep"), fs::canonical(work / "app"));

  in_dir(work / "app", [&] { EXPECT_EQ(find_project_root("deep"), fs::canonical(work / "app")); });

  testkit::TempDir outside;
  fs::create_directories(outside.path() / "a/b");
  // The .. is resolved before the answer is given, so with no marker the result is a, not a/b/..
  // as typed.
  EXPECT_EQ(find_project_root(outside.path() / "a/b/.."), fs::canonical(outside.path() / "a"));
}

class LoadTest : public ConfigTest {};

TEST_F(LoadTest, LayersInOrderAndTheCommandLineWinsLast) {
  testkit::write_file(home() / ".vesk/config.toml",
                      "[provider]\ndefault = \"g\"\nmodel = \"gm\"\n[toggles]\na = \"1\"\n");
  testkit::TempDir project;
  // The -C value is made canonical by load, so the expected paths need the same form; a temporary
  // directory may itself be reached through a symbolic link.
  const fs::path root = fs::canonical(project.path());
  // Sets only the model and a second toggle, so the checks below can tell replacing from merging:
  // default stays g from the global file, model becomes pm, and toggles holds the keys of both.
  testkit::write_file(root / ".vesk/config.yaml", "provider: {model: pm}\ntoggles: {b: '2'}\n");
  fs::create_directories(root / "sub");

  auto loaded = load(cli_of({"-C", (root / "sub").string()}));
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->workdir, root / "sub");
  EXPECT_EQ(loaded->merged_files,
            (std::vector<fs::path>{home() / ".vesk/config.toml", root / ".vesk/config.yaml"}));
  EXPECT_EQ(loaded->config.provider.default_, "g");
  EXPECT_EQ(loaded->config.provider.model, "pm");
  EXPECT_EQ(loaded->config.toggles, (Toggles{{"a", "1"}, {"b", "2"}}));

  EXPECT_EQ(loaded->cli_choice, std::nullopt);

  // An empty -p still counts as given and overrides the files' g with an empty provider.
  loaded = load(cli_of({"-C", (root / "sub").string(), "-m", "qwen", "-p", ""}));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->config.provider.model, "qwen");
  EXPECT_EQ(loaded->config.provider.default_, "");
  // What the command line chose, beside what the files named, for the agents it delegates to.
  EXPECT_EQ(loaded->cli_choice, (CliChoice{"", "qwen", "g", "pm"}));
  loaded = load(cli_of({"-C", (root / "sub").string(), "-p", "anthropic"}));
  ASSERT_TRUE(loaded);
  // With -p alone the model still comes from the files, so pm appears both as chosen and as named.
  EXPECT_EQ(loaded->cli_choice, (CliChoice{"anthropic", "pm", "g", "pm"}));
}

TEST_F(LoadTest, HomeIsItsOwnProject) {
  testkit::write_file(home() / ".vesk/config.toml", "[provider]\nmodel = \"g\"\n");
  // Starts as a failure, so the assertion below holds only if the lambda really stored a result.
  Result<LoadedConfig> loaded = fail(Error::cli("not run"));
  in_dir(home(), [&] { loaded = load(cli_of({})); });
  ASSERT_TRUE(loaded);
  // The global and the project lookup both yield this path, and the file must be merged once, not
  // twice.
  EXPECT_EQ(loaded->merged_files, std::vector<fs::path>{home() / ".vesk/config.toml"});
}

TEST_F(LoadTest, AFailingFileStopsTheLoad) {
  testkit::write_file(home() / ".vesk/config.toml", "[provider\n");
  testkit::TempDir project;
  testkit::write_file(project.path() / ".vesk/config.toml", "[provider]\nmodel = \"p\"\n");
  auto loaded = load(cli_of({"-C", project.path().string()}));
  ASSERT_FALSE(loaded);
  // A match at position 0 checks only how the message starts: the global file is named, so the
  // load stopped before it merged the valid project file.
  EXPECT_EQ(loaded.error().display().rfind("failed to parse config '" +
                                               (home() / ".vesk/config.toml").string() +
                                               "': TOML parse error at line 1",
                                           0),
            0u)
      << loaded.error().display();
  // The base files were still generated.
  EXPECT_TRUE(fs::exists(home() / ".vesk/defaults.toml"));
}

TEST_F(LoadTest, LegacyGlobalJsonIsConvertedAndListed) {
  testkit::write_file(home() / ".vesk/config.json", R"({"provider": {"model": "legacy"}})");
  testkit::TempDir project;
  auto loaded = load(cli_of({"-C", project.path().string()}));
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->config.provider.model, "legacy");
  EXPECT_EQ(loaded->merged_files, std::vector<fs::path>{home() / ".vesk/config.toml"});
}

TEST_F(LoadTest, WorkingDirectory) {
  testkit::TempDir w;
  const fs::path canon = fs::canonical(w.path());
  fs::create_directories(canon / "sub");
  in_dir(canon, [&] {
    EXPECT_EQ(resolve_workdir("sub"), canon / "sub");
    EXPECT_EQ(resolve_workdir("missing/x"), canon / "missing/x");
    EXPECT_EQ(resolve_workdir(canon / "sub/.."), canon);
  });
  // A deleted current directory falls back to the home directory.
  const fs::path gone = canon / "gone";
  fs::create_directories(gone);
  const fs::path old = fs::current_path();
  fs::current_path(gone);
  fs::remove(gone);
  auto loaded = load(cli_of({}));
  // Restored before the assertion, since a failing ASSERT returns at once and would leave later
  // tests in a deleted directory.
  fs::current_path(old);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->workdir, home());
}

}  // namespace
}  // namespace vesk::config
