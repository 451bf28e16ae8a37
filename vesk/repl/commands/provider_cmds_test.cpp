// The model, provider, routing, detection and preset commands over the dispatcher: their exact
// output, what they save, and what they leave alone when something fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "testkit/scoped_env.h"
#include "testkit/shell.h"
#include "vesk/catalog_services/detect.h"
#include "vesk/model_catalog/catalog.h"
#include "vesk/provider/auto_route/routing.h"
#include "vesk/provider/request_settings.h"
#include "vesk/provider/resolver/builders.h"
#include "vesk/repl/commands/dispatch_fixture.h"
#include "vesk/sampling/flags.h"

namespace vesk::repl::commands {
namespace {
using namespace cmdtest;

// A file that cannot be opened reads as an empty string, so a "not found" check on the result also
// passes when the file is missing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class ProviderCmds : public Dispatch {
 protected:
  // Holds just the latest run's text, as does out(): the tests compare whole strings after several
  // runs in a row.
  std::string err() const { return err_.str(); }
};

TEST_F(ProviderCmds, ModelSetsTheProviderModelAndSavesWhereTheProjectKeepsItsConfig) {
  ASSERT_TRUE(run("/model"));
  EXPECT_EQ(out(), "\x1b[33mUsage:\x1b[0m /model <name>\n\n");

  // No project file: the global one.
  const fs::path global = home_.path() / ".vesk/config.toml";
  // The spaces check that the name is taken whole rather than cut at the first word.
  ASSERT_TRUE(run("/model big model 7b"));
  EXPECT_EQ(out(), "\x1b[32mModel set to:\x1b[0m big model 7b \x1b[2m(saved to " + global.string() +
                       ")\x1b[0m\n\n");
  EXPECT_EQ(engine_.provider_model(), "big model 7b");
  // The provider was never named in the command; "scripted" comes from the engine and must be
  // saved next to the model.
  const std::string text = slurp(global);
  EXPECT_NE(text.find("default = \"scripted\""), std::string::npos) << text;
  EXPECT_NE(text.find("model = \"big model 7b\""), std::string::npos) << text;
  // The configuration in memory stays as it was.
  EXPECT_EQ(config_.config.provider.model, "");

  // Once the project file exists, the same command saves there instead. The old model in it shows
  // that the value is replaced.
  const fs::path local = config_.workdir / ".vesk/config.toml";
  write(local, "[provider]\nmodel = \"old\"\n");
  ASSERT_TRUE(run("/model x"));
  EXPECT_EQ(out(),
            "\x1b[32mModel set to:\x1b[0m x \x1b[2m(saved to " + local.string() + ")\x1b[0m\n\n");
  EXPECT_NE(slurp(local).find("model = \"x\""), std::string::npos);
  // The global file must keep the earlier model: a save goes to one place, not to both.
  EXPECT_EQ(slurp(global).find("model = \"x\""), std::string::npos);
}

TEST_F(ProviderCmds, ModelWithoutAHomeStaysSetForTheSessionOnly) {
  // A null value removes HOME for this scope. There is no project file either, so the save has no
  // place to go and must fail.
  testkit::ScopedEnv no_home("HOME", nullptr);
  ASSERT_TRUE(run("/model y"));
  EXPECT_EQ(out(),
            "\x1b[32mModel set to:\x1b[0m y \x1b[33m(not persisted: cannot determine home "
            "directory for global config)\x1b[0m\n\n");
  // The engine was set before the save was tried, so the failure does not undo it.
  EXPECT_EQ(engine_.provider_model(), "y");
}

TEST_F(ProviderCmds, SwitchReportsOnStandardErrorAndNeverPrintsTheKey) {
  ASSERT_TRUE(run("/switch"));
  EXPECT_EQ(out(), "");
  EXPECT_EQ(err(),
            "\x1b[33mUsage:\x1b[0m /switch <provider>\n"
            "  Keyless:  cloud-gemma4 | cloud-glm | offline-qwen25coder7b | offline-qwen3-1.7b\n"
            "  Online:   zai | kimi | deepseek | aliyun | openrouter | anthropic\n"
            "  Auto:     auto-route\n"
            "  List all: /models\n");

  const fs::path env = home_.path() / ".vesk/vesk.env";
  ASSERT_TRUE(run("/switch nope sk-secret"));
  EXPECT_EQ(err(), "\x1b[31mError:\x1b[0m Unknown provider 'nope'\n");
  // An unknown name is refused before anything is written, so the key typed with it does not reach
  // the disk.
  EXPECT_FALSE(fs::exists(env));
  EXPECT_EQ(engine_.provider_name(), "scripted");

  // In the table but not buildable here: the file stays written, the provider stays.
  ASSERT_TRUE(run("/use   zai   sk-zai-1  "));
  // /use runs the same command, and the extra spaces around both words are dropped. This failure
  // comes from the engine step, after the file was written.
  EXPECT_EQ(err(), "\x1b[31mError:\x1b[0m Provider 'zai' is unavailable. Check API keys.\n");
  EXPECT_EQ(engine_.provider_name(), "scripted");
  EXPECT_NE(slurp(env).find("export ANTHROPIC_API_KEY=\"sk-zai-1\""), std::string::npos);
  // The file holds a key, so only its owner may read or write it. The mask 0777 drops the file
  // type bits that st_mode also carries.
  struct stat st {};
  ASSERT_EQ(::stat(env.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Both streams are joined before the search, so the key may appear in neither of them.
  EXPECT_EQ((out() + err()).find("sk-zai-1"), std::string::npos);
}

TEST_F(ProviderCmds, SwitchToABuildableProvider) {
  // The builders have to be registered before the engine can construct "openai".
  provider::factory::install_builtin_providers();
  // The key in the environment differs from the typed one, which lets the checks below tell that
  // the file received the typed key. Searching the output for "sk-" covers both.
  testkit::ScopedEnv key("OPENAI_API_KEY", "sk-live-2");
  ASSERT_TRUE(run("/switch openai sk-typed-3"));
  EXPECT_EQ(err(), "");
  EXPECT_EQ(out(), "\x1b[32mSwitched to\x1b[0m openai \u00b7 gpt-4o\n");
  EXPECT_EQ(engine_.provider_model(), "gpt-4o");
  EXPECT_NE(slurp(home_.path() / ".vesk/vesk.env").find("sk-typed-3"), std::string::npos);
  EXPECT_EQ(out().find("sk-"), std::string::npos);
}

TEST_F(ProviderCmds, WhyModelBeforeAndAfterARoutedPrompt) {
  {
    // The slot is shared by the whole process, so a decision left by another test is cleared
    // first. The inner scope releases the lock before the command reads the same slot.
    std::lock_guard lock(provider::auto_route::routing::slot().mutex);
    provider::auto_route::routing::slot().last.reset();
  }
  ASSERT_TRUE(run("/why-model"));
  EXPECT_EQ(out(),
            "\x1b[2mNo routing decision yet \u2014 switch to /auto-route and send a prompt that "
            "matches a rule in ~/.vesk/routing.toml.\x1b[0m\n");
  // The values are given as provider, model, reason, complexity and matched text, while the
  // command prints the model first; five different strings would expose a mix-up.
  provider::auto_route::routing::record({"groq", "llama-3", "short question", "simple", "why?"});
  ASSERT_TRUE(run("/why-model"));
  EXPECT_EQ(out(),
            "\x1b[36m\u2500\u2500 Why this model \u2500\u2500\x1b[0m\nmodel      llama-3\n"
            "provider   groq\ncomplexity simple\nreason     short question\nmatched on "
            "\"why?\"\n");
  // Cleared again so that later tests do not find this decision.
  std::lock_guard lock(provider::auto_route::routing::slot().mutex);
  provider::auto_route::routing::slot().last.reset();
}

// Calls the function directly, without the fixture. The cases fix three rules: a tab separates
// words as a space does, case matters, and "--next" is not the word "next".
TEST(AutoRouteWords, NextIsAWholeWord) {
  const std::pair<const char*, bool> cases[] = {
      {"next", true}, {"free next", true}, {"  next  ", true},   {"nextish", false},
      {"", false},    {"Next", false},     {"free\tnext", true}, {"--next", false}};
  for (auto [args, want] : cases) EXPECT_EQ(auto_route_cmd::wants_next(args), want) << args;
}

TEST_F(ProviderCmds, AutoRouteSwitchesToTheHelpersChoiceAndShowsItsLog) {
  // Holds the guards until the test ends, so variables from the developer's own shell cannot
  // affect the routing and are put back afterwards.
  std::vector<std::unique_ptr<testkit::ScopedEnv>> vars;
  for (const char* v : {"ANTHROPIC_BASE_URL", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY",
                        "ANTHROPIC_MODEL", "ANTHROPIC_SMALL_FAST_MODEL"})
    vars.emplace_back(std::make_unique<testkit::ScopedEnv>(v, nullptr));
  // The helper is looked for under the home directory, so a test copy is placed there; the test
  // after this one leaves it out to get the failure.
  fs::create_directories(home_.path() / ".claude/skills");
  fs::copy(testkit::source_dir() / "vesk/provider/auto_route/testdata/selvo",
           home_.path() / ".claude/skills/selvo", fs::copy_options::recursive);
  // The shared text stops inside an open quote; each entry below adds its model name and the
  // closing quote.
  const std::string env =
      "export ANTHROPIC_BASE_URL=\"http://127.0.0.1:9\"\n"
      "export ANTHROPIC_AUTH_TOKEN=\"tok\"\nexport ANTHROPIC_MODEL=\"";
  write(home_.path() / "fixture/providers.json",
        nlohmann::json::array({{{"name", "A"}, {"env", env + "model-a\"\n"}},
                               {{"name", "B"}, {"env", env + "model-b\"\n"}}})
            .dump());
  // "nextish" must not count as "next", so the first entry, A, is chosen.
  ASSERT_TRUE(run("/auto-route nextish"));
  EXPECT_EQ(out(),
            "probing providers...\n\u2713 Switched vesk to A\n"
            "\x1b[32mSwitched to\x1b[0m auto-route \u00b7 model-a\n");
  EXPECT_EQ(engine_.provider_name(), "auto-route");
  // The short name /ar reaches the same command, and "next" after another word still counts, which
  // moves the choice on to B.
  ASSERT_TRUE(run("/ar free next"));
  EXPECT_TRUE(out().ends_with("\x1b[32mSwitched to\x1b[0m auto-route \u00b7 model-b\n")) << out();
  const std::string runs = slurp(home_.path() / "fixture/runs.txt");
  // The helper logs one line per run, so the text after the first newline belongs to the second
  // run. For "a\nb\n" the newline is at 1 and the second run starts at 2. Only that part may
  // contain "--next".
  const auto second = runs.find('\n') + 1;
  EXPECT_EQ(runs.substr(0, second).find("--next"), std::string::npos) << runs;
  EXPECT_NE(runs.substr(second).find("--next"), std::string::npos) << runs;
}

TEST_F(ProviderCmds, AutoRouteWithoutTheHelperKeepsTheProvider) {
  ASSERT_TRUE(run("/ar next"));
  // Only the frame of the message is checked; the reason in the middle is left open.
  EXPECT_TRUE(out().starts_with("\x1b[31mAuto-route failed:\x1b[0m ")) << out();
  EXPECT_TRUE(out().ends_with("\n"));
  // The command returns before set_provider when no provider could be built.
  EXPECT_EQ(engine_.provider_name(), "scripted");
}

class DetectCmd : public ProviderCmds {
 protected:
  // The real catalogue is copied in the initialiser, before the body installs six entries in its
  // place: three that are probed and three that the command filters out. The store is reset so
  // that no verdicts from an earlier test remain.
  DetectCmd() : kept_(model_catalog::catalog()) {
    fs::create_directories(home_.path() / ".vesk");
    model_catalog::detect::cache::store::reset();
    model_catalog::install({model_catalog::synthetic("Alpha", "alpha-1", "NoSuchCloud"),
                            model_catalog::synthetic("Local", "llama", "Ollama"),
                            model_catalog::synthetic("Route", "auto", "Auto-Route"),
                            model_catalog::synthetic("Detect all models", "__detect__", ""),
                            model_catalog::synthetic("Beta", "beta-2", "NoSuchCloud"),
                            model_catalog::synthetic("Gamma", "gamma-3", "NoSuchCloud")},
                           {});
  }
  // The catalogue and the store outlive the fixture, so both are put back for the tests that
  // follow.
  ~DetectCmd() override {
    model_catalog::install(kept_);
    model_catalog::detect::cache::store::reset();
  }
  std::vector<model_catalog::ModelEntry> kept_;
  // The background round has stored its results when `done` holds for the cache file; it
  // must end before the home directory goes.
  static bool wait_for(const std::function<bool()>& done) {
    // A steady clock keeps the limit right even if the system time changes. On a timeout the
    // result is false, so the test fails instead of hanging.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  fs::path cache() const { return home_.path() / ".vesk/detected.yaml"; }
  static constexpr const char* kHeader =
      "\x1b[36mRunning model detection...\x1b[0m (this takes ~30 seconds)\n\n"
      "\x1b[33mDetection running in background.\x1b[0m\nResults are cached. Current status:\n\n";
  // Takes the display name, such as "Alpha", not the model id "alpha-1", because the listing
  // prints the former.
  static std::string untested(const char* name) {
    return std::string("  \x1b[33m?\x1b[0m NoSuchCloud / ") + name +
           " (not tested yet \u2014 run /detect again in 30s)\n";
  }
};

TEST_F(DetectCmd, AnEmptyCacheListsEveryShownModelAsUntested) {
  ASSERT_TRUE(run("/detect"));
  EXPECT_EQ(out(), kHeader + untested("Alpha") + untested("Beta") + untested("Gamma") +
                       "\n\x1b[32m0 working\x1b[0m, \x1b[31m0 failed\x1b[0m, \x1b[33m3 "
                       "untested\x1b[0m\n\n");
  // There was no cache file at the start, so its appearance marks the end of the round; it is
  // written even when no model gained a verdict.
  EXPECT_TRUE(wait_for([&] { return fs::exists(cache()); }));
}

TEST_F(DetectCmd, TheListIsTheCacheAsItWasAndTheRoundKeepsItsVerdicts) {
  // The comment line is a marker: it is lost when the file is rewritten from the map, and that is
  // how the wait below notices the save.
  write(cache(), "# seeded\nalpha-1: false\nbeta-2: true\n");
  ASSERT_TRUE(run("/detect"));
  // The header is made a std::string first, because two character pointers cannot be joined with
  // +.
  EXPECT_EQ(out(), std::string(kHeader) + "  \x1b[31m\u25cf\x1b[0m NoSuchCloud / Alpha\n" +
                       "  \x1b[32m\u25cf\x1b[0m NoSuchCloud / Beta\n" + untested("Gamma") +
                       "\n\x1b[32m1 working\x1b[0m, \x1b[31m1 failed\x1b[0m, \x1b[33m1 "
                       "untested\x1b[0m\n\n");
  // The round rewrites the file whole; models nobody serves gain no verdict, the others stay.
  ASSERT_TRUE(wait_for([&] { return slurp(cache()).find("# seeded") == std::string::npos; }));
  // Resetting drops what the store holds in memory, so the three checks below read what the round
  // wrote to the file.
  model_catalog::detect::cache::store::reset();
  EXPECT_EQ(model_catalog::detect::cache::store::is_detected("alpha-1"), false);
  EXPECT_EQ(model_catalog::detect::cache::store::is_detected("beta-2"), true);
  EXPECT_EQ(model_catalog::detect::cache::store::is_detected("gamma-3"), std::nullopt);
}

TEST_F(ProviderCmds, PresetListsAndApplies) {
  ASSERT_TRUE(run("/preset"));
  EXPECT_EQ(out(),
            "\n\x1b[1mPresets\x1b[0m \u2014 (none \u2014 create ~/.vesk/presets.toml)\n"
            "  /preset <name>  applies a bundle; see /request for the resolved set\n\n");
  // "precise" mixes two good controls with a value that is not a number and a control that does
  // not exist. The sections are also out of alphabetical order, while the listing is expected
  // sorted.
  write(home_.path() / ".vesk/presets.toml",
        "[precise]\ntemperature = \"0.2\"\ntool_choice = \"auto\"\ntop_k = \"zero\"\n"
        "colour = \"red\"\n[creative]\ntemperature = \"1.1\"\n");
  for (const char* line : {"/preset", "/preset show"}) {
    ASSERT_TRUE(run(line));
    EXPECT_EQ(out(),
              "\n\x1b[1mPresets\x1b[0m \u2014 creative, precise\n"
              "  /preset <name>  applies a bundle; see /request for the resolved set\n\n")
        << line;
  }
  ASSERT_TRUE(run("/preset nope"));
  EXPECT_EQ(out(), "\x1b[31merror:\x1b[0m no preset named 'nope' (try /preset with no arg)\n\n");
  ASSERT_TRUE(run("/preset precise"));
  EXPECT_EQ(out(),
            "\x1b[32mPreset 'precise':\x1b[0m applied temperature, tool_choice\n"
            "\x1b[31m  skipped:\x1b[0m colour (unknown control), top_k=zero (rejected)\n\n");
  EXPECT_FLOAT_EQ(sampling::flags::snapshot().temperature, 0.2f);
  // The applied controls are process-wide, so they are cleared for the tests that follow.
  sampling::flags::set({});
  provider::tool_choice::set({});
}

TEST_F(ProviderCmds, ProvidersMarksTheConfiguredDefaultNotTheRunningProvider) {
  const fs::path dir = home_.path() / "src/provider/configs";
  write(dir / "a.yaml", "id: scripted\ndisplay_name: Scripted\ntransport: http\n");
  write(dir / "b.yaml", "id: openrouter\ndisplay_name: OpenRouter\ntransport: http\n");
  const fs::path old = fs::current_path();
  // The provider files are found relative to the working directory, so the test moves there for
  // the one command.
  fs::current_path(home_.path());
  config_.config.provider.default_ = "openrouter";
  // The result is kept and asserted only after the directory is restored: a failing ASSERT leaves
  // the test at once and would strand the process in the temporary home.
  auto r = run("/providers");
  fs::current_path(old);
  ASSERT_TRUE(r);
  // The engine runs "scripted", yet the mark is on "openrouter", the configured default.
  EXPECT_EQ(out(), "  scripted       Scripted\n  openrouter     OpenRouter <- active\n");
}

}  // namespace
}  // namespace vesk::repl::commands
