// Detection over a fixture catalogue against real endpoints: the real inference server as a
// keyed provider's chat endpoint and as a local server, scripted peers for the other answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "testkit/ports.h"
#include "testkit/scoped_env.h"
#include "testkit/scripted_peer.h"
#include "testkit/shell.h"
#include "testkit/temp_home.h"
#include "vesk/catalog_services/detect.h"
#include "vesk/model_catalog/catalog.h"
#include "vesk/model_catalog/loader.h"
#include "vesk/model_files/roots/roots.h"
#include "vesk/util/rt/process.h"

// Runs `detect_all` over a small catalogue against loopback endpoints and checks the verdicts, the
// exact requests sent and that the process environment comes out unchanged. The `Detection`
// fixture builds the shared catalogue on first use, gives each test its own home and drops the
// cached verdict map around it. One test uses scripted peers, one per kind of answer, and then
// saves the verdicts and reads them back with Python. The other starts the real server binary and
// reaches the same model both as a keyed provider and as a local one.
extern char** environ;

namespace vesk::model_catalog::detect {
namespace {

namespace fs = std::filesystem;

// Sorted, so two snapshots compare equal whatever order the entries of `environ` are in.
std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  std::sort(out.begin(), out.end());
  return out;
}

// True only when Python ran, exited with success and left `tokenizer.json` behind. The caller
// turns false into a skipped test, so a machine without the generator's needs does not fail.
bool write_checkpoint(const fs::path& dir) {
  const fs::path generator = testkit::source_dir() / "win-tarvo-server/arch/testdata";
  rt::Command cmd{.argv = {"/usr/bin/python3", "-c",
                           "import sys; sys.path.insert(0, sys.argv[1]); import "
                           "make_dense_checkpoint as g; g.Model('qwen3_bf16', seed=7, "
                           "shape={'vocab': 151936}).write(sys.argv[2])",
                           generator.string(), dir.string()}};
  auto r = rt::run(cmd);
  return r && r->status.success() && fs::exists(dir / "tokenizer.json");
}

// The empty `models` list is enough here: the file is wanted for the provider's name and its key
// variable, while the tests make their own entries with `e`.
std::string provider_toml(const std::string& name, const std::string& key_var) {
  return "provider_name = \"" + name + "\"\nfactory_id = \"" + name + "\"\nkey_vars = [\"" +
         key_var + "\"]\nmodels = []\n";
}

// A provider missing from this list would have no known key variables and would be treated as
// local. "P.201" covers dot dropping: its file is `p201.env` and its endpoint variable
// `P201_BASE_URL`.
const std::vector<std::pair<std::string, std::string>> kKeyed = {
    {"Real Server", "REAL_KEY"}, {"P.201", "P201_KEY"},  {"P401", "P401_KEY"},
    {"P404", "P404_KEY"},        {"P500", "P500_KEY"},   {"Silent", "SILENT_KEY"},
    {"Early", "EARLY_KEY"},      {"Later", "LATER_KEY"}, {"NoFile", "NOFILE_KEY"}};

// The key-variable map is filled by the process's first catalogue build: every test here shares
// the one built from these provider files.
void build_catalogue_once() {
  // A static local is initialised once per process, so later calls do nothing. The provider files
  // must be on disk before `ensure_loaded`; the temporary home holding them is gone when the
  // lambda returns, and only what was loaded lives on.
  static const bool built = [] {
    testkit::TempHome home;
    testkit::RefusedPort refused;
    testkit::ScopedEnv port("VESK_MLX_PORT", refused.str().c_str());
    testkit::ScopedEnv path("PATH", "/usr/bin:/bin");
    for (const auto& [name, var] : kKeyed)
      testkit::write_file(home.path() / ".vesk" / "models" / (name + ".toml"),
                          provider_toml(name, var));
    testkit::LocalServerPortsLock lock;
    roots::invalidate();
    ensure_loaded();
    roots::invalidate();
    return true;
  }();
  (void)built;
}

class Detection : public ::testing::Test {
 protected:
  // The cleared variables could lead detection to the developer's own model folders or endpoint. A
  // `BASE_URL` left over from the shell would even be taken before every `<PROVIDER>_BASE_URL` in
  // the test files.
  void SetUp() override {
    build_catalogue_once();
    for (const char* v : {"HF_HUB_CACHE", "HF_HOME", "OLLAMA_MODELS", "XDG_DATA_HOME", "BASE_URL"})
      env.emplace_back(std::make_unique<testkit::ScopedEnv>(v, nullptr));
    env.emplace_back(std::make_unique<testkit::ScopedEnv>("PATH", "/usr/bin:/bin"));
    env.emplace_back(std::make_unique<testkit::ScopedEnv>("VESK_MLX_PORT", refused.str()));
    // Set in the environment, but the provider has no env file: no request may go out.
    env.emplace_back(std::make_unique<testkit::ScopedEnv>("NOFILE_KEY", "nofile-key"));
    cache::store::reset();
  }
  void TearDown() override { cache::store::reset(); }
  fs::path providers() const { return home.path() / ".vesk" / "providers"; }

