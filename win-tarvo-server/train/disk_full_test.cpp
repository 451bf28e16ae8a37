// Saving an adapter, fusing one and saving a full fine-tune into a file system that fills up:
// the error names the file and the system's reason, and nothing that could pass for a complete
// output is left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tensor/random.h"
#include "testkit/shell.h"
#include "testkit/small_fs.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/arch/qwen3dense.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/weight_loading.h"
#include "win-tarvo-server/train/adapter_files.h"
#include "win-tarvo-server/train/fuse.h"
#include "win-tarvo-server/train/trainer.h"
#include "win-tarvo-server/train/trainer_full.h"

namespace quon {
namespace {

namespace fs = std::filesystem;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

void expect_full_disk(const std::string& error, const fs::path& file) {
  EXPECT_NE(error.find(file.string() + ": "), std::string::npos) << error;
  EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
}

size_t pages_of(const fs::path& p) { return (fs::file_size(p) + 4095) / 4096; }

TEST(DiskFull, AdapterSaveFailsNamingTheFileAndLeavesNothing) {
  LoRAState s;
  s.rank = 4;
  s.alpha = 8.0f;
  s.targets = {"model.layers.0.mlp.up_proj"};
  s.lora_a.emplace(s.targets[0], mx::zeros({64000, 4}));  // 1 MB
  s.lora_b.emplace(s.targets[0], mx::zeros({4, 64}));
  testkit::TempDir dir;
  save_lora_adapter(s, dir.path().string(), "base");
  // Room for exactly the tensor file: then the configuration is the file that does not fit.
  const std::string exact = std::to_string(pages_of(dir.path() / "adapter_model.safetensors") * 4);
  const struct {
    std::string size;
    const char* file;
  } cases[] = {{"256k", "adapter_model.safetensors"}, {exact + "k", "adapter_config.json"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    testkit::SmallFs small(c.size);
    if (!small.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const fs::path out = small.path() / "adapter";
    expect_full_disk(error_of([&] { save_lora_adapter(s, out.string(), "base"); }), out / c.file);
    EXPECT_EQ(small.listing(), "");
  }
}

// A 2-layer Qwen 3 with the real tokenizer (11 MB of tokenizer.json) and weights of 40 MB; its
// adapter beside it.
struct Model {
  testkit::TempDir dir;
  std::string base;
  std::string adapter;
  Model() {
    base = (dir.path() / "base").string();
    int status = 0;
    const std::string out = testkit::run_shell(
        "/usr/bin/python3 " +
            testkit::shell_quote(
                (testkit::source_dir() / "win-tarvo-server/train/testdata/train_reference.py")
                    .string()) +
            " write qwen3_f32_plain " + testkit::shell_quote(base),
        &status);
    EXPECT_EQ(status, 0) << out;
    ArchRegistry::instance().reg("Qwen3ForCausalLM", qwen3dense::forward);
    LoRAState lora;
    mx::random::seed(1);
    lora.init(load_weights(base), load_config(base), 4, 8.0f, false);
    adapter = (dir.path() / "adapter").string();
    save_lora_adapter(lora, adapter, base);
  }
};

// At 1 MB the tokenizer does not fit; at 16 MB the sidecars do and the weights do not.
const struct {
  const char* size;
  const char* file;
} kModelCases[] = {{"1m", "tokenizer.json"}, {"16m", "model.safetensors"}};

TEST(DiskFull, FuseAndFullSaveFailNamingTheFileAndLeaveNothing) {
  Model m;
  ASSERT_TRUE(fs::exists(fs::path(m.base) / "tokenizer.json"));
  for (const auto& c : kModelCases) {
    SCOPED_TRACE(c.size);
    testkit::SmallFs small(c.size);
    if (!small.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
    const fs::path fused = small.path() / "fused";
    const FuseResult r = fuse_lora_checkpoint({m.base, m.adapter, fused.string()});
    EXPECT_FALSE(r.ok);
    expect_full_disk(r.message, fused / c.file);
    EXPECT_EQ(small.listing(), "");

    QloraTrainCtx ctx;
    TrainResult result;
    ctx.config = load_config(m.base);
    ctx.weights = load_weights(m.base);
    TrainConfig cfg{};
    cfg.model = m.base;
    cfg.out_dir = (small.path() / "full").string();
    cfg.full = true;
    qlora_train_bind_full(ctx, cfg, result);
    expect_full_disk(error_of([&] { qlora_train_save_full(ctx, cfg); }),
                     fs::path(cfg.out_dir) / c.file);
    EXPECT_EQ(small.listing(), "");
  }
}

}  // namespace
}  // namespace quon
