// The built program: the provider subcommands' bytes on each stream and their exit status, and
// a one-shot turn that carries the request settings saved beforehand.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "testkit/scripted_peer.h"
#include "testkit/temp_home.h"
#include "vesk/reasoning/keys.h"
#include "vesk/sampling/keys.h"
#include "vesk/util/rt/process.h"

namespace vesk::app::switch_commands {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  // Stays at -1 when the run yields no result or no exit code, so a program that never ended
  // normally cannot pass a check for status 0.
  int status = -1;
  std::string out, err;
};

// vesk() lists these without a value, so keys or endpoints in the developer's own shell cannot
// change which provider is picked or what gets written.
const char* const kProviderVars[] = {"ANTHROPIC_API_KEY",
                                     "ANTHROPIC_AUTH_TOKEN",
                                     "ANTHROPIC_BASE_URL",
                                     "ANTHROPIC_MODEL",
                                     "ANTHROPIC_SMALL_FAST_MODEL",
                                     "OLLAMA_HOST",
                                     "OPENAI_API_KEY",
                                     "OPENROUTER_API_KEY",
                                     "GROQ_API_KEY",
                                     "KIMI_API_KEY",
                                     "ZAI_API_KEY",
                                     "DEEPSEEK_API_KEY",
                                     "ALIYUN_QWEN_API_KEY",
                                     "VESK_PROVIDER",
                                     "VESK_DEV"};

class SwitchProgram : public ::testing::Test {
 protected:
  using EnvList = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // Runs the built binary to its end with the temporary home as both working directory and HOME,
  // and returns its status and both streams. A run that fails to produce a result records a test
  // failure and gives a default Outcome, so the caller's later checks still execute.
  Outcome vesk(std::vector<std::string> args, EnvList env = {}) {
    rt::Command cmd;
    cmd.argv = {(fs::path(QETA_BINARY_DIR) / "vesk").string()};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.cwd = home_.path();
    for (const char* v : kProviderVars) cmd.env.emplace_back(v, std::nullopt);
    cmd.env.emplace_back("HOME", home_.path().string());
    // The caller's variables go last because they may name one listed above without a value: the
    // anthropic case gives ANTHROPIC_API_KEY as sk-ant after its removal, and needs the later
    // entry to hold.
    for (auto& e : env) cmd.env.push_back(std::move(e));
    cmd.timeout = std::chrono::seconds(60);
    auto r = rt::run(cmd);
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    return {r->status.code.value_or(-1), r->out, r->err};
  }
  fs::path env_file() const { return home_.path() / ".vesk" / "vesk.env"; }
  // One home lasts for a whole test, so files left by one run are visible to the next run in the
  // same test.
  testkit::TempHome home_;
};

