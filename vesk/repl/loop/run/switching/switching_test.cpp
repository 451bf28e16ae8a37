// Switching models and providers against a scripted engine, the local server's reload through
// curl against a loopback fake, and the detection task against an OpenAI-style fake.
#include "vesk/repl/loop/run/switching/switching.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "testkit/ports.h"
#include "testkit/scoped_env.h"
#include "testkit/scripted_peer.h"
#include "testkit/temp_home.h"
#include "vesk/catalog_services/services.h"
#include "vesk/engine/engine.h"
#include "vesk/model_catalog/catalog.h"
#include "vesk/model_files/roots/roots.h"
#include "vesk/provider/auto_route/routing.h"
#include "vesk/provider/factory/registry.h"
#include "vesk/repl/loop/handle_engine_event/handle_engine_event.h"
#include "vesk/repl/loop/run/switching/named_provider_test.h"
#include "vesk/repl/widgets/pickers/pickers.h"
#include "vesk/util/rt/process.h"

namespace vesk::repl {
namespace {

namespace fs = std::filesystem;
namespace am = loop::run::pending_drain::apply_model;
using model_catalog::ModelEntry;
using nlohmann::json;

// Runs the switching functions against an engine whose provider is a named test double and
// compares toasts, history rows, engine, session and configuration files afterwards. A switch
// passes the readiness check first, then gets its provider from the registered factory, and only
// then reaches the engine and the saved defaults, so the refusal tests check that nothing past the
// first step changed. The reload tests let curl talk to a scripted loopback peer. The detection
// tests play the main loop: they take the background task's events from the state's channel and
// hand them to the event handler.
Result<std::unique_ptr<provider::Provider>> build_openai(const std::string& model) {
  auto p = std::make_unique<testing::NamedProvider>("openai", "");
  p->set_model(model);
  return std::unique_ptr<provider::Provider>(std::move(p));
}
// Built during static initialisation, before any test runs, so a switch to the factory id "openai"
// gets its provider from build_openai.
const provider::factory::ProviderRegistration kOpenAi{{"openai", &build_openai}};

// Id and display name are separate here because the messages show the name while the engine is
// given the id: "gpt-x" is set, "GPT X" is announced.
ModelEntry entry(std::string provider, std::string id, std::string name) {
  ModelEntry e = model_catalog::synthetic("", "", "");
  e.provider = std::move(provider);
  e.model_id = std::move(id);
  e.display_name = std::move(name);
  e.available = true;
  return e;
}

// Returns the exact bytes. A file that cannot be opened gives an empty string, the same as an
// empty file.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The process environment, sorted.
std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  // The order of environ carries no meaning and may change, so sorting lets two snapshots be
  // compared directly.
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps the order in which the toasts were pushed, so comparing the whole list checks their
// sequence and also that no further toast appeared.
std::vector<std::string> toast_texts(const AppState& s) {
  std::vector<std::string> out;
  for (const Toast& t : s.toasts) out.push_back(t.text);
  return out;
}

class SwitchTest : public ::testing::Test {
 protected:
  // Every test starts on "anthropic" with the model "claude", and engine and state agree on it.
  // The map passed to install ties a catalogue provider name to its factory id, which is how an
  // "OpenAI" entry leads to the "openai" factory and to "via openai" in the toast.
  void SetUp() override {
    // The provider files would name these factories.
    model_catalog::install({entry("OpenAI", "gpt-x", "GPT X"), entry("Groq", "llama", "Llama")},
                           {{"OpenAI", "openai"}, {"Groq", "groq"}});
    model_catalog::roots::invalidate();
    fs::create_directories(home.path() / ".vesk");
    fs::create_directories(work.path() / ".vesk");
    std::ofstream(home.path() / ".vesk" / "config.toml")
        << "# mine\n[defaults]\nprovider = \"anthropic\"\n";
    // The project file has to exist for a save to go there. Without it the save turns to the
    // global file in the home, which the failed-save test relies on.
    std::ofstream(work.path() / ".vesk" / "config.toml") << "# project\n";
    cfg.workdir = work.path();
    auto p = std::make_unique<testing::NamedProvider>("anthropic", "");
    p->set_model("claude");
    eng = std::make_unique<engine::Engine>(
        std::move(p), tool::Registry(std::vector<std::unique_ptr<tool::Tool>>{}),
        permissions::PermissionRules{}, "/", config::IdentityConfig{});
    state.provider = "anthropic";
    state.model = "claude";
  }
  // Env files are named after the provider in lower case.
  void write_env(const std::string& provider, const std::string& text) {
    // Writing again for the same provider replaces the earlier text. "OpenAI" and "openai" both
    // end up in openai.env.
    fs::create_directories(home.path() / ".vesk" / "providers");
    std::ofstream(home.path() / ".vesk" / "providers" / (model_catalog::lower(provider) + ".env"))
        << text;
  }

