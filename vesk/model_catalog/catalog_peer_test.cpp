// The real local inference server serving a generated checkpoint is the live "MLX" endpoint:
// its listing becomes a live entry, and the folder entry of the served checkpoint gives way.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testkit/ports.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "vesk/model_catalog/loader.h"
#include "vesk/model_files/roots/roots.h"
#include "vesk/util/rt/process.h"

namespace vesk::model_catalog {
namespace {

namespace fs = std::filesystem;

// The generator's Qwen 3 model widened to the tokenizer's whole vocabulary, so that the server
// accepts the tokenizer files the generator copies beside it.
bool write_checkpoint(const fs::path& dir) {
  const fs::path generator = testkit::source_dir() / "win-tarvo-server/arch/testdata";
  // The two directories travel as arguments, not inside the Python text, so their characters need
  // no escaping there.
  rt::Command cmd{.argv = {"/usr/bin/python3", "-c",
                           "import sys; sys.path.insert(0, sys.argv[1]); import "
                           "make_dense_checkpoint as g; g.Model('qwen3_bf16', seed=7, "
                           "shape={'vocab': 151936}).write(sys.argv[2])",
                           generator.string(), dir.string()}};
  auto r = rt::run(cmd);
  // A run that leaves no tokenizer.json also counts as a failure, and the caller then skips the
  // test.
  return r && r->status.success() && fs::exists(dir / "tokenizer.json");
}

TEST(LiveServer, ServedCheckpointGivesWayToTheLiveEntry) {
  const fs::path bin = fs::path(QETA_BINARY_DIR) / "win-tarvo-server";
  if (!fs::exists(bin)) GTEST_SKIP() << "win-tarvo-server is not built in this tree";
  testkit::TempHome home;
  const fs::path models = home.path() / "models";
  const fs::path served = models / "Qwen3-Tiny-4bit";
  if (!write_checkpoint(served)) GTEST_SKIP() << "the checkpoint generator needs tests/ref";
  // A second model under the same root that the server does not serve; it must still be listed
  // after the build.
  testkit::write_file(models / "other.gguf", "GGUF");
  testkit::write_file(home.path() / ".vesk" / "model-roots.toml",
                      "[[roots]]\npath = \"~/models\"\nlabel = \"M\"\n");
  // Roots cached earlier in this process would hide the file just written.
  roots::invalidate();

  const int port = testkit::free_port();
  rt::Command cmd{
      .argv = {bin.string(), "--model", served.string(), "--port", std::to_string(port)}};
  cmd.cwd = home.path();
  cmd.out = rt::Stdio::Null;
  cmd.err = rt::Stdio::Null;
  auto child = rt::Child::spawn(cmd);
  ASSERT_TRUE(child);
  // Set before the build so that it looks for the live endpoint on this test's port.
  testkit::ScopedEnv env_port("VESK_MLX_PORT", std::to_string(port).c_str());
  testkit::ScopedEnv env_path("PATH", "/usr/bin:/bin");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::vector<loader::ServedModel> listed;
  // Loading the model takes time, so the listing is asked for every 200 ms until it has an entry
  // or 120 seconds have passed.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       listed.empty() && std::chrono::steady_clock::now() < until;) {
    listed = loader::served_models(base);
    if (listed.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(listed.size(), 1u) << "the server never listed its model";
  // The listed id is matched by same_core, not byte for byte, and the expected entry below uses
  // the id as the server gave it.
  EXPECT_TRUE(loader::same_core(served.string(), listed[0].id)) << listed[0].id;

  testkit::LocalServerPortsLock lock;
  const loader::Sources b = loader::build();
  std::vector<std::string> ids;
  for (const ModelEntry& e : b.entries) ids.push_back(e.provider + " " + e.model_id);
  // The served folder has no entry of its own here, only the live one. The first string starts
  // with a space because that entry's provider is empty.
  EXPECT_EQ(
      ids, (std::vector<std::string>{" __detect__", "LM Studio " + (models / "other.gguf").string(),
                                     "MLX " + listed[0].id}));
  // The name is given without the folder's "-4bit" ending and must still match.
  EXPECT_TRUE(loader::is_served("Qwen3-Tiny"));
  child->kill_and_reap();
  // Drops the roots of the temporary home so that later tests in this process do not see them.
  roots::invalidate();
}

}  // namespace
}  // namespace vesk::model_catalog
