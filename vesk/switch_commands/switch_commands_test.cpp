// The catalogue against PyYAML, the environment file writers, `switch`, `models` and
// `auto-route` with real curl against a fake Ollama on its port and a loopback TLS server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "testkit/ports.h"
#include "testkit/scoped_env.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/model_catalog/catalog.h"
#include "vesk/switch_commands/auto_route.h"
#include "vesk/switch_commands/config.h"
#include "vesk/switch_commands/env_writer.h"
#include "vesk/switch_commands/switch.h"
#include "vesk/util/http/loopback_server_testing.h"
#include "vesk/util/rt/process.h"

namespace vesk::app::switch_commands {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;

// Whatever the developer's shell holds here would change the results: the keys decide which
// entries pass, and the rest steer where curl finds its settings or sends its requests.
const char* const kSteering[] = {
    "ANTHROPIC_API_KEY", "KIMI_API_KEY",    "ZAI_API_KEY",        "ALIYUN_QWEN_API_KEY",
    "DEEPSEEK_API_KEY",  "OPENAI_API_KEY",  "OPENROUTER_API_KEY", "GROQ_API_KEY",
    "CURL_HOME",         "XDG_CONFIG_HOME", "http_proxy",         "https_proxy",
    "HTTP_PROXY",        "HTTPS_PROXY",     "ALL_PROXY",          "all_proxy"};

// Written out in full instead of being built from the template, so a change to the catalogue text
// or to the filling shows up as a difference. The key `sk-test` is expected on both the token and
// the API key line.
const std::string kKimiFile =
    "# Kimi (Moonshot AI Anthropic-compatible endpoint)\n"
    "export ANTHROPIC_BASE_URL=\"https://api.moonshot.ai/anthropic\"\n"
    "export ANTHROPIC_AUTH_TOKEN=\"sk-test\"\n"
    "export ANTHROPIC_API_KEY=\"sk-test\"\n"
    "export ANTHROPIC_MODEL=\"kimi-k2-0905-preview\"\n"
    "export ANTHROPIC_SMALL_FAST_MODEL=\"kimi-k2-0905-preview\"\n"
    "export API_TIMEOUT_MS=600000\n"
    "export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1\n";

// Gives each test a home directory of its own and an environment without the steering variables.
// The run helpers catch both streams separately, so a test can also check that nothing went to the
// other one.
class Switch : public ::testing::Test {
 protected:
  Switch() {
    for (const char* v : kSteering) env_.push_back(std::make_unique<ScopedEnv>(v, nullptr));
  }
  fs::path env_file() const { return home_.path() / ".vesk" / "vesk.env"; }
  // The override is kept in env_ and so lasts until the fixture goes, not just to the end of the
  // caller's block. Setting a name again simply puts a newer value on top.
  void set(const char* name, const char* value) {
    env_.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  struct Printed {
    std::string out, err;
  };
  Printed run_switch(std::string_view args) {
    std::ostringstream out, err;
    handle_switch(args, out, err);
    return {out.str(), err.str()};
  }
  Printed run_auto_route(std::string_view args) {
    std::ostringstream out, err;
    handle_auto_route(args, out, err);
    return {out.str(), err.str()};
  }

  // Members are destroyed in reverse order, so the variables in env_ are given up before the
  // temporary home is.
  testkit::TempHome home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// The pointer refers into the caller's vector and is null for an unknown id. Several tests
// dereference it directly, which relies on the id being in the catalogue.
const SwitchConfig* find(const std::vector<SwitchConfig>& all, std::string_view id) {
  for (const auto& e : all) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

// Writes each text to a file, lets PyYAML load them all, and compares the result as JSON with what
// our own reader produced. This catches differences in quoting, null and literal blocks that a
// hand-written expectation could share with the reader.
TEST_F(Switch, CatalogueTextsReadAlikeInPyYaml) {
  testkit::TempDir dir;
  nlohmann::json ours = nlohmann::json::array();
  std::string files;
  std::ostringstream err;
  const auto all = SwitchConfig::load_all(err);
  EXPECT_EQ(err.str(), "");
  ASSERT_EQ(all.size(), 11u);
  // The files are passed in catalogue order and load_all keeps the same order, so the two JSON
  // arrays can be compared position by position.
  for (const auto& t : catalogue_texts()) {
    const fs::path p = dir.path() / (std::string(t.name) + ".yaml");
    testkit::write_file(p, std::string(t.yaml));
    files += " " + testkit::shell_quote(p.string());
  }
  for (const auto& e : all) {
    // A missing env_key has to become a JSON null, because PyYAML loads `null` as None and
    // json.dumps prints that as null.
    ours.push_back({{"id", e.id},
                    {"display_name", e.display_name},
                    {"group", e.group},
                    {"env_key", e.env_key ? nlohmann::json(*e.env_key) : nlohmann::json()},
                    {"test_url", e.test_url},
                    {"test_model", e.test_model},
                    {"active_model_label", e.active_model_label},
                    {"env_template", e.env_template}});
  }
  int status = 0;
  const std::string out = testkit::run_shell(
      "/usr/bin/python3 -c 'import json,sys,yaml; print(json.dumps([yaml.safe_load(open(f)) for f "
      "in sys.argv[1:]]))'" +
          files,
      &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(nlohmann::json::parse(out), ours);

  // Pins the order as well as the names, since auto-route takes the first entry that passes.
  std::vector<std::string> ids;
  for (const auto& e : all) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"anthropic", "kimi", "zai", "aliyun", "deepseek",
                                           "openai", "openrouter", "groq", "ollama_cloud",
                                           "ollama_offline", "auto_route"}));
  EXPECT_EQ(find(all, "anthropic")->env_template, "ANTHROPIC_API_KEY={key}\n");
  EXPECT_EQ(find(all, "auto_route")->env_template,
            "# auto-route \u2014 managed by Vesk\nexport VESK_PROVIDER=auto-route\n");
}

// The first text lacks required fields and the second holds two YAML documents. The good one comes
// last to show that loading goes on after a failure.
TEST_F(Switch, BadTextIsReportedAndLeftOut) {
  std::ostringstream err;
  const auto got = load_texts({{"broken", "id: x\ndisplay_name: y\n"},
                               {"twice", "id: a\n---\nid: b\n"},
                               catalogue_texts()[0]},
                              err);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "anthropic");
  const std::string text = err.str();
  // The first report has to open the output, while the second is only searched for, because the
  // reader's message between them is not pinned.
  EXPECT_TRUE(text.starts_with("\x1b[31mBad provider YAML (broken):\x1b[0m ")) << text;
  EXPECT_NE(text.find("\x1b[31mBad provider YAML (twice):\x1b[0m "), std::string::npos) << text;
}

TEST_F(Switch, SwitchWritesTemplateAndReports) {
  auto p = run_switch("kimi sk-test");
  EXPECT_EQ(p.out, "\x1b[32mSwitched vesk to\x1b[0m kimi \u00b7 kimi-k2-0905-preview\n");
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(testkit::read_file(env_file()), kKimiFile);
  struct stat st {};
  ASSERT_EQ(::stat(env_file().c_str(), &st), 0);
  // The file holds an API key, so no permission bits for group or others may be set.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Blank arguments print the usage text on the error stream and nothing else.
  p = run_switch("  ");
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err,
            "Usage: vesk switch <provider>\n  Example: vesk switch anthropic\n  List all: vesk "
            "models\n");
  // Ids are case-sensitive, and a failed switch has to leave the file from the previous one
  // untouched.
  p = run_switch("Kimi sk-test");
  EXPECT_EQ(p.err, "\x1b[31mUnknown provider 'Kimi'.\x1b[0m Run 'vesk models' to see options.\n");
  EXPECT_EQ(testkit::read_file(env_file()), kKimiFile);

