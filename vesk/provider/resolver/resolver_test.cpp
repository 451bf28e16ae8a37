// The provider environment file, the key look-up, the registry and start-up resolution, as
// tables over the process environment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <sstream>

#include "testkit/scripted_peer.h"
#include "testkit/temp_home.h"
#include "vesk/provider/resolver/builders.h"
#include "vesk/provider/resolver/credentials.h"
#include "vesk/provider/resolver/env_file.h"
#include "vesk/provider/resolver/resolve.h"

namespace vesk::provider {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const char* const kVars[] = {"ANTHROPIC_API_KEY",
                             "ANTHROPIC_AUTH_TOKEN",
                             "ANTHROPIC_BASE_URL",
                             "ANTHROPIC_MODEL",
                             "ANTHROPIC_SMALL_FAST_MODEL",
                             "OLLAMA_HOST",
                             "OPENAI_API_KEY",
                             "KIMI_API_KEY",
                             "ZAI_API_KEY",
                             "DEEPSEEK_API_KEY",
                             "ALIYUN_QWEN_API_KEY",
                             "OPENROUTER_API_KEY",
                             "GROQ_API_KEY",
                             "VESK_PROVIDER",
                             "X_A",
                             "X_B",
                             "VESK_MLX_PORT",
                             "VESK_MLX_MODEL"};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "<unset>";
}

class Env : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) ::unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
  }
  fs::path home() const { return fs::path(std::getenv("HOME")); }
  testkit::TempHome home_;
};

TEST(EnvFileSyntax, Table) {
  const struct {
    std::string line, key, value;
  } cases[] = {
      {"export ANTHROPIC_MODEL=\"glm-5.1\"", "ANTHROPIC_MODEL", "glm-5.1"},
      {"ANTHROPIC_MODEL=glm-5.1", "ANTHROPIC_MODEL", "glm-5.1"},
      {"K= \"v\"", "K", "\"v"},  // quotes go before blanks are trimmed
      {"K=\"a#b\"", "K", "a"},
      {"K=v # note", "K", "v"},
      {"K=\"'both'\"", "K", "both"},
      {"  export   K =x", "K", "x"},
      {"K=a=b", "K", "a=b"},
      {"K=", "K", ""},
  };
  for (const auto& c : cases) {
    const auto m = env_file::parse_env_text(c.line + "\n");
    ASSERT_EQ(m.count(c.key), 1u) << c.line;
    EXPECT_EQ(m.at(c.key), c.value) << c.line;
  }
  const auto m =
      env_file::parse_env_text("# comment\n\nno equals sign\n=empty key\nA=1\r\nA=2\nexport B=3");
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"A", "2"}, {"B", "3"}}));
}

TEST_F(Env, DefaultsFillOnlyWhatIsUnsetOrEmpty) {
  const fs::path f = home() / ".vesk/vesk.env";
  testkit::write_file(f, "X_A=file-a\nX_B=file-b\n");
  ::setenv("X_A", "shell", 1);
  ::setenv("X_B", "", 1);
  ASSERT_TRUE(env_file::source_env_defaults(f));
  EXPECT_EQ(env("X_A"), "shell");
  EXPECT_EQ(env("X_B"), "file-b");
  ASSERT_TRUE(env_file::source_env_file(f));
  EXPECT_EQ(env("X_A"), "file-a");
}

TEST_F(Env, MissingFileIsNoErrorAndUnreadableIsOne) {
  EXPECT_TRUE(env_file::source_env_defaults(home() / "nope.env"));
  EXPECT_TRUE(env_file::source_env_file(home() / "nope.env"));
  testkit::write_file(home() / "bad.env", "X_A=\xff\xfe\n");
  EXPECT_FALSE(env_file::source_env_defaults(home() / "bad.env"));
  EXPECT_EQ(env("X_A"), "<unset>");
}

