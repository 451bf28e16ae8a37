// The real server program on broken copies of every family's tiny checkpoint: experts removed
// or stored unpacked, a rotary base of -1, a norm epsilon of 0, more layers in the checkpoint
// than its configuration names. Each load ends in the state "error" with the tensor or the
// configuration field named; none becomes ready. The intact copies become ready.
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "win-tarvo-server/arch/testdata/server_peer.h"

namespace quon {
namespace {

namespace fs = std::filesystem;
using arch_peer::binary;
using arch_peer::Json;
using arch_peer::missing_peer;
using arch_peer::ServerProcess;
using arch_peer::write_dense_checkpoint;

struct Family {
  const char* name;
  const char* dense;          // a variant of the dense generator, or null: `generate` writes it
  int vocab;                  // its tokenizer's, so that the server can load it
  std::string generate;       // python command line; the checkpoint's path and vocab follow
  const char* expert_prefix;  // of layer 2, or null for a dense family
  int layers;                 // in the checkpoint
  bool torch = false;
};

fs::path testdata() { return testkit::source_dir() / "win-tarvo-server/arch/testdata"; }

// One of this folder's script generators, the checkpoint's path and `after` following.
std::string script_generator(const char* script, const char* variant) {
  return "/usr/bin/python3 '" + (testdata() / script).string() + "' " + variant + " ";
}

struct Breakage {
  const char* what;
  bool experts;           // applies to expert families only
  std::string operation;  // arguments of break_checkpoint.py after the directory; empty: none
  std::string error;      // the load's error text contains this; empty: the load is ready
};

std::vector<Breakage> breakages(const Family& f) {
  const std::string experts = f.expert_prefix ? f.expert_prefix : "";
  const std::string stack = "model.layers.2." + experts + "switch_mlp.";
  return {
      {"intact", false, "", ""},
      {"experts missing", true, "drop '^model\\.layers\\.2\\.[a-z_]+\\.switch_mlp\\.'",
       "checkpoint lacks tensor " + stack + "gate_proj.weight"},
      {"experts unquantised", true, "unquantise '^model\\.layers\\.2\\.[a-z_]+\\.switch_mlp\\.'",
       "expert stack " + stack + "gate_proj.weight "},
      {"rope_theta -1", false, "config rope_theta -1",
       "config.json: rope_theta (-1) must be a positive finite number"},
      {"eps 0", false, "config rms_norm_eps 0",
       "config.json: rms_norm_eps (0) must be a positive finite number"},
      {"more layers than named", false, "config num_hidden_layers " + std::to_string(f.layers - 1),
       ", beyond the num_hidden_layers (" + std::to_string(f.layers - 1) + ") of config.json"},
  };
}

TEST(BrokenCheckpoints, EveryFamilyRefusesWhatItCannotServe) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string missing =
      missing_peer({"tokenizer-qwen3", "tokenizer-llama3", "tokenizer-deepseek_v3"});
  if (!missing.empty()) GTEST_SKIP() << missing;
  ASSERT_TRUE(fs::exists(binary())) << binary() << " is missing: build win-tarvo-server";
  const bool torch = std::system("/usr/bin/python3 -c 'import torch' >/dev/null 2>&1") == 0;
  const Family families[] = {
      {"Llama", "llama_bf16", 128256, "", nullptr, 2},
      {"Qwen 3", "qwen3_bf16", 151936, "", nullptr, 3},
      {"Qwen 3 MoE", nullptr, 151936, script_generator("make_moe_checkpoint.py", "qwen3moe_q4"),
       "mlp.", 3},
      {"Mixtral", nullptr, 128256, script_generator("make_moe_checkpoint.py", "mixtral_q4"),
       "block_sparse_moe.", 3},
      {"DeepSeek-V2", nullptr, 129280, script_generator("make_deepseek2_checkpoint.py", "v2"),
       "mlp.", 3, true},
  };
  testkit::TempDir root("broken-checkpoints");
  for (const Family& f : families) {
    SCOPED_TRACE(f.name);
    if (f.torch && !torch) {
      ADD_FAILURE() << "python3 with torch not found (the DeepSeek-V2 generator needs it)";
      continue;
    }
    const fs::path good = root.path() / (std::string(f.name) + " intact");
    if (f.dense != nullptr) {
      ASSERT_NO_FATAL_FAILURE(write_dense_checkpoint(f.dense, f.vocab, good));
    } else {
      const std::string cmd = f.generate + "'" + good.string() + "' " + std::to_string(f.vocab);
      ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    // The cases of one family load side by side.
    struct Run {
      Breakage b;
      fs::path home;
      std::unique_ptr<ServerProcess> server;
    };
    std::vector<Run> runs;
    for (const Breakage& b : breakages(f)) {
      if (b.experts && f.expert_prefix == nullptr) continue;
      const std::string tag = std::string(f.name) + " " + b.what;
      fs::path model = good;
      if (!b.operation.empty()) {
        model = root.path() / tag;
        fs::copy(good, model, fs::copy_options::recursive);
        const std::string edit = "/usr/bin/python3 '" +
                                 (testdata() / "break_checkpoint.py").string() + "' '" +
                                 model.string() + "' " + b.operation;
        ASSERT_EQ(std::system(edit.c_str()), 0) << edit;
      }
      const fs::path home = root.path() / (tag + " home");
      fs::create_directories(home);
      runs.push_back(
          {b, home, std::make_unique<ServerProcess>(model, home, std::vector<std::string>{})});
    }
    for (Run& r : runs) {
      SCOPED_TRACE(r.b.what);
      const std::string status = r.server->settled_status();
      const std::string log = r.server->log();
      if (r.b.error.empty()) {
        EXPECT_EQ(status, "ready") << log;
        continue;
      }
      EXPECT_EQ(status, "error") << log;
      EXPECT_NE(log.find("[worker] initial load FAILED: "), std::string::npos) << log;
      EXPECT_NE(log.find(r.b.error), std::string::npos) << log;
      EXPECT_EQ(log.find("Warming up"), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace quon
