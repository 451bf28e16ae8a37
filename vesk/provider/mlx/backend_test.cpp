// Server backends: the LM Studio load arguments, the inference server's argument list, serving
// context and profile search, and the served-id mapping's folder-name fallback.
#include "vesk/provider/mlx/backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "testkit/temp_home.h"
#include "vesk/model_catalog/catalog.h"

namespace vesk::provider::mlx::backend {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Exercises the backends without a real model server: small shell scripts in temporary folders
// play the command-line tools, PATH is pointed at them, and files on disk play models and
// profiles. Env makes this possible by setting or removing a variable for one scope and then
// restoring its former state, absence included. The tests compare argument lists, error texts,
// context lengths and chosen profile paths.
class Env {
 public:
  Env(const char* name, std::optional<std::string> value) : name_(name) {
    // The pointer from getenv may go stale once the variable changes, so the value is copied
    // before set runs.
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~Env() { set(old_); }
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_, v->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // The name is not copied and must outlive the object, as the string literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

MlxSettings with_model(std::string model, std::uint16_t port = 8765) {
  MlxSettings s;
  s.model = std::move(model);
  s.port = port;
  return s;
}

TEST(LmStudio, LoadArgumentsCarryTheTtlOnlyWhenSet) {
  MlxSettings s = with_model("qwen");
  EXPECT_THAT(LmStudio::load_args(s), ElementsAre("load", "qwen", "-y", "--gpu", "max"));
  s.ttl = 600;
  EXPECT_THAT(LmStudio::load_args(s),
              ElementsAre("load", "qwen", "-y", "--gpu", "max", "--ttl", "600"));
}

TEST(LmStudio, MissingToolIsAnError) {
  testkit::TempDir empty;
  // With an empty folder as the whole PATH the lookup finds nothing, even on a machine where the
  // tool is installed.
  Env path("PATH", empty.path().string());
  auto r = LmStudio::run({"server", "stop"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "provider error: LM Studio CLI `lms` not found on PATH. Install LM Studio and run `npx "
            "lmstudio install-cli`, or set `mlx.backend: mlx_lm` to use a Python mlx_lm.server "
            "instead.");
}

TEST(LmStudio, ExitStatusAndArgumentsInTheError) {
  testkit::TempDir bin;
  // The script exits 0 for "version" and 2 for other arguments, so one fake covers both success
  // and failure.
  testkit::write_file(bin.path() / "lms", "#!/bin/sh\n[ \"$1\" = version ] && exit 0\nexit 2\n");
  fs::permissions(bin.path() / "lms", fs::perms::owner_all);
  Env path("PATH", bin.path().string() + ":/usr/bin:/bin");
  auto r = LmStudio::run({"server", "stop"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "provider error: `lms server stop` exited with exit status: 2");
  EXPECT_TRUE(LmStudio::run({"version"}));
}

TEST(MlxLm, MissingPackageIsExplained) {
  testkit::TempDir bin;
  // A python3 that fails at once looks like one without the package, since only the exit status is
  // read.
  testkit::write_file(bin.path() / "python3", "#!/bin/sh\nexit 1\n");
  fs::permissions(bin.path() / "python3", fs::perms::owner_all);
  Env path("PATH", bin.path().string());
  EXPECT_FALSE(mlx_lm_installed());
  auto r = MlxLm().start_server(with_model("m"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "provider error: MLX backend unavailable: `mlx-lm` is not installed for the active "
            "python3.\nInstall it once with:  python3 -m pip install mlx-lm  (requires Apple "
            "Silicon),\nor set `mlx.backend: lmstudio` (via `/server backend lmstudio`) to use LM "
            "Studio.");
}

TEST(OpenAiCompatBackend, NotRunningIsTheUsersToStart) {
  // The test relies on nothing listening on port 1 of the local machine.
  MlxSettings s = with_model("m", 1);
  auto r = OpenAiCompat().start_server(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "provider error: OpenAI-compatible server is not running at http://127.0.0.1:1. Start "
            "your local server (llama.cpp, vLLM, unsloth, etc.) on that port, or run detection "
            "again after install.");
}

TEST(BackendFor, AutoBehavesAsOpenAiCompatible) {
  EXPECT_EQ(&backend_for(BackendKind::Auto), &backend_for(BackendKind::OpenAiCompat));
  EXPECT_FALSE(backend_for(BackendKind::MlxTarvo).loads_lazily());
  EXPECT_TRUE(backend_for(BackendKind::MlxLm).loads_lazily());
}

TEST(MlxTarvoInstalled, FailingVersionStillCounts) {
  testkit::TempDir bin;
  testkit::write_file(bin.path() / "mlx-tarvo-server", "#!/bin/sh\nexit 7\n");
  fs::permissions(bin.path() / "mlx-tarvo-server", fs::perms::owner_all);
  Env path("PATH", bin.path().string());
  EXPECT_TRUE(mlx_tarvo::check::installed());
  // This second Env saves the value set by the first; destruction in reverse order then restores
  // PATH step by step.
  Env none("PATH", std::string("/nonexistent-dir"));
  EXPECT_FALSE(mlx_tarvo::check::installed());
}

TEST(ServingContext, TwiceTheLimitRaisedToTheModelsOwnLength) {
  // Removes a limit inherited from the outer environment, so the default 8192 applies and doubles
  // to 16384.
  Env limit("VESK_MLX_MAX_TOKENS", std::nullopt);
  EXPECT_EQ(mlx_tarvo::start::serving_context(with_model("plain-id")), 16384u);
  // Doubled this is 6000000000, above the 32-bit maximum, so the cap is what comes back.
  limit.set("3000000000");
  EXPECT_EQ(mlx_tarvo::start::serving_context(with_model("plain-id")), 4294967295u);
  limit.set(std::nullopt);

  testkit::TempDir dir;
  testkit::write_file(dir.path() / "config.json", R"({"max_position_embeddings": 131072})");
  EXPECT_EQ(mlx_tarvo::start::serving_context(with_model(dir.path().string())), 131072u);
  // An empty weight file is enough, because only config.json beside it is read.
  testkit::write_file(dir.path() / "model.gguf", "");
  EXPECT_EQ(mlx_tarvo::start::serving_context(with_model((dir.path() / "model.gguf").string())),
            131072u);
  EXPECT_EQ(mlx_tarvo::start::serving_context(with_model((dir.path() / "org-name").string())),
            16384u);  // not on disk: an id, not a path
  // 4096 is below 16384, so the model's own length leaves the result as it was.
  testkit::write_file(dir.path() / "config.json", R"({"max_position_embeddings": 4096})");
  EXPECT_EQ(mlx_tarvo::start::serving_context(with_model(dir.path().string())), 16384u);

  // The installed catalog is seen by the later tests too, so the present one is kept here and put
  // back after the check.
  auto saved = model_catalog::catalog();
  model_catalog::install({model_catalog::ModelEntry("", "long-ctx", "mlx", std::nullopt, 262144, 0,
                                                    true, false, false, false, false)});
  EXPECT_EQ(mlx_tarvo::start::serving_context(with_model("long-ctx")), 262144u);
  model_catalog::install(saved);
}

// Gives each test its own temporary tree. GoogleTest builds a new fixture object per test, so the
// folders named a and b in one test do not reach another.
class Profiles : public ::testing::Test {
 protected:
  fs::path model_dir(const std::string& name) {
    fs::path p = root_.path() / "models" / name;
    fs::create_directories(p);
    return p;
  }
  testkit::TempDir root_;
};

TEST_F(Profiles, InsideTheModelStreamTomlWins) {
  fs::path m = model_dir("a");
  // Empty files suffice, since a profile inside the model folder is accepted unread. Having both
  // shows which one is preferred.
  testkit::write_file(m / "server.toml", "");
  testkit::write_file(m / "stream.toml", "");
  EXPECT_EQ(server_profile::adjacent_profile(m), m / "stream.toml");
  EXPECT_THAT(mlx_tarvo::start::server_argv(with_model(m.string(), 9000)),
              ElementsAre("mlx-tarvo-server", "--config", (m / "stream.toml").string(), "--model",
                          m.string(), "--port", "9000"));
}

TEST_F(Profiles, ParentProfileOnlyWhenItNamesTheModel) {
  fs::path a = model_dir("a");
  fs::path b = model_dir("b");
  // stream.toml is tried first but names b, so for a the search has to go on to server.toml.
  testkit::write_file(a.parent_path() / "stream.toml", "model = \"" + b.string() + "\"\n");
  testkit::write_file(a.parent_path() / "server.toml",
                      "# profile\n[section]\nport = 1\nmodel = \"" + a.string() + "\" # ours\n");
  EXPECT_EQ(server_profile::adjacent_profile(a), a.parent_path() / "server.toml");
  EXPECT_EQ(server_profile::adjacent_profile(b), b.parent_path() / "stream.toml");
}

TEST_F(Profiles, ModelLineRules) {
  fs::path a = model_dir("a");
  fs::path p = root_.path() / "p.toml";
  // The first model line settles the answer, so the correct second line is not reached.
  testkit::write_file(p, "model = " + a.string() + "\nmodel = \"" + a.string() + "\"\n");
  EXPECT_FALSE(server_profile::profile_names_model(p, a));  // first model line unquoted
  // The line endings are CRLF and the path ends in "/.", so it differs from a as written and
  // matches only after both are made canonical.
  testkit::write_file(p, "model = \"\"\r\nmodel = \"" + a.string() + "/.\"\r\n");
  EXPECT_TRUE(server_profile::profile_names_model(p, a));  // empty value passed over; canonical
  EXPECT_FALSE(server_profile::profile_names_model(root_.path() / "absent.toml", a));
}

TEST_F(Profiles, ServerTreeTargetsAreWalked) {
  fs::path tree = root_.path() / "tree";
  fs::create_directories(tree / "tools" / "arch_accept" / "targets" / "deep" / "er");
  fs::path m = tree / "weights" / "m";
  fs::create_directories(m);
  // The profile lies two folders below targets, so only the recursive walk can find it; neither
  // the model folder nor its parent holds one.
  testkit::write_file(tree / "tools" / "arch_accept" / "targets" / "deep" / "er" / "server.toml",
                      "model = \"" + m.string() + "\"\n");
  EXPECT_EQ(server_profile::mlx_tarvo_root(m), tree);
  EXPECT_EQ(server_profile::discover_server_profile(m.string()),
            tree / "tools" / "arch_accept" / "targets" / "deep" / "er" / "server.toml");
  EXPECT_FALSE(server_profile::discover_server_profile("  "));
  EXPECT_THAT(mlx_tarvo::start::server_argv(with_model("plain-id")),
              ElementsAre("mlx-tarvo-server", "--model", "plain-id", "--port", "8765"));
}

}  // namespace
}  // namespace vesk::provider::mlx::backend
