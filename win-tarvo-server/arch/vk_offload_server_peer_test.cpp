// The real server program with the Vulkan offload on the machine's Vulkan device (the software
// device on the test machines): a 4-bit Llama wide enough to offload its prefill products and
// the Qwen 3 MoE fixture, answered to curl with the greedy tokens and, within float rounding,
// the log-probabilities of the same server without the offload; a driver that is not there
// leaves the server on the CPU; a reload imports the new model's weights anew; streamed layer
// groups are served too.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tensor/offload.h"
#include "testkit/scoped_env.h"
#include "win-tarvo-server/arch/testdata/server_peer.h"
#include "win-tarvo-server/backend/vk_engine.h"
#include "win-tarvo-server/backend/vk_offload.h"
#include "win-tarvo-server/generate/arch_registry.h"

namespace quon {
namespace {

using arch_peer::binary;
using arch_peer::greedy_text;
using arch_peer::Json;
using arch_peer::missing_peer;
using arch_peer::run;
using arch_peer::ServerProcess;
using arch_peer::write_checkpoint;
namespace fs = std::filesystem;

// A prompt of well over 128 tokens, so that prefill products reach the offload's minimum rows.
Json long_body(const std::string& model) {
  std::string text = "Name three colours.";
  for (int i = 0; i < 40; ++i) text += " red green blue " + std::to_string(i);
  return {{"model", model},  {"messages", {{{"role", "user"}, {"content", text}}}},
          {"max_tokens", 4}, {"temperature", 0},
          {"top_k", 1},      {"logprobs", true}};
}

struct Reply {
  std::string content;
  std::vector<std::string> tokens;
  std::vector<double> logprobs;
  int prompt_tokens = 0;
};

Reply curl_reply(const ServerProcess& server, const Json& body, const fs::path& dir) {
  const fs::path req = dir / "curl.json";
  std::FILE* f = std::fopen(req.c_str(), "w");
  std::fputs(body.dump().c_str(), f);
  std::fclose(f);
  const std::string out = run("curl -sS --max-time 300 -H 'Content-Type: application/json' -d @'" +
                              req.string() + "' " + server.base() + "/v1/chat/completions");
  Reply r;
  const Json j = Json::parse(out);
  r.content = j["choices"][0]["message"]["content"].get<std::string>();
  for (const Json& t : j["choices"][0]["logprobs"]["content"]) {
    r.tokens.push_back(t["token"].get<std::string>());
    r.logprobs.push_back(t["logprob"].get<double>());
  }
  r.prompt_tokens = j["usage"]["prompt_tokens"].get<int>();
  return r;
}

int count_lines(const std::string& text, const std::string& prefix) {
  int n = 0;
  for (size_t at = 0; (at = text.find(prefix, at)) != std::string::npos; at += prefix.size()) {
    if (at == 0 || text[at - 1] == '\n') ++n;
  }
  return n;
}

void expect_same_answer(const Reply& got, const Reply& want, const std::string& log) {
  EXPECT_EQ(got.content, want.content) << log;
  EXPECT_EQ(got.tokens, want.tokens) << log;
  ASSERT_EQ(got.logprobs.size(), want.logprobs.size());
  for (size_t i = 0; i < got.logprobs.size(); ++i) {
    EXPECT_NEAR(got.logprobs[i], want.logprobs[i], 0.05) << "token " << i;
  }
}

class VkOffloadServer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string missing = missing_peer({"tokenizer-qwen3", "tokenizer-llama3"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    {
      // Any device this machine has, the software one included (the servers are told apart).
      testkit::ScopedEnv software("QETA_VULKAN_SOFTWARE", "1");
      if (!vk::engine_init()) GTEST_SKIP() << "no Vulkan device on this machine";
    }
    ASSERT_TRUE(fs::exists(binary())) << binary() << " is missing: build win-tarvo-server";
    install_arch_registry_lookup();
  }

  // The 4-bit Llama (bf16 scales and biases) at a width whose projections the offload takes;
  // its head reads the embedding, which halves the generator's work at this vocabulary.
  fs::path llama() {
    const fs::path dir = root_.path() / "llama-q4-512";
    if (fs::exists(dir / "config.json")) return dir;
    const std::string cmd =
        "/usr/bin/python3 -c \"import sys; sys.path.insert(0, sys.argv[1]); "
        "import make_dense_checkpoint as g; "
        "g.VARIANTS['llama_q4_tied'] = ('llama', 'bf16', True, (4, 64), {'mixed8': True}); "
        "g.Model('llama_q4_tied', seed=7, shape={'vocab': 128256, "
        "'hidden': 512, 'heads': 8, 'kv': 2, 'head_dim': 64, 'inter': 1024}).write(sys.argv[2])\""
        " '" +
        (testkit::source_dir() / "win-tarvo-server/arch/testdata").string() + "' '" + dir.string() +
        "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return dir;
  }

  fs::path moe() {
    const fs::path dir = root_.path() / "tiny-qwen3moe";
    if (!fs::exists(dir / "config.json")) {
      write_checkpoint("make_moe_checkpoint.py", "qwen3moe_q4", 151936, dir);
    }
    return dir;
  }

  testkit::TempDir root_{"vk-offload-server"};
};

// A server with the offload and one whose loader finds no driver, each beside the CPU server.
// Returns the CPU server's reply.
Reply check_servers(const fs::path& model, const fs::path& root, const char* trace) {
  const Json body = long_body(model.filename().string());
  auto home = [&](const std::string& name) {
    const fs::path h = root / (model.filename().string() + "-" + name);
    fs::create_directories(h);
    return h;
  };
  const fs::path hc = home("cpu"), hv = home("vk"), hn = home("no-driver"), hs = home("software");
  ServerProcess cpu(model, hc, {});
  ServerProcess gpu(model, hv, {"QETA_VULKAN=1", "QETA_VULKAN_SOFTWARE=1", "QETA_VULKAN_TRACE=1"});
  // Without being asked for, a software device on the CPU is not taken.
  ServerProcess soft(model, hs, {"QETA_VULKAN=1", "QETA_VULKAN_TRACE=1"});
  ServerProcess none(model, hn,
                     {"QETA_VULKAN=1", "QETA_VULKAN_TRACE=1",
                      "VK_ICD_FILENAMES=" + (root / "no-such-driver.json").string()});
  EXPECT_TRUE(cpu.wait_ready()) << cpu.log();
  EXPECT_TRUE(gpu.wait_ready()) << gpu.log();
  EXPECT_TRUE(none.wait_ready()) << none.log();
  EXPECT_TRUE(soft.wait_ready()) << soft.log();
  if (::testing::Test::HasFailure()) return {};
  if (vk::engine()->device_type == VK_PHYSICAL_DEVICE_TYPE_CPU) {
    EXPECT_NE(soft.log().find("[mlx-tarvo] vulkan: no hardware Vulkan device found (" +
                              vk::engine()->device_name +
                              " is a software device on the CPU; "
                              "QETA_VULKAN_DEVICE=<name> or QETA_VULKAN_SOFTWARE=1 takes it) "
                              "\xe2\x80\x94 staying on CPU\n"),
              std::string::npos)
        << soft.log();
    EXPECT_NE(soft.log().find("not used, running on CPU"), std::string::npos) << soft.log();
  }
  EXPECT_NE(gpu.log().find(" \xe2\x80\x94 prefill products offloaded to " +
                           vk::engine()->device_name + " (Vulkan)"),
            std::string::npos)
      << gpu.log();
  const Reply want = curl_reply(cpu, body, hc);
  EXPECT_GE(want.prompt_tokens, 128);
  EXPECT_EQ(cpu.log().find("[vk"), std::string::npos) << cpu.log();

  const Reply got = curl_reply(gpu, body, hv);
  const std::string log = gpu.log();
  expect_same_answer(got, want, log);
  EXPECT_NE(log.find("[mlx-tarvo] vulkan: prefill 4-bit qmm + MoE gather offload on " +
                     vk::engine()->device_name + " (zero-copy weights: yes)\n"),
            std::string::npos)
      << log;
  EXPECT_GE(count_lines(log, trace), 1) << log;

  const Reply plain = curl_reply(none, body, hn);
  const std::string none_log = none.log();
  EXPECT_NE(
      none_log.find("[mlx-tarvo] vulkan: no usable Vulkan device \xe2\x80\x94 staying on CPU\n"),
      std::string::npos)
      << none_log;
  EXPECT_EQ(none_log.find("[vk"), std::string::npos) << none_log;
  EXPECT_EQ(plain.content, want.content);
  EXPECT_EQ(plain.logprobs, want.logprobs);  // the CPU alone, bit for bit
  return want;
}

TEST_F(VkOffloadServer, DenseLlamaMatchesTheCpuAndAReloadImportsAnew) {
  const fs::path dense = llama();
  // Streaming every layer group (each freed after use): the offload copies those weights. This
  // server starts beside the three of check_servers; streaming changes no bits of the CPU's
  // answer, so the resident CPU server's reply is the reference.
  const fs::path hs = root_.path() / "stream-vk";
  fs::create_directories(hs);
  ServerProcess streamed(
      dense, hs,
      {"QETA_WEIGHT_STREAM=on", "QETA_VULKAN=1", "QETA_VULKAN_SOFTWARE=1", "QETA_VULKAN_TRACE=1"});
  const Reply want = check_servers(dense, root_.path(), "[vk] M=");
  ASSERT_FALSE(::testing::Test::HasFailure());
  {
    ASSERT_TRUE(streamed.wait_ready()) << streamed.log();
    const Reply got = curl_reply(streamed, long_body(dense.filename().string()), hs);
    const std::string log = streamed.log();
    expect_same_answer(got, want, log);
    EXPECT_NE(log.find("[weight-stream] STAGED"), std::string::npos) << log;
    EXPECT_GE(count_lines(log, "[vk] M="), 1) << log;
  }
  if (!vk::engine()->host_import) return;
  // In-process, through the server's loading code: a load drops every imported range, so the
  // next model's products import their weights again.
  mx::qeta_set_qmm_offload(vk::qgemm);
  mx::qeta_set_gather_offload(vk::grouped);
  const Json body = long_body("llama");
  const uint64_t start = vk::import_count();
  std::string first, second;
  {
    ServerState a = load_model_state(dense.string());
    EXPECT_TRUE(vk::engine()->import_cache.empty());
    first = greedy_text(a, body);
  }
  const uint64_t after_first = vk::import_count();
  EXPECT_GT(after_first, start);
  {
    ServerState b = load_model_state(dense.string());
    EXPECT_TRUE(vk::engine()->import_cache.empty());
    second = greedy_text(b, body);
  }
  EXPECT_EQ(vk::import_count() - after_first, after_first - start);
  EXPECT_EQ(second, first);
  mx::qeta_set_qmm_offload({});
  mx::qeta_set_gather_offload({});
  vk::release_imports();
}

TEST_F(VkOffloadServer, QwenMoeMatchesTheCpu) { check_servers(moe(), root_.path(), "[vkg] runs "); }

}  // namespace
}  // namespace quon
