// The catalogue's filter and rebuild, the model-roots edits, keyed providers with their env
// files, and the on-disk test of local models.
#include "vesk/catalog_services/services.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "testkit/ports.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "vesk/model_catalog/catalog.h"
#include "vesk/model_catalog/providers.h"
#include "vesk/model_files/roots/edit.h"
#include "vesk/model_files/roots/roots.h"

namespace vesk::model_catalog {
namespace {

namespace fs = std::filesystem;

// Exercises the catalogue services against a temporary home folder, with real files, environment
// variables and a real listening socket. The fixture drops the cached model roots around each
// test, and helpers build entries and read files back. Tests that depend on the local server ports
// hold a lock for them, and the routing test skips its later part when the port is already taken.
// Within a test the steps build on each other, so an edit or reload placed elsewhere changes what
// the later expectations see.
ModelEntry entry(std::string provider, std::string id, std::string name) {
  return synthetic(std::move(name), std::move(id), std::move(provider));
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Services : public ::testing::Test {
 protected:
  // The home member is constructed before SetUp and destroyed after TearDown, so both calls run
  // while the temporary home exists. Without them a roots file cached under one home could be seen
  // by the next test.
  void SetUp() override { roots::invalidate(); }
  void TearDown() override { roots::invalidate(); }
  testkit::TempHome home;
};

TEST_F(Services, FilterMatchesNameProviderOrIdInLowerCase) {
  install({entry("OpenAI", "gpt-4o", "GPT-4o"), entry("Groq", "llama-3", "Llama Three")});
  auto ids = [](const std::vector<ModelEntry>& v) {
    // Each id is followed by ";", so one string comparison checks the number, the order and the
    // identity of the matches.
    std::string out;
    for (const auto& e : v) out += e.model_id + ";";
    return out;
  };
  EXPECT_EQ(ids(query::filter::filter("")), "gpt-4o;llama-3;");
  EXPECT_EQ(ids(query::filter::filter("openai")), "gpt-4o;");
  // Each query can match through one field only: "openai" through the provider, "THREE" through
  // the name "Llama Three", and "LLAMA-3" through the id, because the name has a space where the
  // id has a hyphen.
  EXPECT_EQ(ids(query::filter::filter("THREE")), "llama-3;");
  EXPECT_EQ(ids(query::filter::filter("LLAMA-3")), "llama-3;");
  EXPECT_EQ(ids(query::filter::filter("zzz")), "");
}

TEST_F(Services, RootEditsKeepTheRestOfTheFile) {
  const fs::path a = home.path() / "a", b = home.path() / "b";
  fs::create_directories(a / "m" / "inner");
  std::ofstream(a / "m" / "config.json") << "{}";
  std::ofstream(a / "m" / "model.safetensors") << "x";
  fs::create_directories(b);
  fs::create_directories(home.path() / ".vesk");
  // This setting has nothing to do with the roots; it is here to show that the edits below carry
  // it along.
  std::ofstream(roots::config_path()) << "lms_bin = \"~/bin/lms\"\n";
  ASSERT_EQ(roots::add_root(" ~/a "), "a");  // the label
  // The root was added as " ~/a " and is now given as an absolute path, so the duplicate check has
  // to compare the expanded, trimmed folders.
  EXPECT_EQ(roots::add_root(a.string()).error(), "already a scan root");
  EXPECT_EQ(roots::add_root("~/missing").error(),
            "not a folder: " + (home.path() / "missing").string());
  ASSERT_TRUE(roots::add_root(b.string()));
  // The return value is the new state: the added root starts enabled, so the first toggle gives
  // false and the second true.
  EXPECT_EQ(roots::toggle_enabled(0), false);
  roots::invalidate();  // edits start from the cached copy; the callers reload after each
  EXPECT_EQ(roots::toggle_enabled(0), true);
  roots::invalidate();
  EXPECT_EQ(roots::toggle_enabled(5).error(), "no such root");
  EXPECT_EQ(roots::set_path(5, b.string()).error(), "no such root");
  EXPECT_EQ(roots::set_path(0, "").error(), "not a folder: ");
  // Rewritten whole, the file still reads as two roots and keeps lms_bin.
  EXPECT_EQ(roots::file().roots.size(), 2u);
  EXPECT_EQ(roots::file().lms_bin, "~/bin/lms");
  EXPECT_EQ(roots::add_root(b.string()).error(), "already a scan root");
  // One model folder in the enabled roots, after "Detect all models"; the installed list is
  // replaced, not added to.
  testkit::LocalServerPortsLock lock;
  // A narrow PATH keeps programs installed in other folders from being found by name during the
  // reload.
  testkit::ScopedEnv path("PATH", "/usr/bin:/bin");
  install({entry("OpenAI", "gpt", "GPT")});
  EXPECT_EQ(reload::reload(), 2u);
  EXPECT_EQ(catalog()[1].model_id, (a / "m").string());
  EXPECT_TRUE(catalog()[1].local);
  ASSERT_TRUE(roots::remove(0));
  // The count is 2 as it was before the removal, so it proves little by itself; the id of the
  // first entry is checked too.
  EXPECT_EQ(reload::reload(), 2u);
  EXPECT_EQ(catalog()[0].model_id, "auto-route");
  EXPECT_EQ(roots::file().roots.size(), 1u);
  // Looks at the raw text as well, since the earlier check went through the parsed form.
  EXPECT_NE(read(roots::config_path()).find("lms_bin"), std::string::npos);
}

TEST_F(Services, KeysAndBaseUrlsComeFromTheFileMapBeforeTheEnvironment) {
  testkit::ScopedEnv key("OPENAI_API_KEY", "from-env");
  // A base URL set in the surrounding shell would otherwise replace the default expected below.
  testkit::ScopedEnv base("OPENAI_BASE_URL", nullptr);
  EXPECT_EQ(keyed::api_key("OpenAI"), "from-env");
  EXPECT_EQ(keyed::api_key("OpenAI", {{"OPENAI_API_KEY", "from-file"}}), "from-file");
  EXPECT_EQ(keyed::base_url("OpenAI").value(), "https://api.openai.com/v1");
  // The lower-case spelling finds the same provider, and the map's value replaces the default URL.
  EXPECT_EQ(keyed::base_url("openai", {{"OPENAI_BASE_URL", "http://x/v1"}}).value(), "http://x/v1");
  EXPECT_FALSE(keyed::base_url("Ollama"));
  // Holds only while GROQ_API_KEY is absent from the process environment, as does the getenv check
  // further down.
  EXPECT_FALSE(keyed::provider_has_key("Groq"));
  EXPECT_TRUE(is_keyed("Groq"));
  EXPECT_FALSE(is_keyed("Ollama"));
  EXPECT_EQ(provider_id("Someone"), "openrouter");
  fs::create_directories(home.path() / ".vesk" / "providers");
  std::ofstream(home.path() / ".vesk" / "providers" / "groq.env") << "GROQ_API_KEY=g\n";
  EXPECT_EQ(keyed::read_provider_env("Groq").value().at("GROQ_API_KEY"), "g");
  // The key was read from the file just above, yet the process environment still lacks it: reading
  // must not export.
  EXPECT_EQ(std::getenv("GROQ_API_KEY"), nullptr);
  // A name that belongs to no provider is an error, not an empty map.
  EXPECT_FALSE(keyed::read_provider_env("Nobody"));
}

// Listens on the inference server's fixed address, or reports why it cannot.
class Listener {
 public:
  Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Connections an earlier test closed on this port may linger in TIME_WAIT.
    const int reuse = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8765);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If socket() failed, fd_ is -1 and bind fails too, so ok_ covers all three calls.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(fd_, SOMAXCONN) == 0;
  }
  ~Listener() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting the descriptor makes a second close() harmless: the destructor runs after the
    // test's own call and must not close a number the system has since reused.
    fd_ = -1;
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

TEST_F(Services, RoutingFollowsTheRunningEngine) {
  testkit::LocalServerPortsLock lock;
  testkit::ScopedEnv model("VESK_MLX_MODEL", "m");
  testkit::ScopedEnv backend("VESK_MLX_BACKEND", "lmstudio");
  EXPECT_EQ(local::route_factory::factory("LM Studio"), "lmstudio");
  EXPECT_FALSE(local::route_chose_mlx_tarvo("LM Studio"));
  Listener up;
  if (!up.ok()) GTEST_SKIP() << "127.0.0.1:8765 is in use by another program";
  // Nothing calls accept(); the kernel completes connections from the listen backlog, which is
  // enough for the check.
  EXPECT_TRUE(local::mlx_tarvo_up());
  EXPECT_EQ(local::route_factory::factory("MLX"), "mlx");
  EXPECT_TRUE(local::route_chose_mlx_tarvo("MLX"));
  EXPECT_EQ(local::route_local("/m/q", "Local"),
            (std::pair<std::string, std::string>{"mlx", "/m/q"}));
  up.close();
  // With the listener closed the connect is refused, so the same group now falls back.
  EXPECT_EQ(local::route_factory::factory("MLX"), "lmstudio");
  EXPECT_FALSE(local::route_chose_mlx_tarvo("MLX"));
  // Shadows the earlier value of the same variable. The scopes unwind in reverse, so "lmstudio"
  // comes back first and then the original. No server is listening now, so "mlx" can only come
  // from the setting.
  testkit::ScopedEnv mlx_lm("VESK_MLX_BACKEND", "MLX-LM");
  EXPECT_EQ(local::route_factory::factory("MLX"), "mlx");
  EXPECT_FALSE(local::route_chose_mlx_tarvo("MLX"));
  EXPECT_TRUE(local::mlx_engine_active());
}

TEST_F(Services, ExistsOnDisk) {
  const fs::path mlx = home.path() / "mlx", ggufs = home.path() / "ggufs",
                 empty = home.path() / "e";
  testkit::write_file(mlx / "config.json", "{}");
  // An empty weights file is enough: the first case expects this folder to count as a model.
  testkit::write_file(mlx / "model.safetensors", "");
  testkit::write_file(ggufs / "m.gguf", "GGUF");
  testkit::write_file(home.path() / "x.gguf", "GGUF");
  fs::create_directories(empty);
  struct Case {
    std::string id;
    std::optional<std::string> path;
    bool want;
  };
  // Absolute ids come first: a model folder and a .gguf file count, an empty folder and the
  // unwritten y.gguf do not. For a plain name the path decides, and a folder that merely contains
  // a .gguf file counts.
  const Case cases[] = {
      {mlx.string(), std::nullopt, true},
      {empty.string(), std::nullopt, false},
      {(home.path() / "x.gguf").string(), std::nullopt, true},
      {(home.path() / "y.gguf").string(), std::nullopt, false},
      {(home.path() / "x.gguf").string(), mlx.string(), true},
      {"name", mlx.string(), true},
      {"name", ggufs.string(), true},
      {"name", empty.string(), false},
      {"name", (home.path() / "nowhere").string(), false},
      {"name", std::nullopt, false},
      // Not beginning with "/": only the path counts.
      {"C:/x.gguf", std::nullopt, false},
      {"C:/x.gguf", ggufs.string(), true},
  };
  // Every case fails on the same source line, so the id and path are printed to tell them apart,
  // with "-" for no path.
  for (const auto& c : cases)
    EXPECT_EQ(local::exists_on_disk(c.id, c.path), c.want) << c.id << " " << c.path.value_or("-");
}

}  // namespace
}  // namespace vesk::model_catalog