TEST_F(Env, AnthropicSetTravelsWhole) {
  const fs::path f = home() / ".vesk/vesk.env";
  auto kimi = [](const std::string& key) {
    return "export ANTHROPIC_BASE_URL=\"https://kimi.example/anthropic\"\n"
           "export ANTHROPIC_AUTH_TOKEN=\"" +
           key + "\"\nexport ANTHROPIC_API_KEY=\"" + key +
           "\"\nexport ANTHROPIC_MODEL=\"kimi-k2\"\nexport X_A=\"other\"\n";
  };
  struct Case {
    std::string file;
    std::vector<std::pair<const char*, const char*>> shell;
    std::string base, token, key, model;
  };
  const Case cases[] = {
      // Nothing of the set in the shell: the file's set applies.
      {kimi(""), {}, "https://kimi.example/anthropic", "", "", "kimi-k2"},
      // The file's own token goes with the file's endpoint.
      {kimi("kt"),
       {{"ANTHROPIC_API_KEY", "shell-key"}},
       "https://kimi.example/anthropic",
       "kt",
       "shell-key",
       "kimi-k2"},
      // The shell's key would go to the file's endpoint: the shell's set stands alone.
      {kimi(""),
       {{"ANTHROPIC_API_KEY", "shell-key"}},
       "<unset>",
       "<unset>",
       "shell-key",
       "<unset>"},
      {kimi("kt"),
       {{"ANTHROPIC_AUTH_TOKEN", "shell-token"}},
       "<unset>",
       "shell-token",
       "<unset>",
       "<unset>"},
      // The file's key would go to the shell's endpoint.
      {"ANTHROPIC_API_KEY=file-key\n",
       {{"ANTHROPIC_BASE_URL", "http://proxy"}},
       "http://proxy",
       "<unset>",
       "<unset>",
       "<unset>"},
      // No key on either side: the gaps are filled.
      {kimi(""), {{"ANTHROPIC_BASE_URL", "http://proxy"}}, "http://proxy", "", "", "kimi-k2"},
      // The vendor's default endpoint fits the file's key.
      {"ANTHROPIC_API_KEY=file-key\n",
       {{"ANTHROPIC_MODEL", "mine"}},
       "<unset>",
       "<unset>",
       "file-key",
       "mine"},
  };
  for (const auto& c : cases) {
    SetUp();
    testkit::write_file(f, c.file);
    for (auto [k, v] : c.shell) ::setenv(k, v, 1);
    ASSERT_TRUE(env_file::source_env_defaults(f));
    EXPECT_EQ(env("ANTHROPIC_BASE_URL"), c.base) << c.file;
    EXPECT_EQ(env("ANTHROPIC_AUTH_TOKEN"), c.token) << c.file;
    EXPECT_EQ(env("ANTHROPIC_API_KEY"), c.key) << c.file;
    EXPECT_EQ(env("ANTHROPIC_MODEL"), c.model) << c.file;
    if (c.file.find("X_A") != std::string::npos) {
      EXPECT_EQ(env("X_A"), "other");
    }
  }
}

TEST_F(Env, WrittenPrivateAndReplacedWhole) {
  const fs::path f = home() / ".vesk/vesk.env";
  ::umask(022);
  ASSERT_TRUE(env_file::write_env_file(f, "ANTHROPIC_API_KEY=secret\n"));
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::chmod(f.c_str(), 0644);
  ASSERT_TRUE(env_file::write_env_file(f, "export VESK_PROVIDER=auto-route\n"));
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testkit::read_file(f), "export VESK_PROVIDER=auto-route\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(f.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(Env, KeyLookupThroughStartupFiles) {
  EXPECT_EQ(factory::env_key({"KIMI_API_KEY"}), std::nullopt);
  testkit::write_file(home() / ".bashrc",
                      "KIMI_API_KEY=noexport\nexport KIMI_API_KEY=$OTHER\n"
                      "export KIMI_API_KEY=\"from-bashrc\"   \n");
  testkit::write_file(home() / ".zshrc", "# export KIMI_API_KEY=commented\n");
  EXPECT_EQ(factory::env_key({"KIMI_API_KEY"}), "from-bashrc");
  ::setenv("KIMI_API_KEY", "", 1);
  EXPECT_EQ(factory::env_key({"KIMI_API_KEY"}), "from-bashrc");
  ::setenv("ZAI_API_KEY", "z", 1);
  EXPECT_EQ(factory::env_key({"KIMI_API_KEY", "ZAI_API_KEY"}), "z");
  testkit::write_file(home() / ".profile", "export ZAI_API_KEY=p\\\n");
  ::unsetenv("ZAI_API_KEY");
  // Every file is searched for the first name before the second name is looked at.
  EXPECT_EQ(factory::env_key({"ZAI_API_KEY", "KIMI_API_KEY"}), "p");
}

TEST(Registry, OrderHintsAndLookups) {
  EXPECT_THAT(factory::auto_detect_order(),
              ElementsAre("anthropic", "kimi", "zai", "aliyun", "deepseek", "mlx", "ollama"));
  EXPECT_EQ(factory::explicit_provider_error("kimi"), "Selected provider 'kimi' is unavailable.");
  EXPECT_EQ(factory::explicit_provider_error("nope"), "Selected provider 'nope' is unavailable.");
  EXPECT_EQ(factory::explicit_provider_error("groq"),
            "groq provider needs GROQ_API_KEY (export it or add it to your shell rc).");
  for (const char* id : {"", "auto", "no-such"}) {
    auto b = factory::build_provider(id, "m");
    ASSERT_TRUE(b) << id;
    EXPECT_EQ(*b, nullptr) << id;
  }
  EXPECT_TRUE(factory::model_unset("claude-3"));
  EXPECT_TRUE(factory::model_unset("auto"));
  EXPECT_FALSE(factory::model_unset("Claude"));
}