  set("ANTHROPIC_API_KEY", "sk-ant");
  // With no key on the command line, the value comes from the entry's variable set just above.
  p = run_switch("anthropic");
  EXPECT_EQ(p.out, "\x1b[32mSwitched vesk to\x1b[0m anthropic \u00b7 claude-sonnet-4-5\n");
  EXPECT_EQ(testkit::read_file(env_file()), "ANTHROPIC_API_KEY=sk-ant\n");

  // The spaces around the key are trimmed, but the one inside it is kept.
  p = run_switch(" zai  two words  ");
  EXPECT_NE(testkit::read_file(env_file()).find("ANTHROPIC_AUTH_TOKEN=\"two words\"\n"),
            std::string::npos);
  // A keyless template has no placeholder, so a key given by mistake is dropped instead of ending
  // up in the file.
  run_switch("ollama_offline ignored");
  EXPECT_EQ(testkit::read_file(env_file()).find("ignored"), std::string::npos);
  EXPECT_NE(testkit::read_file(env_file()).find("export ANTHROPIC_API_KEY=\"\"\n"),
            std::string::npos);
}

TEST_F(Switch, WriterFailures) {
  const auto all = SwitchConfig::load_all();
  // Without the key variable the placeholders become empty.
  ASSERT_EQ(write_vesk_env(*find(all, "deepseek"), "").value(), "deepseek-chat");
  EXPECT_NE(testkit::read_file(env_file()).find("export ANTHROPIC_AUTH_TOKEN=\"\"\n"),
            std::string::npos);
  // The returned label is `auto`, not the id, and the key `k` has no place to go in this template.
  EXPECT_EQ(write_vesk_env_legacy("auto_route", "k").value(), "auto");
  EXPECT_EQ(testkit::read_file(env_file()),
            "# auto-route \u2014 managed by Vesk\nexport VESK_PROVIDER=auto-route\n");
  EXPECT_EQ(write_vesk_env_legacy("nope", "k").error(), "Unknown provider 'nope'");

  // With a plain file where the directory belongs, the write has to fail, which reaches the error
  // branch without relying on permissions that root would ignore.
  fs::remove_all(home_.path() / ".vesk");
  testkit::write_file(home_.path() / ".vesk", "not a directory");
  auto p = run_switch("groq k");
  EXPECT_TRUE(
      p.err.starts_with("\x1b[31mError:\x1b[0m Failed to write " + env_file().string() + ": "))
      << p.err;
  // Hides the fixture's home until the end of the test, so the writer stops before it has any path
  // to write to.
  ScopedEnv no_home("HOME", nullptr);
  p = run_switch("groq k");
  EXPECT_EQ(p.err, "\x1b[31mError:\x1b[0m HOME env var not set\n");
}