  testkit::TempHome home;
  testkit::TempDir work;
  // The key and address variables are unset for the whole test, so a key in the environment of
  // whoever runs it cannot turn an expected refusal into a switch.
  testkit::ScopedEnv no_key{"OPENAI_API_KEY", nullptr};
  testkit::ScopedEnv no_base{"OPENAI_BASE_URL", nullptr};
  testkit::ScopedEnv no_groq{"GROQ_API_KEY", nullptr};
  testkit::ScopedEnv no_together{"TOGETHER_API_KEY", nullptr};
  config::LoadedConfig cfg;
  std::unique_ptr<engine::Engine> eng;
  session::Session session{"s1", "/"};
  AppState state;
};

TEST_F(SwitchTest, RefusedSwitchKeepsProviderAndEveryFile) {
  // Both files are kept as read before the attempts, so the final comparison also catches a
  // rewrite that changes nothing but comments or layout.
  const std::string global = read(home.path() / ".vesk" / "config.toml");
  const std::string project = read(work.path() / ".vesk" / "config.toml");
  am::handle_apply_model(state, *eng, session, cfg, "gpt-x");
  EXPECT_EQ(toast_texts(state),
            std::vector<std::string>{"Cannot switch to OpenAI: No env file found for provider "
                                     "'OpenAI' in ~/.vesk/providers/"});
  state.toasts.clear();
  // The file now exists but sets no variable. That moves the refusal from "no env file" to "key
  // missing", two separate messages for the user.
  write_env("OpenAI", "# no key yet\n");
  am::handle_apply_model(state, *eng, session, cfg, "gpt-x");
  EXPECT_EQ(toast_texts(state),
            std::vector<std::string>{"Cannot switch to OpenAI: OpenAI API key missing after "
                                     "loading env file"});
  EXPECT_EQ(state.toasts[0].ticks_left, 60);
  EXPECT_EQ(eng->provider_name(), "anthropic");
  EXPECT_EQ(state.provider, "anthropic");
  // The session was created without a provider, so this value shows that the identity is copied
  // from the engine even after a refusal; only the saving is left out.
  EXPECT_EQ(session.provider, "anthropic");
  EXPECT_EQ(read(home.path() / ".vesk" / "config.toml"), global);
  EXPECT_EQ(read(work.path() / ".vesk" / "config.toml"), project);
}

TEST_F(SwitchTest, KeyInEnvFileSwitchesAndSavesTheDefault) {
  write_env("OpenAI", "OPENAI_API_KEY=sk-test\n");
  am::handle_apply_model(state, *eng, session, cfg, "gpt-x");
  EXPECT_EQ(toast_texts(state), std::vector<std::string>{"Switched to GPT X via openai"});
  EXPECT_EQ(state.toasts[0].ticks_left, 40);
  EXPECT_EQ(eng->provider_name(), "openai");
  EXPECT_EQ(state.model, "gpt-x");
  EXPECT_EQ(session.model, "gpt-x");
  // The save goes to the project file, and the provider table carries the factory id and the model
  // id, not the display names.
  const std::string saved = read(work.path() / ".vesk" / "config.toml");
  EXPECT_NE(saved.find("[provider]\ndefault = \"openai\"\nmodel = \"gpt-x\"\n"), std::string::npos)
      << saved;
  // Another model of the provider now in use is only set on it.
  state.toasts.clear();
  // The id has no catalogue entry, so it names no other provider to switch to, and the id itself
  // takes the place of a display name in the toast.
  am::handle_apply_model(state, *eng, session, cfg, "not-listed");
  EXPECT_EQ(toast_texts(state), std::vector<std::string>{"Model set to: not-listed"});
  EXPECT_EQ(eng->provider_model(), "not-listed");
}

TEST_F(SwitchTest, ProviderSwitchAndItsRefusal) {
  // The env file is found but holds only an unrelated variable, so the missing key is what refuses
  // the switch. The message names the provider as it was asked for, "groq".
  write_env("groq", "OTHER=1\n");
  am::handle_apply_provider(state, *eng, session, cfg, "groq");
  EXPECT_EQ(toast_texts(state),
            std::vector<std::string>{
                "Cannot switch to groq: groq API key missing after loading env file"});
  state.toasts.clear();
  // A provider with a local catalogue entry needs no key.
  auto local = entry("OpenAI", "local-m", "Local M");
  // The local flag alone makes the difference: there is still no OpenAI key and no env file for
  // it. The id "openai" finds the entry although its provider is spelled "OpenAI".
  local.local = true;
  model_catalog::install({local});
  am::handle_apply_provider(state, *eng, session, cfg, "openai");
  EXPECT_EQ(toast_texts(state), std::vector<std::string>{"Switched to provider: openai"});
  // Changing only the provider carries the current model name over to the new one.
  EXPECT_EQ(eng->provider_model(), "claude");
  EXPECT_EQ(state.provider, "openai");
}

TEST_F(SwitchTest, CacheWarningOnlyAfterCacheHitsAndBeforeTheSuccessToast) {
  // No usage has been recorded yet, so changing the model brings no cache warning.
  am::handle_apply_model(state, *eng, session, cfg, "other-claude");
  EXPECT_EQ(toast_texts(state), std::vector<std::string>{"Model set to: other-claude"});
  state.toasts.clear();
  engine::UsageRecord hits;
  hits.cache_read_tokens = 12;
  // The usage is handed out as a const reference. The cast lets the test record 12 tokens read
  // from the cache without running a turn.
  const_cast<engine::UsageSnapshot&>(eng->usage()).record(hits);
  am::handle_apply_model(state, *eng, session, cfg, "gpt-x");  // refused: no env file
  ASSERT_EQ(state.toasts.size(), 1u);
  EXPECT_TRUE(state.toasts[0].text.starts_with("Cannot switch to OpenAI"));
  state.toasts.clear();
  write_env("OpenAI", "OPENAI_API_KEY=sk-test\n");
  am::handle_apply_model(state, *eng, session, cfg, "gpt-x");
  // The warning is pushed once the provider has passed its check but before the success toast; the
  // refused attempt above therefore showed none.
  EXPECT_EQ(toast_texts(state),
            (std::vector<std::string>{"Model switch may invalidate prompt cache",
                                      "Switched to GPT X via openai"}));
  // The warning stays for 80 ticks, longer than a refusal with 60 and a completed switch with 40.
  EXPECT_EQ(state.toasts[0].ticks_left, 80);
}

TEST_F(SwitchTest, LocalReadinessWithoutTheInferenceServer) {
  namespace rd = am::local_route::readiness;
  auto e = entry("LM Studio", "qwen", "Qwen Local");
  e.local = true;
  bool served = true;
  // The probe is shared by the whole process and refers to the local variable above, so it has to
  // be cleared before this test returns.
  model_catalog::local::set_served_probe([&](std::string_view) { return served; });
  // Served already: yes at once, whatever the route.
  EXPECT_TRUE(rd::allow(state, e, "qwen", "lmstudio", false));
  // A model that is already served needs no reload, so even the inference server's route is
  // allowed without a request.
  EXPECT_TRUE(rd::allow(state, e, "qwen", "mlx-tarvo", true));
  served = false;
  // This refusal is written to the history as an error row, not shown as a toast.
  EXPECT_FALSE(rd::allow(state, e, "qwen", "lmstudio", false));
  ASSERT_FALSE(state.history.cells().empty());
  EXPECT_EQ(state.history.cells().back().get_if<ErrorRow>()->text,
            "Cannot switch to Qwen Local: LM Studio is not serving this model; import/load it in "
            "LM Studio first");
  // Another local runtime is left to the provider switch to find out.
  const std::size_t cells = state.history.cells().size();
  EXPECT_TRUE(rd::allow(state, e, "qwen", "ollama", false));
  EXPECT_EQ(state.history.cells().size(), cells);
  model_catalog::local::set_served_probe({});
  // Without a path the server is asked for the model id; once the entry has a path, the path is
  // sent instead.
  EXPECT_EQ(rd::mlx_reload_target(e, "qwen"), "qwen");
  e.path = "/w/qwen";
  EXPECT_EQ(rd::mlx_reload_target(e, "qwen"), "/w/qwen");
}

TEST_F(SwitchTest, AFailedSaveKeepsTheSwitchAndSaysSo) {
  // With the project file gone the save falls back to the global one, and with HOME unset that has
  // no location either, so saving must fail.
  fs::remove(work.path() / ".vesk" / "config.toml");
  testkit::ScopedEnv no_home("HOME", nullptr);
  am::handle_apply_model(state, *eng, session, cfg, "not-listed");
  // The switch is reported first and the failed save second. The engine and the state keep the new
  // model, so the choice holds for the running session only.
  EXPECT_EQ(toast_texts(state),
            (std::vector<std::string>{
                "Model set to: not-listed",
                "Model set but not persisted: cannot determine home directory for global config"}));
  EXPECT_EQ(state.toasts[1].ticks_left, 60);
  EXPECT_EQ(eng->provider_model(), "not-listed");
  EXPECT_EQ(state.model, "not-listed");
}

TEST_F(SwitchTest, DetectWhileDetectingOnlyRedraws) {
  state.detecting = true;
  // Cleared first, so the check below proves that the call itself asked for the redraw. With a
  // detection already running, no second task is started and no toast appears.
  state.dirty = false;
  am::handle_apply_model(state, *eng, session, cfg, "__detect__");
  EXPECT_TRUE(state.dirty);
  EXPECT_TRUE(state.toasts.empty());
  EXPECT_EQ(eng->provider_name(), "anthropic");
}

TEST(RoutingApply, LastUserTextReadsOnlyTheLastUserMessage) {
  session::Session s("r", "/");
  EXPECT_FALSE(loop::run::routing_apply::last_user_text(s));
  s.push_user("first");
  EXPECT_EQ(loop::run::routing_apply::last_user_text(s), "first");
  provider::ApiMessage img;
  img.role = "user";
  img.content.push_back(provider::ContentBlock::Image{});
  s.messages_mut().push_back(img);
  // A last user message holding only an image gives no text; the search does not go back to
  // "first".
  EXPECT_FALSE(loop::run::routing_apply::last_user_text(s));
}

TEST_F(SwitchTest, RoutingChoosesTheModelOnlyForTheRoutingProvider) {
  namespace routing = provider::auto_route::routing;
  testkit::write_file(home.path() / ".vesk" / "routing.toml",
                      "[[rules]]\nmatch_any=['refactor']\nprovider='p'\nmodel='big-model'\n");
  // The rule is written in lower case and the prompt in capitals, so a match shows that case is
  // ignored.
  session.push_user("Please REFACTOR this");
  // Another provider is left alone.
  loop::run::routing_apply::apply(*eng, session);
  EXPECT_EQ(eng->provider_model(), "claude");
  // The provider name "auto-route" is what turns routing on; the engine above, under another name,
  // kept "claude" with the same prompt and the same rule.
  auto p = std::make_unique<testing::NamedProvider>("auto-route", "");
  p->set_model("auto");
  engine::Engine routed(std::move(p), tool::Registry(std::vector<std::unique_ptr<tool::Tool>>{}),
                        permissions::PermissionRules{}, "/", config::IdentityConfig{});
  loop::run::routing_apply::apply(routed, session);
  EXPECT_EQ(routed.provider_model(), "big-model");
  // The decision is also recorded outside the engine, where other code can read which model was
  // chosen.
  ASSERT_TRUE(routing::last());
  EXPECT_EQ(routing::last()->model, "big-model");
  // A last prompt that holds only an image decides nothing.
  routed.set_model("auto");
  provider::ApiMessage img;
  img.role = "user";
  img.content.push_back(provider::ContentBlock::Image{});
  // The earlier prompt would still match the rule, so the model staying at "auto" shows that only
  // the last message counts.
  session.messages_mut().push_back(img);
  loop::run::routing_apply::apply(routed, session);
  EXPECT_EQ(routed.provider_model(), "auto");
}

// --- the local server's reload ---

TEST(Reload, CurlSendsExactlyTheRequestAndReadsTheAnswers) {
  namespace rd = am::local_route::readiness;
  // The reply given here is the default; each pushed reply is used up by one request before the
  // default applies.
  testkit::ScriptedPeer peer(testkit::Reply::whole(200, R"({"reloaded":true})"));
  struct Case {
    int status;
    std::string body;
    std::string want;  // empty: ok
  };
  // A 404 is read as the route being switched off, and another error status is reported with its
  // body. A 200 counts as success only with "reloaded" true; otherwise the server's "error" text
  // is used, or "reload refused" when there is none or the body is not JSON.
  const std::vector<Case> cases = {
      {200, R"({"reloaded":true})", ""},
      {500, "boom", "mlx-tarvo reload failed (HTTP 500): boom"},
      {404, "",
       "mlx-tarvo reload routes are off; enable Explicit model reload and restart its service"},
      {200, R"({"reloaded":false,"error":"busy"})", "busy"},
      {200, R"({"reloaded":false})", "reload refused"},
      {200, "not json", "reload refused"},
  };
  for (const Case& c : cases) {
    peer.push_reply(testkit::Reply::whole(c.status, c.body));
    // The base address ends in two slashes on purpose. The path recorded by the peer shows that
    // they are trimmed before the route is appended.
    auto r = rd::try_mlx_reload("/models/m1", peer.url("//"));
    EXPECT_EQ(r ? std::string() : r.error(), c.want) << c.body;
  }
  const auto reqs = peer.requests();
  // One request per case means that a failed reload is not retried, and that the first request
  // belongs to the first case.
  ASSERT_EQ(reqs.size(), cases.size());
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/v1/models/reload");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body, R"({"model":"/models/m1"})");
  // The -w format puts the status on a line of its own after the body, which is what
  // reload_outcome splits off. The limit of 600 seconds leaves a large model ten minutes to load.
  EXPECT_EQ(rd::curl_args("http://h:1/", "t"),
            (std::vector<std::string>{"curl", "-sS", "-m", "600", "-w", "\n%{http_code}", "-X",
                                      "POST", "http://h:1/api/v1/models/reload", "-H",
                                      "Content-Type: application/json", "-d", R"({"model":"t"})"}));
}

TEST(Reload, StatusIsTakenAfterTheLastLineFeed) {
  namespace rd = am::local_route::readiness;
  // When curl prints nothing there is no status to read, and the error shows 000 with an empty
  // body.
  EXPECT_EQ(rd::reload_outcome("").error(), "mlx-tarvo reload failed (HTTP 000): ");
  // Only the last line is the status: "a\nb" stays together as the body, and "5000" is reported as
  // it stands, not shortened to 500.
  EXPECT_EQ(rd::reload_outcome("a\nb\n5000").error(), "mlx-tarvo reload failed (HTTP 5000): a\nb");
  // A line feed inside the JSON must not be mistaken for the separator before the status.
  EXPECT_TRUE(rd::reload_outcome("{\"reloaded\":\ntrue}\n200"));
}

TEST_F(SwitchTest, LocalEntryRefusedByTheServerLeavesTheEngine) {
  testkit::ScriptedPeer peer(testkit::Reply::whole(200, R"({"reloaded":false,"error":"busy"})"));
  // Host and port send the reload request to the scripted peer, while the check that a server is
  // running looks at the fixed port bound below. Both are needed to get as far as the request.
  testkit::ScopedEnv host("VESK_MLX_HOST", "127.0.0.1");
  testkit::ScopedEnv port("VESK_MLX_PORT", std::to_string(peer.port()).c_str());
  // The inference server is chosen while something accepts on its fixed address. Nothing
  // accepts the probes' connections, so the queue is made long enough for all of them: a full
  // one drops the next probe, which then reads as the server being down.
  testkit::LocalServerPortsLock lock;
  // Close-on-exec keeps the curl child from inheriting the listening socket.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Connections an earlier test closed on this port may linger in TIME_WAIT.
  const int reuse = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8765);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    ::close(listener);
    GTEST_SKIP() << "127.0.0.1:8765 is in use by another program";
  }
  // Were the model reported as served, readiness would say yes at once and no reload would be
  // requested.
  model_catalog::local::set_served_probe([](std::string_view) { return false; });
  auto e = entry("mlx-tarvo", "m1", "Model One");
  e.local = true;
  e.path = work.path().string();
  // A model folder: its config beside the weights.
  testkit::write_file(work.path() / "config.json", "{}");
  testkit::write_file(work.path() / "model.safetensors", "");
  model_catalog::install({e});
  am::handle_apply_model(state, *eng, session, cfg, "m1");
  ASSERT_FALSE(state.history.cells().empty());
  auto* err = state.history.cells().back().get_if<ErrorRow>();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "Cannot switch to Model One: busy");
  EXPECT_EQ(eng->provider_name(), "anthropic");
  ASSERT_EQ(peer.requests().size(), 1u);
  // The request carries the folder's path, not the id "m1". Building the expected text with the
  // JSON library escapes the path by the same rules.
  EXPECT_EQ(peer.requests()[0].body, json({{"model", work.path().string()}}).dump());
  // Not on disk: no request at all.
  e.path = (work.path() / "gone").string();
  model_catalog::install({e});
  am::handle_apply_model(state, *eng, session, cfg, "m1");
  // The count is still 1 from the first attempt, so the missing folder was noticed before curl was
  // run.
  EXPECT_EQ(peer.requests().size(), 1u);
  model_catalog::local::set_served_probe({});
  ::close(listener);
}