TEST(Registry, UnavailableReasonsComeFromTheHints) {
  struct Case {
    const char* id;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"anthropic",
       "Ensure ANTHROPIC_AUTH_TOKEN or ANTHROPIC_API_KEY is set in the environment seen by "
       "Vesk."},
      {"ollama", "Ensure Ollama is running and reachable."},
      {"mlx",
       "vesk's engine (mlx-tarvo / win-tarvo) is not installed or not running. Install it in "
       "Vesk Code Manager › Install › Engine."},
      {"groq", "groq provider needs GROQ_API_KEY (export it or add it to your shell rc)."},
      {"kimi", std::nullopt},
      {"auto-route", std::nullopt},
      {"no-such", "no provider has this id."},
  };
  for (const Case& c : cases) EXPECT_EQ(factory::unavailable_reason(c.id), c.reason) << c.id;
}

TEST(WithLastLine, KeepsTheKindAndItsFields) {
  const std::string line = "Provider 'anthropic' unavailable: Ensure ...";
  EXPECT_EQ(resolver::with_last_line(Error::provider("down"), line).display(),
            "provider error: down\n" + line);
  EXPECT_EQ(resolver::with_last_line(Error::config("No API key found."), line).display(),
            "No API key found.\n" + line);
  const Error tool = resolver::with_last_line(Error::tool("read", "x"), line);
  EXPECT_EQ(tool.kind(), Error::Kind::Tool);
  EXPECT_EQ(tool.tool_name(), "read");
  EXPECT_EQ(resolver::with_last_line(Error::io(2), line).kind(), Error::Kind::Io);
  EXPECT_EQ(resolver::with_last_line(Error::io(2), line).message(),
            Error::io(2).message() + "\n" + line);
}

TEST_F(Env, BuilderModels) {
  ::setenv("OPENAI_API_KEY", "k", 1);
  for (auto [in, want] : {std::pair{"claude-x", "gpt-4o"}, {"auto", "gpt-4o"}, {"o3", "o3"}}) {
    auto b = factory::build_provider("openai", in);
    ASSERT_TRUE(b && *b);
    EXPECT_EQ((*b)->model(), want);
    EXPECT_EQ((*b)->name(), "openai");
  }
  ::setenv("ALIYUN_QWEN_API_KEY", "k", 1);
  auto a = factory::build_provider("aliyun", "");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, nullptr);
  ::setenv("ANTHROPIC_SMALL_FAST_MODEL", "qwen-small", 1);
  a = factory::build_provider("aliyun", "auto");
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->model(), "qwen-small");
  auto o = factory::build_provider("orvat", "");
  ASSERT_TRUE(o && *o);
  EXPECT_EQ((*o)->model(), "auto");
  // The anthropic builder passes the model on, even an empty one.
  ::setenv("ANTHROPIC_API_KEY", "k", 1);
  auto c = factory::build_provider("anthropic", "");
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->model(), "");
}

TEST_F(Env, OllamaListAndModelResolution) {
  testkit::ScriptedPeer peer(testkit::Reply::whole(
      200, R"({"models":[{"name":"qwen:7b"},{"name":"qwen"},{"x":1},{"name":"llama3:8b"}]})"));
  ::setenv("OLLAMA_HOST", (peer.url("") + "/").c_str(), 1);
  EXPECT_EQ(factory::ollama::tags_url("http://h:1//"), "http://h:1/api/tags");
  EXPECT_EQ(factory::ollama::resolve_model("qwen"), "qwen");
  EXPECT_EQ(factory::ollama::resolve_model("llama3"), "llama3:8b");
  EXPECT_EQ(factory::ollama::resolve_model("phi"),
            std::unexpected(std::string("'phi' not in ollama list")));
  EXPECT_EQ(factory::ollama::resolve_default_model(), "qwen:7b");
  EXPECT_EQ(peer.requests().back().path, "/api/tags");

  peer.set_reply(testkit::Reply::whole(200, "not json"));
  EXPECT_EQ(factory::ollama::installed_models(),
            std::unexpected(std::string("bad Ollama response")));
  peer.set_reply(testkit::Reply::whole(200, R"({"models":[]})"));
  EXPECT_EQ(factory::ollama::resolve_default_model_at(peer.url("")),
            std::unexpected(std::string("remote ollama has no models (check OLLAMA_HOST)")));
  // The ollama builder finds no model and is unavailable.
  auto b = factory::build_provider("ollama", "");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, nullptr);
}