TEST_F(Switch, CurrentProvider) {
  const auto all = SwitchConfig::load_all();
  EXPECT_EQ(current_provider_id(all), std::nullopt);  // no file
  // The second case matches through the label and shows that a missing closing quote is accepted.
  // An API key line selects anthropic even when its value is empty, but not when a base URL stands
  // beside it. The unquoted `glm-5.1` case pins that an exported model without quotes is not
  // matched.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"export ANTHROPIC_MODEL=\"deepseek-chat\"\n", "deepseek"},
      {"ANTHROPIC_MODEL=\"gemma4:cloud\n", "ollama_cloud"},
      {"x\nexport VESK_PROVIDER=auto-route\n", "auto-route"},
      {"ANTHROPIC_API_KEY=sk\n", "anthropic"},
      {"ANTHROPIC_API_KEY=\n", "anthropic"},
      // An empty model, or a file without one, is no entry's: openrouter's test model is empty.
      {"export ANTHROPIC_MODEL=\"\"\n", std::nullopt},
      {"export ANTHROPIC_MODEL=glm-5.1\n", std::nullopt},
      {"# nothing\n", std::nullopt},
      {"export ANTHROPIC_BASE_URL=\"https://x\"\nexport ANTHROPIC_API_KEY=\"k\"\n", std::nullopt},
      {"export ANTHROPIC_MODEL=\"unknown\"\n", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    testkit::write_file(env_file(), text);
    EXPECT_EQ(current_provider_id(all), want) << text;
  }
  // Goes through the real writer too, so the templates and the detection are checked against each
  // other and not just against made-up files. No anthropic key is set here, so the file holds an
  // empty one and is still recognised.
  run_switch("anthropic");
  EXPECT_EQ(current_provider_id(all), "anthropic");
  run_switch("kimi k");
  EXPECT_EQ(current_provider_id(all), "kimi");
}

