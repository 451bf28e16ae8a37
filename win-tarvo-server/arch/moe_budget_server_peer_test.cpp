// A synthetic Qwen 3 MoE checkpoint whose expert stacks are four times the memory the server is
// given, served by the real program with streamed experts at the cap its load plan publishes:
// 64 greedy tokens through curl equal those of the same checkpoint held in memory, token for
// token with their log-probabilities, and the peak resident memory stays within the resident
// weights, the cap's experts and a fixed slack above the idle level. In-process, the streamed
// forward under the same ceiling gives the resident logits bit for bit.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testkit/scoped_env.h"
#include "win-tarvo-server/arch/testdata/server_peer.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/stream/st_header.h"

namespace quon::arch_peer {
namespace {

constexpr int kLayers = 8, kExperts = 512, kHidden = 256, kWidth = 256;
constexpr int kTokens = 64;

uint64_t vm_hwm_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Bytes of the expert stacks and of everything else, from the shards' headers.
struct Sizes {
  uint64_t experts = 0, other = 0;
};

Sizes sizes_of(const fs::path& model) {
  Sizes s;
  for (const auto& f : fs::directory_iterator(model)) {
    if (f.path().extension() != ".safetensors") continue;
    for (const StTensorEntry& e : read_st_header(f.path().string())) {
      (e.name.find("switch_mlp") != std::string::npos ? s.experts : s.other) += e.end - e.begin;
    }
  }
  return s;
}

// The last number after `key` in the log, or -1.
int last_number_after(const std::string& log, const std::string& key) {
  const size_t at = log.rfind(key);
  if (at == std::string::npos) return -1;
  return std::atoi(log.c_str() + at + key.size());
}

// Sixty-four greedy tokens with their log-probabilities; the end-of-text tokens are barred so
// that random weights cannot end the reply early.
Json budget_body(const std::string& model) {
  Json body = chat_body(model);
  body["max_tokens"] = kTokens;
  body["logprobs"] = true;
  body["top_logprobs"] = 2;
  body["logit_bias"] = {{"151643", -100}, {"151645", -100}};
  return body;
}

Json curl_json(const ServerProcess& server, const Json& body, const fs::path& dir) {
  const fs::path req = dir / "budget.json";
  testkit::write_file(req, body.dump());
  const std::string out = run("curl -sS --max-time 300 -H 'Content-Type: application/json' -d @'" +
                              req.string() + "' " + server.base() + "/v1/chat/completions");
  try {
    return Json::parse(out);
  } catch (const Json::exception&) {
    return Json{{"unparsed", out}};
  }
}

std::vector<std::string> asan_env(std::vector<std::string> extra) {
  // The sanitiser's quarantine keeps freed buffers mapped, which is not the server's memory.
  const char* asan = std::getenv("ASAN_OPTIONS");
  extra.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                  ":quarantine_size_mb=0");
  return extra;
}

const std::vector<int32_t> kPrompt = {9707, 11, 1879, 0, 3555, 374, 279, 6722};

// Greedy decode of kTokens steps after the prompt: each step's logits, bit for bit.
std::string greedy_logits(const ServerState& state) {
  const ArchForwardFn& forward = ArchRegistry::instance().get(state.config.arch);
  std::string bits;
  arch_reset_flag() = true;
  mx::array tokens = mx::array(kPrompt, {static_cast<int32_t>(kPrompt.size())}, mx::int32);
  for (int step = 0; step < kTokens; ++step) {
    mx::array logits = mx::contiguous(mx::astype(forward(tokens, state.weights, state.config),
                                                 mx::float32));
    logits.eval();
    const float* p = logits.data<float>();
    bits.append(reinterpret_cast<const char*>(p), logits.size() * sizeof(float));
    int32_t best = 0;
    for (size_t i = 1; i < logits.size(); ++i) {
      if (p[i] > p[best]) best = static_cast<int32_t>(i);
    }
    tokens = mx::array(std::vector<int32_t>{best}, {1}, mx::int32);
  }
  return bits;
}

// The streamed side runs in a child (the streaming switch is read once per process): this
// binary again, limited to this case, with the switch and the ceiling in its environment.
TEST(MoeBudgetChild, WriteStreamedLogits) {
  const char* out = std::getenv("QETA_MOE_BUDGET_OUT");
  const char* model = std::getenv("QETA_MOE_BUDGET_MODEL");
  if (out == nullptr || model == nullptr) GTEST_SKIP() << "runs only as the streamed child";
  ASSERT_TRUE(moe_stream_config().stream);
  install_arch_registry_lookup();
  const ServerState state = load_model_state(model);
  const std::string bits = greedy_logits(state);
  std::ofstream(out, std::ios::binary) << bits;
  std::ofstream(std::string(out) + ".peak") << mx::get_peak_memory() << ' '
                                             << mx::get_memory_limit();
}

// The checkpoint is written once for both cases: a few hundred MB of random words.
class MoeBudget : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!missing_peer({"tokenizer-qwen3"}).empty()) return;
    root_ = new testkit::TempDir("moe-budget");
    const fs::path gen =
        testkit::source_dir() / "win-tarvo-server/arch/testdata/make_moe_checkpoint.py";
    const std::string cmd = "/usr/bin/python3 '" + gen.string() + "' --synthetic '" +
                            model().string() + "' " + std::to_string(kLayers) + " " +
                            std::to_string(kExperts) + " " + std::to_string(kHidden) + " " +
                            std::to_string(kWidth);
    generated_ = std::system(cmd.c_str()) == 0;
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }
  static fs::path model() { return root_->path() / "moe-synthetic"; }

  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string why = missing_peer({"tokenizer-qwen3"});
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(generated_) << "the synthetic checkpoint could not be written";
    ASSERT_TRUE(fs::exists(binary())) << binary() << " is missing: build win-tarvo-server";
    ASSERT_FALSE(moe_stream_config().stream) << "QETA_MOE_STREAM is set in this environment";
    model_ = model();
    sizes_ = sizes_of(model_);
    budget_ = sizes_.experts / 4;
    fs::create_directories(home_);
  }

  static testkit::TempDir* root_;
  static bool generated_;
  testkit::TempDir work_{"moe-budget-run"};
  fs::path model_;
  fs::path home_ = work_.path() / "home";
  Sizes sizes_;
  uint64_t budget_ = 0;
};

