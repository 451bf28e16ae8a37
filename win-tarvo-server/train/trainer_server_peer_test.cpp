// The real server program serving checkpoints that fine-tuning wrote: a trained adapter fused into
// its float32 base, and a fully trained bfloat16 checkpoint. curl gets the greedy completion that
// the generator gives in-process (for the fused model: over the base with the adapter active).
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "tensor/random.h"
#include "win-tarvo-server/arch/testdata/server_peer.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/train/adapter_files.h"
#include "win-tarvo-server/train/fuse.h"
#include "win-tarvo-server/train/trainer.h"

namespace quon {
namespace {

namespace fs = std::filesystem;
using arch_peer::binary;
using arch_peer::chat_body;
using arch_peer::curl_completion;
using arch_peer::direct;
using arch_peer::missing_peer;
using arch_peer::ServerProcess;

// ASSERT_EQ returns only from this helper, so the callers wrap it in ASSERT_NO_FATAL_FAILURE to
// stop the test as well.
void write_model(const fs::path& dir, const std::string& variant) {
  const fs::path script = testkit::source_dir() / "win-tarvo-server/train/testdata/train_reference.py";
  const std::string cmd = "/usr/bin/python3 '" + script.string() + "' write " + variant + " '" +
                          dir.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TrainConfig config(const fs::path& model, const fs::path& data, const fs::path& out) {
  TrainConfig c{};
  c.model = model.string();
  c.dataset = data.string();
  c.out_dir = out.string();
  c.lora_rank = 4;
  c.steps = 4;
  c.max_seq_len = 64;
  c.learning_rate = 5e-2f;
  c.lora_alpha = 8.0f;
  return c;
}

TEST(TrainedServer, ServesTheFusedAndTheFullyTrainedCheckpoints) {
  // Writing to a pipe or socket whose other end has closed then returns an error instead of
  // killing the test process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string missing = missing_peer({"tokenizer-qwen3"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  ASSERT_TRUE(fs::exists(binary())) << binary() << " is missing: build win-tarvo-server";
  // The architectures must be registered before the first training run or in-process completion
  // looks one up.
  install_arch_registry_lookup();
  testkit::TempDir root("trained-server");
  const fs::path base = root.path() / "tiny-base";
  const fs::path bf16 = root.path() / "tiny-bf16";
  ASSERT_NO_FATAL_FAILURE(write_model(base, "qwen3_f32_plain"));
  ASSERT_NO_FATAL_FAILURE(write_model(bf16, "qwen3_bf16_plain"));
  const fs::path data = root.path() / "chat.jsonl";
  testkit::write_file(
      data,
      R"({"messages":[{"role":"user","content":"Name three colours."},{"role":"assistant","content":"Red, green and blue."}]})"
      "\n");

  // The seed fixes the random start of the adapter, so the trained result does not depend on what
  // drew random numbers before.
  mx::random::seed(5);
  const TrainConfig lora = config(base, data, root.path() / "adapter");
  const TrainResult r = run_qlora_train(lora);
  ASSERT_TRUE(r.ok) << r.message;
  const fs::path fused = root.path() / "tiny-fused";
  const FuseResult f = fuse_lora_checkpoint({base.string(), lora.out_dir, fused.string()});
  ASSERT_TRUE(f.ok) << f.message;

  const arch_peer::Json body = chat_body("tiny-fused");
  // The expected text comes from the unfused base with the adapter active. The adapter object must
  // outlive its activation, which ends before the plain completion is taken.
  LoRAState adapter = load_lora_adapter(lora.out_dir);
  lora_set_active(&adapter);
  const std::string adapted = direct(base, body);
  lora_set_active(nullptr);
  const std::string plain = direct(base, body);
  ASSERT_FALSE(adapted.empty());
  // If the adapter left the greedy text unchanged, the server check below could not tell a fused
  // checkpoint from the base.
  EXPECT_NE(adapted, plain);
  {
    // The scope ends the first server object before the second training run starts.
    const fs::path h = root.path() / "home-fused";
    fs::create_directories(h);
    ServerProcess server(fused, h, {});
    ASSERT_TRUE(server.wait_ready()) << server.log();
    // The base is float32, so fusing involves no re-quantising and the text is expected to match
    // exactly.
    EXPECT_EQ(curl_completion(server, body, h), adapted) << server.log();
  }

  TrainConfig full = config(bf16, data, root.path() / "tiny-full");
  full.full = true;
  full.steps = 3;
  full.learning_rate = 1e-2f;
  const TrainResult fr = run_qlora_train(full);
  ASSERT_TRUE(fr.ok) << fr.message;
  const arch_peer::Json full_body = chat_body("tiny-full");
  // The expected text is generated from the saved directory, not from the weights in memory: both
  // sides read the same bfloat16 files, and rounding at the save cannot make them differ.
  const std::string want = direct(full.out_dir, full_body);
  ASSERT_FALSE(want.empty());
  const fs::path h = root.path() / "home-full";
  fs::create_directories(h);
  ServerProcess server(full.out_dir, h, {});
  ASSERT_TRUE(server.wait_ready()) << server.log();
  // The home directory is separate from the one the fused server used, so neither run sees files
  // left by the other.
  EXPECT_EQ(curl_completion(server, full_body, h), want) << server.log();
}

}  // namespace
}  // namespace quon