TEST_F(Switch, Filters) {
  const auto all = SwitchConfig::load_all();
  // `free` covers the cloud and offline groups and `paid` the online one. auto_route appears in no
  // expected list, not even without a filter, because automatic routing must not choose itself.
  const std::pair<std::optional<std::string>, std::vector<std::string>> cases[] = {
      {std::nullopt,
       {"anthropic", "kimi", "zai", "aliyun", "deepseek", "openai", "openrouter", "groq",
        "ollama_cloud", "ollama_offline"}},
      {"free", {"ollama_cloud", "ollama_offline"}},
      {"paid", {"anthropic", "kimi", "zai", "aliyun", "deepseek", "openai", "openrouter", "groq"}},
      {"cloud", {"ollama_cloud"}},
      {"offline", {"ollama_offline"}},
  };
  for (const auto& [filter, want] : cases) {
    std::vector<std::string> got;
    for (const auto& e : all) {
      if (in_filter(e, filter)) got.push_back(e.id);
    }
    EXPECT_EQ(got, want) << filter.value_or("none");
  }
}

// Expected progress lines.
std::string testing(std::string_view id) {
  return "  testing \x1b[33m" + std::string(id) + "\x1b[0m \u2026 ";
}
// Ends the line that testing() began; a probed entry's line is testing() followed by either this
// or kOk.
std::string skip(std::string_view reason) {
  return "\x1b[31mskip\x1b[0m (" + std::string(reason) + ")\n";
}
const std::string kOk = "\x1b[32mOK\x1b[0m\n";
const std::string kHeader = "\x1b[36mAuto-routing vesk provider\u2026\x1b[0m\n";
// A whole line for an entry that `next` passes over without probing it, unlike skip(), which gives
// the reason a probe failed.
std::string skipped(std::string_view id) {
  return "  \x1b[2mskip " + std::string(id) + "\x1b[0m\n";
}
std::string switched(std::string_view id, std::string_view label) {
  return "\x1b[32mSwitched vesk to\x1b[0m " + std::string(id) + " \u00b7 " + std::string(label) +
         "\n";
}