  // Members are destroyed in reverse order, so the scoped variables go first, while the port and
  // the home they were set beside still exist.
  testkit::TempHome home;
  testkit::RefusedPort refused;
  std::vector<std::unique_ptr<testkit::ScopedEnv>> env;
};

ModelEntry e(std::string provider, std::string id) {
  return synthetic(id, id, std::move(provider));
}

// Gives one "Authorization body" string per request. Remote tests run together and arrive in no
// fixed order, hence the sort; expected lists must be sorted too, as "Bearer k201" comes before
// "Bearer kearly".
std::vector<std::string> requests_of(const testkit::ScriptedPeer& p) {
  std::vector<std::string> out;
  for (const auto& r : p.requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/v1/chat/completions");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    out.push_back(r.header("Authorization") + " " + r.body);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The body is compared as text, so key order and the lack of spaces matter: a change in how the
// request is serialised fails the tests even if the JSON means the same.
std::string chat(const std::string& key, const std::string& model) {
  return "Bearer " + key +
         R"( {"max_tokens":1,"messages":[{"content":".","role":"user"}],"model":")" + model + "\"}";
}

TEST_F(Detection, ScriptedAnswersEachWithItsOwnKey) {
  // 201 rather than 200 shows that the whole 2xx range counts as an answer.
  testkit::ScriptedPeer p201(testkit::Reply::whole(201, "{}"));
  testkit::ScriptedPeer p401(testkit::Reply::whole(401, "{}"));
  testkit::ScriptedPeer p404(testkit::Reply::whole(404, "{}"));
  testkit::ScriptedPeer p500(testkit::Reply::whole(500, "{}"));
  // The status is a good 200 and the reply is stalled from offset 0, so only the time limit can
  // make this verdict false.
  testkit::Reply silence = testkit::Reply::whole(200, "{}");
  silence.stall_at = 0;
  testkit::ScriptedPeer silent(silence);
  const fs::path dir = providers();
  auto url = [](const testkit::ScriptedPeer& p) { return p.url("/v1"); };
  testkit::write_file(dir / "p201.env", "P201_BASE_URL=" + url(p201) + "\nP201_KEY=k201\n");
  testkit::write_file(dir / "p401.env", "P401_BASE_URL=" + url(p401) + "\nP401_KEY=k401\n");
  testkit::write_file(dir / "p404.env", "P404_BASE_URL=" + url(p404) + "\nP404_KEY=k404\n");
  testkit::write_file(dir / "p500.env", "P500_BASE_URL=" + url(p500) + "\nP500_KEY=k500\n");
  testkit::write_file(dir / "silent.env",
                      "SILENT_BASE_URL=" + url(silent) + "\nSILENT_KEY=ksilent\n");
  // Early's endpoint is a BASE_URL; Later names none of its own and must not borrow it.
  testkit::write_file(dir / "early.env", "BASE_URL=" + url(p201) + "\nEARLY_KEY=kearly\n");
  testkit::write_file(dir / "later.env", "LATER_KEY=klater\n");

  // Twelve entries give nine results: the first three are skipped without leaving a gap, and the
  // other nine keep their order. "Ghost-Model-7B" yields `nullopt`, not false, because no local
  // server lists it.
  const std::vector<ModelEntry> entries = {
      e("Ollama", "llama3"), e("", "__detect__"),    e("Auto-Route", "auto"),
      e("P.201", "m201"),    e("Silent", "msilent"), e("P401", "m401"),
      e("P404", "m404"),     e("P500", "m500"),      e("Early", "mearly"),
      e("Later", "mlater"),  e("NoFile", "mnofile"), e("Local", "Ghost-Model-7B")};
  // Taken before detection so that a key or URL leaking from a provider file into the environment
  // shows up as a difference.
  const auto before = environment();
  std::vector<std::optional<Verdict>> got;
  const auto start = std::chrono::steady_clock::now();
  {
    testkit::LocalServerPortsLock lock;
    got = detect_all(entries);
  }
  // The lower bound of 7.5 seconds sits just under the 8-second limit and proves the wait took
  // place; the upper bound is wide to allow for slow machines.
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(environment(), before);
  const std::vector<std::optional<Verdict>> want = {
      Verdict{"m201", true},    Verdict{"msilent", false}, Verdict{"m401", false},
      Verdict{"m404", false},   Verdict{"m500", false},    Verdict{"mearly", true},
      Verdict{"mlater", false}, Verdict{"mnofile", false}, std::nullopt};
  EXPECT_EQ(got, want);
  // The silent endpoint costs its 8 seconds once, not on top of the others.
  EXPECT_GE(took, std::chrono::milliseconds(7'500));
  EXPECT_LT(took, std::chrono::seconds(60));
  // Two providers share this peer, P.201 and Early. Had Later borrowed Early's `BASE_URL`, a third
  // request with `klater` would appear here.
  EXPECT_EQ(requests_of(p201),
            (std::vector<std::string>{chat("k201", "m201"), chat("kearly", "mearly")}));
  EXPECT_EQ(requests_of(p401), std::vector<std::string>{chat("k401", "m401")});
  EXPECT_EQ(requests_of(p404), std::vector<std::string>{chat("k404", "m404")});
  EXPECT_EQ(requests_of(p500), std::vector<std::string>{chat("k500", "m500")});
  EXPECT_EQ(silent.requests().size(), 1u);
  silent.release_stalls();

  // The /detect command's store: every pair into the cached map, then the map whole.
  VerdictMap map = cache::store::get_or_load();
  // Entries without a verdict are left out, so the nine results store eight pairs and the ghost
  // model never reaches the file.
  for (const auto& v : got)
    if (v) map.insert_or_assign(v->first, v->second);
  cache::store::save_map(map);
  // A second YAML reader checks the file. Real booleans print as `True` and `False`; a verdict
  // written as a quoted string would print in lower case and fail the comparison.
  const std::string py = testkit::run_shell(
      "/usr/bin/python3 -c 'import sys, yaml; d = yaml.safe_load(open(sys.argv[1])); "
      "print(\",\".join(f\"{k}={v}\" for k, v in sorted(d.items())))' " +
      testkit::shell_quote(cache::io::detect_file().string()));
  EXPECT_EQ(py,
            "m201=True,m401=False,m404=False,m500=False,mearly=True,mlater=False,"
            "mnofile=False,msilent=False\n");
}

TEST_F(Detection, RealServerAsKeyedEndpointAndAsLocalServer) {
  const fs::path bin = fs::path(QETA_BINARY_DIR) / "win-tarvo-server";
  if (!fs::exists(bin)) GTEST_SKIP() << "win-tarvo-server is not built in this tree";
  const fs::path served = home.path() / "ckpt" / "Qwen3-Tiny-4bit";
  if (!write_checkpoint(served)) GTEST_SKIP() << "the checkpoint generator needs tests/ref";
  const int port = testkit::free_port();
  rt::Command cmd{
      .argv = {bin.string(), "--model", served.string(), "--port", std::to_string(port)}};
  cmd.cwd = home.path();
  cmd.out = rt::Stdio::Null;
  cmd.err = rt::Stdio::Null;
  auto child = rt::Child::spawn(cmd);
  ASSERT_TRUE(child);
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::vector<loader::ServedModel> listed;
  // Polls every 200 ms for up to 120 seconds, since the server needs time to load the checkpoint
  // before it lists anything. The loop ends at the first non-empty listing.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       listed.empty() && std::chrono::steady_clock::now() < until;) {
    listed = loader::served_models(base);
    if (listed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(listed.size(), 1u) << "the server never listed its model";
  // The id comes from the server's own listing, so the test does not depend on how the server
  // names a model from its directory.
  const std::string id = listed[0].id;
  // The file name keeps the provider's space, as only dots are dropped there, while the variable
  // turns it into an underscore: "Real Server" gives `real server.env` and `REAL_SERVER_BASE_URL`.
  testkit::write_file(providers() / "real server.env",
                      "REAL_SERVER_BASE_URL=" + base + "/v1\nREAL_KEY=real-key\n");
  // Overrides the fixture's refused port for the rest of this test, so that local look-ups find
  // the running server.
  testkit::ScopedEnv local_port("VESK_MLX_PORT", std::to_string(port).c_str());
  std::vector<std::optional<Verdict>> got;
  {
    testkit::LocalServerPortsLock lock;
    // The ghost model still gets no verdict although a local server is up: being listed is what
    // counts, not that something answers on the port.
    got = detect_all({e("Real Server", id), e("Local", "Ghost-Model-7B"), e("Local", id)});
  }
  EXPECT_EQ(got, (std::vector<std::optional<Verdict>>{Verdict{id, true}, std::nullopt,
                                                      Verdict{id, true}}));
  child->kill_and_reap();
}

}  // namespace
}  // namespace vesk::model_catalog::detect