TEST_F(SwitchProgram, SwitchBytesAndStatus) {
  struct Case {
    std::vector<std::string> args;
    EnvList env;
    const char* out;
    const char* err;
    // A null pointer means that the command must leave no file behind.
    const char* file;  // the environment file afterwards
  };
  const Case cases[] = {
      {{"switch", "kimi", "sk-test"},
       {},
       "\x1b[32mSwitched vesk to\x1b[0m kimi \xc2\xb7 kimi-k2-0905-preview\n",
       "",
       "# Kimi (Moonshot AI Anthropic-compatible endpoint)\n"
       "export ANTHROPIC_BASE_URL=\"https://api.moonshot.ai/anthropic\"\n"
       "export ANTHROPIC_AUTH_TOKEN=\"sk-test\"\n"
       "export ANTHROPIC_API_KEY=\"sk-test\"\n"
       "export ANTHROPIC_MODEL=\"kimi-k2-0905-preview\"\n"
       "export ANTHROPIC_SMALL_FAST_MODEL=\"kimi-k2-0905-preview\"\n"
       "export API_TIMEOUT_MS=600000\n"
       "export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1\n"},
      {{"switch"},
       {},
       "",
       "Usage: vesk switch <provider>\n  Example: vesk switch anthropic\n  List all: vesk models\n",
       nullptr},
      {{"switch", "Kimi"},
       {},
       "",
       "\x1b[31mUnknown provider 'Kimi'.\x1b[0m Run 'vesk models' to see options.\n",
       nullptr},
      {{"switch", "anthropic"},
       {{"ANTHROPIC_API_KEY", "sk-ant"}},
       "\x1b[32mSwitched vesk to\x1b[0m anthropic \xc2\xb7 claude-sonnet-4-5\n",
       "",
       "ANTHROPIC_API_KEY=sk-ant\n"},
  };
  for (const auto& c : cases) {
    // The cases share one home. Without this, the file written by the kimi case would still be
    // there when the usage case checks that none exists.
    fs::remove(env_file());
    const Outcome r = vesk(c.args, c.env);
    // Status 0 is expected for the usage text and the unknown provider too; those two cases differ
    // from a successful switch in the stream used and in the absence of a file.
    EXPECT_EQ(r.status, 0) << c.args.size();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    if (c.file == nullptr) {
      EXPECT_FALSE(fs::exists(env_file()));
      continue;
    }
    EXPECT_EQ(testkit::read_file(env_file()), c.file);
    struct stat st {};
    // Asserted rather than expected, since the mode below means nothing if stat failed.
    ASSERT_EQ(::stat(env_file().c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions. The file holds API keys, so
    // just its owner may read and write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// Both commands must exit with 0, even when auto-route finds no provider; that outcome shows on
// the error stream.
TEST_F(SwitchProgram, ModelsAndAutoRouteEndNormally) {
  const Outcome models = vesk({"models"});
  EXPECT_EQ(models.status, 0);
  EXPECT_TRUE(models.out.starts_with(
      "\x1b[36m\u2500\u2500 Cloud Providers (keyless via Ollama) \u2500\u2500\x1b[0m\n"))
      << models.out;
  EXPECT_EQ(models.err, "");
  // Every candidate of the group needs a key that is not set: nothing is probed or written.
  const Outcome route = vesk({"auto-route", "paid", "next"});
  EXPECT_EQ(route.status, 0);
  EXPECT_EQ(route.err,
            "\x1b[31mNo working provider found.\x1b[0m Run 'vesk models' to see options.\n");
  EXPECT_FALSE(fs::exists(env_file()));
}

TEST_F(SwitchProgram, OneShotTurnCarriesSavedSettings) {
  // These two settings are saved from the test process, not through the program. The child can
  // find them because vesk() hands it the same home directory.
  ASSERT_TRUE(sampling::keys::set_config_key("temperature", "0.3"));
  ASSERT_TRUE(reasoning::keys::set_effort("high"));
  const std::string sse =
      testkit::read_file(testkit::source_dir() / "vesk/app/testdata/anthropic_text.sse");
  // A model without extended thinking sends the temperature; one with it, the effort's budget
  // (the vendor refuses a temperature beside thinking).
  testkit::ScriptedPeer peer(testkit::Reply::sse(sse));
  // The order matters: the peer's requests are read by index below, so "m" must give reqs[0] and
  // claude-sonnet-4-5 must give reqs[1].
  for (const char* model : {"m", "claude-sonnet-4-5"}) {
    const Outcome r = vesk({"-p", "anthropic", "-m", model, "--json", "--prompt", "hi"},
                           {{"ANTHROPIC_API_KEY", "k"}, {"ANTHROPIC_BASE_URL", peer.url("")}});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  const auto reqs = peer.requests();
  // Exactly one request per turn; a retry or an extra call would shift the indexes, so the test
  // stops here if the count is off.
  ASSERT_EQ(reqs.size(), 2u);
  const auto plain = nlohmann::json::parse(reqs[0].body);
  // Compared as floats because 0.3 stored as a float and widened to double is about 0.30000001,
  // which differs from the double 0.3. Narrowing makes both forms equal.
  EXPECT_EQ(static_cast<float>(plain["temperature"].get<double>()), 0.3f) << plain.dump();
  const auto thinking = nlohmann::json::parse(reqs[1].body);
  // The saved effort "high" has to arrive as a thinking budget of 16000 tokens.
  EXPECT_EQ(thinking["thinking"]["budget_tokens"], 16000) << thinking.dump();
}

}  // namespace
}  // namespace vesk::app::switch_commands