testkit::TempDir* MoeBudget::root_ = nullptr;
bool MoeBudget::generated_ = false;

TEST_F(MoeBudget, StacksFourTimesTheCeilingServeTheResidentTokensWithinTheBound) {
  ASSERT_GE(sizes_.experts, 4 * budget_);
  const uint64_t per_expert = sizes_.experts / (kLayers * kExperts);
  const Json body = budget_body(model_.filename().string());

  Json resident;
  {
    ServerProcess server(model_, home_, asan_env({}));
    ASSERT_TRUE(server.wait_ready()) << server.log();
    resident = curl_json(server, body, work_.path());
  }
  ASSERT_TRUE(resident.contains("usage")) << resident.dump();
  ASSERT_EQ(resident["usage"]["completion_tokens"], kTokens) << resident.dump();
  const Json& want = resident["choices"][0]["logprobs"]["content"];
  ASSERT_EQ(want.size(), static_cast<size_t>(kTokens));

  ServerProcess server(model_, home_,
                       asan_env({"QETA_MOE_STREAM=1", "QETA_FORCE_LOAD=1",
                                 "QETA_HARD_MEMORY_BYTES=" + std::to_string(budget_)}));
  ASSERT_TRUE(server.wait_ready()) << server.log();
  const uint64_t ready = vm_hwm_bytes(server.pid());
  const Json streamed = curl_json(server, body, work_.path());
  const uint64_t peak = vm_hwm_bytes(server.pid());
  ASSERT_TRUE(streamed.contains("usage")) << streamed.dump() << server.log();
  EXPECT_EQ(streamed["usage"]["completion_tokens"], kTokens);
  const Json& got = streamed["choices"][0]["logprobs"]["content"];
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i], want[i]) << "token " << i;
  }
  EXPECT_EQ(streamed["choices"][0]["message"], resident["choices"][0]["message"]);

  // The cache took the cap the load plan published.
  const std::string log = server.log();
  const int plan_cap = last_number_after(log, "MoE-stream ecap published: ");
  const int cache_cap = last_number_after(log, "[expert-cache] ");
  EXPECT_NE(log.find("[moe-stream] ready"), std::string::npos) << log;
  EXPECT_GT(plan_cap, 0) << log;
  EXPECT_EQ(cache_cap, plan_cap) << log;
  EXPECT_NE(log.find("experts per layer (applied RAM budget plan)"), std::string::npos) << log;
  EXPECT_EQ(log.find("Attempting to allocate"), std::string::npos) << log;
  // The idle level once loaded (program, tokenizer, resident weights) plus the cap's experts of
  // every layer and a fixed slack. Under the address sanitiser the slack doubles: its shadow
  // bytes and per-thread allocator caches grow with what the threads touch, and on a loaded
  // machine (the whole suite at once) they were seen to add some 30 MB over the server's own.