// A TLS server answering 401, reached for api.moonshot.ai through the test home's .curlrc.
class TlsPeer {
 public:
  // Makes a certificate, starts the Python server with it, learns the port from the server's first
  // output line and then points curl there. Failures are recorded with ADD_FAILURE, because the
  // fatal assertions cannot be used in a constructor; the test has to check for them afterwards.
  explicit TlsPeer(const fs::path& home) : dir_("tls-peer") {
    const auto cert = dir_.path() / "cert.pem", key = dir_.path() / "key.pem";
    int status = 0;
    const std::string made = testkit::run_shell(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -keyout " +
            testkit::shell_quote(key.string()) + " -out " + testkit::shell_quote(cert.string()),
        &status);
    if (status != 0) {
      ADD_FAILURE() << made;
      return;
    }
    rt::Command cmd;
    cmd.argv = {"/usr/bin/python3",
                (testkit::source_dir() / "vesk/switch_commands/testdata/tls_peer.py").string(),
                cert.string(), key.string()};
    auto child = rt::Child::spawn(cmd);
    if (!child) {
      ADD_FAILURE() << child.error().display();
      return;
    }
    child_ = std::make_unique<rt::Child>(std::move(*child));
    // Reads byte by byte up to the line feed. The pipe stays open while the server runs, so
    // waiting for its end would block.
    std::string line;
    char c = 0;
    while (::read(child_->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
    // atoi gives 0 for an empty or non-numeric line, which the next check reports together with
    // the text.
    port_ = std::atoi(line.c_str());
    EXPECT_GT(port_, 0) << line;
    // `connect-to` changes only where curl connects, so the catalogue's real address is used
    // unchanged. `insecure` is needed because the certificate is self-signed and made out to
    // localhost. curl finds this file through HOME, as the fixture has cleared CURL_HOME and
    // XDG_CONFIG_HOME.
    testkit::write_file(home / ".curlrc", "connect-to = api.moonshot.ai:443:127.0.0.1:" +
                                              std::to_string(port_) + "\ninsecure\n");
  }

 private:
  // Declared before child_, so the certificate directory outlives the server process object.
  testkit::TempDir dir_;
  std::unique_ptr<rt::Child> child_;
  int port_ = 0;
};

// Everything that needs the Ollama port runs in this one test, so parallel runs of the others
// never meet over it.
TEST_F(Switch, ModelsAndAutoRouteAgainstLocalServers) {
  // The list deliberately lacks `gemma4` and holds `qwen2.5-coder:7b`, so the cloud entry fails
  // its probe and the offline one passes.
  const auto tags = [](const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/api/tags") {
      res.status = 404;
      return;
    }
    res.set_content(R"({"models":[{"name":"qwen2.5-coder:7b"},{"name":"llama3:8b"}]})",
                    "application/json");
  };
  // Named, so that it is held until the test ends; an unnamed temporary would give the lock up at
  // once.
  const testkit::LocalServerPortsLock ports_lock;
  // Other tests hold the port for moments of their own; wait a little for it.
  std::unique_ptr<http::testing::LoopbackServer> server;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Tries at least once, then about every 100 ms for up to 10 seconds. Each try needs a new server
  // object, since the port is taken in the constructor.
  do {
    server = std::make_unique<http::testing::LoopbackServer>("127.0.0.1", tags, 11434);
    if (!server->ok()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (!server->ok() && std::chrono::steady_clock::now() < deadline);
  // A real Ollama on the developer's machine may hold the port, which says nothing about this
  // code, so the test is skipped and not failed.
  if (!server->ok()) GTEST_SKIP() << "127.0.0.1:11434 is busy; the fake Ollama cannot listen";
  const auto& ollama = *server;
  TlsPeer tls(home_.path());
  // Problems inside TlsPeer do not stop the test by themselves; without this return the kimi
  // probes would go on without their local server.
  if (::testing::Test::HasFailure()) return;

  // The fake server lists qwen first; the set puts the names in sorted order.
  EXPECT_EQ(local_ollama_models(), (std::set<std::string>{"llama3:8b", "qwen2.5-coder:7b"}));

  set("KIMI_API_KEY", "sk-kimi");
  std::ostringstream listing;
  handle_models(listing);
  const std::string with_key = testkit::read_file(
      testkit::source_dir() / "vesk/switch_commands/testdata/models_kimi_set.txt");
  EXPECT_EQ(listing.str(), with_key);
  set("KIMI_API_KEY", "");
  // Empties the stream so that the next listing is compared on its own.
  listing.str("");
  handle_models(listing);
  EXPECT_EQ(listing.str(),
            testkit::read_file(testkit::source_dir() /
                               "vesk/switch_commands/testdata/models_kimi_empty.txt"));
  set("KIMI_API_KEY", "sk-kimi");

  // A served local model adds its section before the automatic routing entry.
  model_catalog::ModelEntry staged = model_catalog::synthetic("", "", "");
  // Only the display name's prefix decides whether the entry is listed. The name pads to 30
  // characters and the model id follows the mark.
  staged.display_name = "raziduvo:tiny";
  staged.model_id = "tiny-q4";
  model_catalog::install({staged});
  listing.str("");
  handle_models(listing);
  // Takes the staged entry out again, so it cannot affect the auto-route cases below.
  model_catalog::install({});
  EXPECT_NE(
      listing.str().find("\n\x1b[36m\u2500\u2500 Raziduvo (local, served) \u2500\u2500\x1b[0m\n"
                         "  raziduvo:tiny                  \x1b[32m\u2713\x1b[0m tiny-q4\n"
                         "\n\x1b[36m\u2500\u2500 Auto-Route"),
      std::string::npos)
      << listing.str();

  // Anthropic's key is unset, so it is skipped without a request. Kimi has a key, and the 401 from
  // the local server still counts as reachable, so the search ends there.
  const std::string kimi_first =
      testing("anthropic") + skip("ANTHROPIC_API_KEY not set") + testing("kimi") + kOk;
  struct Case {
    const char* setup;  // a provider to switch to first
    const char* words;
    std::string out, err;
    bool writes;  // leaves the chosen entry's file
  };
  // With deepseek selected, `next` passes over the five entries up to and including it, then
  // probes from openai on, and does not come back to kimi although kimi would pass. With `offline
  // next` the only candidate is the current one, so nothing is left to try. A dry run names its
  // choice but leaves the file alone.
  const Case cases[] = {
      {"", "", kHeader + kimi_first + switched("kimi", "kimi-k2-0905-preview"), "", true},
      {"", "free",
       kHeader + testing("ollama_cloud") + skip("model gemma4 not in ollama list") +
           testing("ollama_offline") + kOk + switched("ollama_offline", "qwen2.5-coder:7b"),
       "", true},
      {"", "paid --dry-run",
       kHeader + kimi_first + "\x1b[2m--dry-run: would switch to kimi\x1b[0m\n", "", false},
      {"deepseek", "next",
       kHeader + skipped("anthropic") + skipped("kimi") + skipped("zai") + skipped("aliyun") +
           skipped("deepseek") + testing("openai") + skip("OPENAI_API_KEY not set") +
           testing("openrouter") + skip("OPENROUTER_API_KEY not set") + testing("groq") +
           skip("GROQ_API_KEY not set") + testing("ollama_cloud") +
           skip("model gemma4 not in ollama list") + testing("ollama_offline") + kOk +
           switched("ollama_offline", "qwen2.5-coder:7b"),
       "", true},
      {"anthropic", "next",
       kHeader + skipped("anthropic") + testing("kimi") + kOk +
           switched("kimi", "kimi-k2-0905-preview"),
       "", true},
      {"ollama_offline", "offline next", kHeader + skipped("ollama_offline"),
       "\x1b[31mNo working provider found.\x1b[0m Run 'vesk models' to see options.\n", false},
      {"", "cloud", kHeader + testing("ollama_cloud") + skip("model gemma4 not in ollama list"),
       "\x1b[31mNo working provider found.\x1b[0m Run 'vesk models' to see options.\n", false},
  };
  for (const auto& c : cases) {
    // Without this the file left by the previous case would decide what `next` starts from.
    fs::remove(env_file());
    if (*c.setup != '\0') run_switch(c.setup);
    // A missing file reads as empty text, so the comparison below notices a newly created file as
    // well as a changed one.
    const std::string before = fs::exists(env_file()) ? testkit::read_file(env_file()) : "";
    const auto p = run_auto_route(c.words);
    EXPECT_EQ(p.out, c.out) << c.setup << " / " << c.words;
    EXPECT_EQ(p.err, c.err) << c.setup << " / " << c.words;
    const std::string after = fs::exists(env_file()) ? testkit::read_file(env_file()) : "";
    EXPECT_EQ(after != before, c.writes) << c.setup << " / " << c.words;
  }
  // The probes asked the fake Ollama for its list; kimi's reached the TLS server (its 401 passes).
  EXPECT_GT(ollama.count(), 0u);
}

TEST_F(Switch, ProbesWithoutServers) {
  // Nothing listens: an unreachable endpoint is a reason, a missing key comes first.
  const auto all = SwitchConfig::load_all();
  // A copy, so the address can be changed without touching the catalogue entry.
  SwitchConfig local = *find(all, "openai");
  local.test_url = "http://127.0.0.1:1/v1/chat/completions";
  // The address is already unreachable here, so this result shows that the key is checked before
  // any request is made.
  EXPECT_EQ(check_candidate(local), "OPENAI_API_KEY not set");
  set("OPENAI_API_KEY", "k");
  EXPECT_EQ(check_candidate(local), "endpoint unreachable");
  // With a key and no address there is nothing to probe, and the entry passes; nullopt means
  // success.
  local.test_url.clear();
  EXPECT_EQ(check_candidate(local), std::nullopt);
}

}  // namespace
}  // namespace vesk::app::switch_commands