TEST_F(Env, ResolutionNotesAndFallbacks) {
  std::ostringstream notes;
  // "auto" with an empty model: detection skips the keyed vendors and ends at the local server.
  ::setenv("ANTHROPIC_API_KEY", "k", 1);
  auto p = resolver::resolve_provider("auto", "", false, notes);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->name(), "mlx");
  EXPECT_EQ(notes.str(), "");
  // A "claude" model makes detection try anthropic first.
  p = resolver::resolve_provider("auto", "claude-sonnet-4-5", false, notes);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->name(), "anthropic");
  EXPECT_EQ((*p)->model(), "claude-sonnet-4-5");
  // A padded name still finds its record.
  p = resolver::resolve_provider("  anthropic ", "m", false, notes);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->name(), "anthropic");
  EXPECT_EQ(notes.str(), "");

  std::string reason;
  p = resolver::resolve_provider("openai", "m", false, notes, &reason);
  EXPECT_EQ(notes.str(),
            "\x1b[33mProvider 'openai' unavailable: openai provider needs OPENAI_API_KEY (export "
            "it or add it to your shell rc). Falling back to auto-detect...\x1b[0m\n");
  EXPECT_EQ(reason,
            "Provider 'openai' unavailable: openai provider needs OPENAI_API_KEY (export it or add "
            "it to your shell rc).");

  // A record without a hint keeps the plain note; an id nobody registered is named as such.
  notes.str("");
  p = resolver::resolve_provider("kimi", "m", false, notes, &reason);
  EXPECT_EQ(notes.str(),
            "\x1b[33mProvider 'kimi' unavailable, falling back to auto-detect...\x1b[0m\n");
  EXPECT_EQ(reason, "Provider 'kimi' unavailable.");
  notes.str("");
  p = resolver::resolve_provider("antropic", "m", false, notes, &reason);
  EXPECT_EQ(notes.str(),
            "\x1b[33mProvider 'antropic' unavailable: no provider has this id. Falling back to "
            "auto-detect...\x1b[0m\n");
  // A provider that was built leaves no reason behind.
  reason = "stale";
  p = resolver::resolve_provider("anthropic", "m", false, notes, &reason);
  EXPECT_EQ(reason, "");

  notes.str("");
  p = resolver::resolve_provider("x", "m", true, notes);
  EXPECT_THAT(notes.str(), HasSubstr("\x1b[33mauto-route unavailable: "));
  EXPECT_THAT(notes.str(), HasSubstr("\x1b[33mFalling back to auto-detect...\x1b[0m\n"));
}

TEST_F(Env, CustomEndpointWithoutKeyIsCleared) {
  std::ostringstream notes;
  ::setenv("ANTHROPIC_BASE_URL", "https://gateway.example", 1);
  ::setenv("ANTHROPIC_AUTH_TOKEN", "", 1);
  auto p = resolver::resolve_provider("anthropic", "m", false, notes);
  EXPECT_EQ(notes.str(),
            "\x1b[33mAPI key not set for custom provider. Clearing env, running "
            "auto-detect...\x1b[0m\n"
            "\x1b[33mProvider 'anthropic' unavailable: Ensure ANTHROPIC_AUTH_TOKEN or "
            "ANTHROPIC_API_KEY is set in the environment seen by Vesk. Falling back to "
            "auto-detect...\x1b[0m\n");
  EXPECT_EQ(env("ANTHROPIC_BASE_URL"), "<unset>");
  EXPECT_EQ(env("ANTHROPIC_AUTH_TOKEN"), "<unset>");
  // The vendor's own endpoint is not a custom one.
  ::setenv("ANTHROPIC_BASE_URL", "https://api.anthropic.com", 1);
  EXPECT_FALSE(resolver::env_probe::is_env_custom_base_url());
}

TEST_F(Env, OllamaRoutedModelGetsItsTag) {
  testkit::ScriptedPeer peer(testkit::Reply::whole(200, R"({"models":[{"name":"qwen3:8b"}]})"));
  ::setenv("OLLAMA_HOST", peer.url("").c_str(), 1);
  ::setenv("ANTHROPIC_BASE_URL", "http://localhost:11434", 1);
  ::setenv("ANTHROPIC_MODEL", "qwen3", 1);
  std::ostringstream notes;
  EXPECT_EQ(resolver::env_fixup(notes), nullptr);
  EXPECT_EQ(env("ANTHROPIC_MODEL"), "qwen3:8b");
  EXPECT_EQ(notes.str(), "");
}

TEST(OllamaNames, Table) {
  for (const char* n :
       {"ollama", "cloud", "offline", "ollama_cloud", "ollama_offline", "offline-qwen", "cloud-x"})
    EXPECT_TRUE(resolver::is_ollama_provider(n)) << n;
  for (const char* n : {"Ollama", "ollama-cloud", "offline_", "cloudy", ""})
    EXPECT_FALSE(resolver::is_ollama_provider(n)) << n;
}

}  // namespace
}  // namespace vesk::provider