#if defined(__SANITIZE_ADDRESS__)
  constexpr uint64_t kSlack = 128ull << 20;
#else
  constexpr uint64_t kSlack = 64ull << 20;
#endif
  const uint64_t bound = ready + static_cast<uint64_t>(cache_cap) * per_expert * kLayers + kSlack;
  std::printf("[ memory ] stacks %llu (%.1fx the ceiling %llu), other %llu, cap %d, VmHWM ready "
              "%llu, peak %llu, bound %llu\n",
              static_cast<unsigned long long>(sizes_.experts),
              static_cast<double>(sizes_.experts) / static_cast<double>(budget_),
              static_cast<unsigned long long>(budget_),
              static_cast<unsigned long long>(sizes_.other), cache_cap,
              static_cast<unsigned long long>(ready), static_cast<unsigned long long>(peak),
              static_cast<unsigned long long>(bound));
  EXPECT_LE(peak, bound);
}

TEST_F(MoeBudget, StreamedLogitsUnderTheCeilingEqualTheResidentOnesBitForBit) {
  testkit::TempHome home;
  install_arch_registry_lookup();
  const fs::path out = work_.path() / "streamed.bin";
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  const std::string cmd = "QETA_MOE_STREAM=1 QETA_FORCE_LOAD=1 QETA_HARD_MEMORY_BYTES=" +
                          std::to_string(budget_) + " QETA_MOE_BUDGET_OUT='" + out.string() +
                          "' QETA_MOE_BUDGET_MODEL='" + model_.string() + "' '" + self +
                          "' --gtest_filter=MoeBudgetChild.WriteStreamedLogits >'" +
                          (work_.path() / "child.log").string() + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << testkit::read_file(work_.path() / "child.log");
  std::string streamed = testkit::read_file(out);
  uint64_t child_peak = 0, child_limit = 0;
  std::ifstream(out.string() + ".peak") >> child_peak >> child_limit;
  EXPECT_GT(child_limit, 0u);
  EXPECT_LE(child_limit, budget_);
  EXPECT_LE(child_peak, budget_);

  const std::string resident = greedy_logits(load_model_state(model_.string()));
  ASSERT_EQ(streamed.size(), resident.size());
  const size_t row = streamed.size() / kTokens;
  for (int step = 0; step < kTokens; ++step) {
    EXPECT_EQ(std::memcmp(streamed.data() + step * row, resident.data() + step * row, row), 0)
        << "step " << step;
  }
}

}  // namespace
}  // namespace quon::arch_peer