// --- detection ---

TEST_F(SwitchTest, DetectionTestsOneAtATimeAndReports) {
  // The pushed replies answer the first two requests, 204 and then 401. A third request would get
  // the default 500 and break the count of two checked below.
  testkit::ScriptedPeer peer(testkit::Reply::whole(500, "{}"));
  peer.push_reply(testkit::Reply::whole(204, ""));
  peer.push_reply(testkit::Reply::whole(401, R"({"error":"bad key"})"));
  write_env("OpenAI", "OPENAI_API_KEY=sk-d\nOPENAI_BASE_URL=" + peer.url("/v1") + "\n");
  model_catalog::install(
      {entry("Auto-Route", "auto", "Auto"), entry("", "__detect__", "Detect all models"),
       entry("Ollama", "q", "Q"), entry("OpenAI", "gpt-ok", "GPT OK"),
       entry("OpenAI", "o3-mini", "o3 mini"), entry("Together", "llama", "Llama")},
      {{"OpenAI", "openai"}, {"Together", "together"}});
  const std::vector<std::string> env_before = environment();
  auto entries = loop::run::model_detection::detectable_entries();
  // Six entries are installed; Auto-Route, the detect entry and Ollama are left out, which leaves
  // two OpenAI models and one from Together.
  ASSERT_EQ(entries.size(), 3u);
  state.model_picker = ModelPickerState::create();
  am::start_detect(state);
  EXPECT_EQ(state.model_picker->hint, "Starting model detection...");
  std::vector<std::string> status, labels;
  // Three tests give three progress events, and a fourth event reports completion. The time limit
  // makes a stuck task fail the test instead of hanging it.
  for (int i = 0; i < 4; ++i) {
    auto ev = state.engine_rx.recv_for(std::chrono::seconds(20));
    ASSERT_TRUE(ev);
    // The label has to be read here, because the next statement moves the event into the handler.
    if (auto* p = std::get_if<EngineEvent::DetectionProgress>(&ev->value))
      labels.push_back(p->label + (p->ok ? " ok" : " failed"));
    handle_engine_event(std::move(*ev), state);
    status.push_back(widgets::pickers::model_picker::status_line(*state.model_picker).text());
  }
  // Together has no key, so its model counts as failed without being asked: three results, but
  // only two requests.
  EXPECT_EQ(labels, (std::vector<std::string>{"OpenAI / GPT OK ok", "OpenAI / o3 mini failed",
                                              "Together / Llama failed"}));
  EXPECT_EQ(status, (std::vector<std::string>{"Detecting models: 1/3 tested, 1 working",
                                              "Detecting models: 2/3 tested, 1 working",
                                              "Detecting models: 3/3 tested, 1 working",
                                              "Detection complete: 1/3 models working"}));
  EXPECT_FALSE(state.detecting);
  // Only the two keyed models with a key were asked, one after the other.
  const auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.path, "/v1/chat/completions");
    EXPECT_EQ(r.header("Authorization"), "Bearer sk-d");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  // Both sides are parsed first, so the order of keys in the body does not matter.
  EXPECT_EQ(json::parse(reqs[0].body),
            json::parse(
                R"({"model":"gpt-ok","messages":[{"role":"user","content":"."}],"max_tokens":1})"));
  // For o3-mini the one-token limit goes under "max_completion_tokens" instead of "max_tokens".
  EXPECT_EQ(
      json::parse(reqs[1].body),
      json::parse(
          R"({"model":"o3-mini","messages":[{"role":"user","content":"."}],"max_completion_tokens":1})"));
  // The results are also kept in the catalogue by model id, where they can be looked up after the
  // task has ended.
  EXPECT_EQ(model_catalog::detect::is_detected("gpt-ok"), model_catalog::detect::Detected::Works);
  EXPECT_EQ(model_catalog::detect::is_detected("o3-mini"), model_catalog::detect::Detected::Failed);
  // The env file was read, never loaded into the environment.
  EXPECT_EQ(environment(), env_before);
  EXPECT_EQ(std::getenv("OPENAI_API_KEY"), nullptr);
}

TEST_F(SwitchTest, DetectionOfAnEmptyCatalogueCompletesAtOnce) {
  // Ollama entries are not tested, so this catalogue leaves nothing to detect. The first event is
  // already the completion, with no progress before it, and the hint reads 0/0.
  model_catalog::install({entry("Ollama", "q", "Q")});
  state.model_picker = ModelPickerState::create();
  am::start_detect(state);
  auto ev = state.engine_rx.recv_for(std::chrono::seconds(20));
  ASSERT_TRUE(ev);
  handle_engine_event(std::move(*ev), state);
  EXPECT_EQ(state.model_picker->hint, "Detection complete: 0/0 models working");
}

}  // namespace
}  // namespace vesk::repl
