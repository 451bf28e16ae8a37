// Dense Llama and Qwen 3 checkpoints larger than the server's memory ceiling, served by the real
// program with every forward pass streamed group by group from the checkpoint's own shards: the
// greedy text of the same model served in memory, through curl and the OpenAI client, within a
// bounded peak. And per-request streaming from a split directory over each tier, in-process.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "testkit/scoped_env.h"
#include "win-tarvo-server/arch/testdata/server_peer.h"
#include "win-tarvo-server/chat/request_stream_stage.h"
#include "win-tarvo-server/generate/forward_path.h"
#include "win-tarvo-server/model/split_dir.h"
#include "win-tarvo-server/stream/checkpoint_shards.h"
#include "win-tarvo-server/stream/indexed_checkpoint.h"
#include "win-tarvo-server/stream/safetensors_persister.h"
#include "win-tarvo-server/stream/stream_metrics.h"

namespace quon::arch_peer {
namespace {

struct Variant {
  std::string label;
  std::string generator;  // a quantised variant of make_dense_checkpoint.py
  bool tied;
  std::string tokenizer;
  int vocab;
};

std::string label_of(const ::testing::TestParamInfo<Variant>& info) { return info.param.label; }

void PrintTo(const Variant& v, std::ostream* os) { *os << v.label; }

constexpr int kLayers = 32;

// A 4-bit checkpoint, the embedding included, of a few tens of MB.
void write_q4(const Variant& v, const fs::path& dir) {
  const fs::path gen =
      testkit::source_dir() / "win-tarvo-server/arch/testdata/make_dense_checkpoint.py";
  const std::string cmd = "/usr/bin/python3 '" + gen.string() + "' " + v.generator + " '" +
                          dir.string() + "' --layers " + std::to_string(kLayers) +
                          " --hidden 256 --vocab " + std::to_string(v.vocab) + " --tied " +
                          (v.tied ? "1" : "0") + " >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Bytes of the weight groups as the checkpoint stores them.
struct Groups {
  uint64_t total = 0, embed = 0, head = 0, largest_layer = 0;
};

Groups group_sizes(const fs::path& model, const LayerLayout& layout) {
  Groups g;
  IndexedCheckpointPersister persister(model.string(), layout);
  for (const auto& [group, bytes] : persister.group_bytes()) {
    g.total += bytes;
    if (group == "embed") g.embed = bytes;
    if (group == "head") g.head = bytes;
    if (group.rfind("layer.", 0) == 0) g.largest_layer = std::max(g.largest_layer, bytes);
  }
  return g;
}

uint64_t vm_hwm_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Starts the peak over from the current resident size ("5" to clear_refs), so that what the
// first request leaves behind (worker arenas, caches, the sanitizer's own pools) is not counted
// as the peak of a later one.
bool reset_hwm(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The whole reply of one curl request: its status and, when 200, its JSON.
struct Reply {
  std::string status;
  Json body;
};

Reply curl_chat(const ServerProcess& server, const Json& body, const fs::path& dir) {
  const fs::path req = dir / "curl.json";
  testkit::write_file(req, body.dump());
  const std::string out =
      run("curl -sS --max-time 300 -w '\\n%{http_code}' -H 'Content-Type: application/json' -d @'" +
          req.string() + "' " + server.base() + "/v1/chat/completions");
  const size_t cut = out.rfind('\n');
  Reply r;
  r.status = cut == std::string::npos ? out : out.substr(cut + 1);
  if (r.status == "200") r.body = Json::parse(out.substr(0, cut));
  return r;
}

std::vector<std::string> server_env(std::vector<std::string> extra) {
  // The sanitiser's quarantine keeps freed buffers mapped, which is not the server's memory.
  const char* asan = std::getenv("ASAN_OPTIONS");
  extra.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                  ":quarantine_size_mb=0");
  return extra;
}

class BoundedDenseServer : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    const std::string why = missing_peer({GetParam().tokenizer});
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(fs::exists(binary())) << binary() << " is missing: build win-tarvo-server";
    fs::create_directories(home_);
    ASSERT_NO_FATAL_FAILURE(write_q4(GetParam(), model_));
  }
  testkit::TempDir root_{"bounded-dense"};
  fs::path model_ = root_.path() / "dense-q4";
  fs::path home_ = root_.path() / "home";
};

TEST_P(BoundedDenseServer, LargerThanTheCeilingStreamsTheInMemoryAnswerWithinABoundedPeak) {
  const ModelConfig config = load_config(model_.string());
  ASSERT_EQ(config.tie_word_embeddings, GetParam().tied);
  const Groups g = group_sizes(model_, detect_stream_capability(config, ""));
  ASSERT_GT(g.embed, 0u);
  EXPECT_EQ(g.head == 0, GetParam().tied);
  // Room for the output head or the kept embedding, two layers and the activations, and well
  // below the weights.
  const uint64_t ceiling = std::max(g.embed, g.head) + 2 * g.largest_layer + (4ull << 20);
  ASSERT_LT(ceiling, g.total);
  const std::vector<std::string> limited = {"QETA_HARD_MEMORY_BYTES=" + std::to_string(ceiling),
                                            "QETA_FORCE_LOAD=1"};
  Json body = chat_body(model_.filename().string());
  body["max_tokens"] = 8;

  std::string resident;
  Json resident_openai;
  {
    ServerProcess server(model_, home_, server_env({}));
    ASSERT_TRUE(server.wait_ready()) << server.log();
    const Reply r = curl_chat(server, body, root_.path());
    ASSERT_EQ(r.status, "200") << server.log();
    resident = r.body["choices"][0]["message"]["content"].get<std::string>();
    resident_openai = openai_completion(server, body, root_.path());
  }
  ASSERT_FALSE(resident.empty());
  EXPECT_EQ(resident_openai["whole"], resident);
  EXPECT_EQ(resident_openai["streamed"], resident);

  // Held in memory under the ceiling, the model is refused: at the start or at its first request.
  {
    ServerProcess server(model_, home_, server_env(limited));
    if (server.wait_ready()) {
      EXPECT_NE(curl_chat(server, body, root_.path()).status, "200") << server.log();
    }
  }

  std::vector<std::string> streamed_env = limited;
  streamed_env.push_back("QETA_WEIGHT_STREAM=on");
  ServerProcess server(model_, home_, server_env(streamed_env));
  ASSERT_TRUE(server.wait_ready()) << server.log();
  const std::string before = testkit::read_file(home_ / "err");
  const Reply r = curl_chat(server, body, root_.path());
  ASSERT_EQ(r.status, "200") << server.log();
  EXPECT_EQ(r.body["choices"][0]["message"]["content"], resident);
  const std::string one = testkit::read_file(home_ / "err").substr(before.size());
  // The level after one whole request, against the peak of the next two.
  ASSERT_TRUE(reset_hwm(server.pid()));
  const uint64_t idle = vm_hwm_bytes(server.pid());
  ASSERT_GT(idle, 0u);
  const Json openai = openai_completion(server, body, root_.path());
  EXPECT_EQ(openai["whole"], resident);
  EXPECT_EQ(openai["streamed"], resident);
  const uint64_t peak = vm_hwm_bytes(server.pid());

  // The prefill and every decode step stream every layer.
  const std::string first = "[mlx-tarvo] stream layer 1/" + std::to_string(kLayers) + "\n";
  const std::string last =
      "[mlx-tarvo] stream layer " + std::to_string(kLayers) + "/" + std::to_string(kLayers) + "\n";
  const size_t prefill_at = one.find("[mlx-tarvo] prefill: ");
  ASSERT_NE(prefill_at, std::string::npos) << one;
  EXPECT_EQ(count(one.substr(0, prefill_at), first), 1u) << one;
  const int completion = r.body["usage"]["completion_tokens"].get<int>();
  EXPECT_GE(count(one.substr(prefill_at), first), static_cast<size_t>(completion - 1)) << one;
  EXPECT_EQ(count(one, first), count(one, last));
  const std::string log = testkit::read_file(home_ / "err");
  EXPECT_NE(log.find("[weight-stream] bounded startup: no full weight map"), std::string::npos);
  EXPECT_EQ(log.find("Attempting to allocate"), std::string::npos) << log;
  std::printf("[ memory ] weights %llu, ceiling %llu, VmHWM idle %llu, after %llu\n",
              static_cast<unsigned long long>(g.total), static_cast<unsigned long long>(ceiling),
              static_cast<unsigned long long>(idle), static_cast<unsigned long long>(peak));
  // About two layer groups plus the embedding and head groups above the idle level. The rest
  // is the pool threads' scratch, which grows in whichever threads take work and moves the peak
  // by about a megabyte between runs; the whole weights held at once still go past it.
  EXPECT_LE(peak, idle + 2 * g.largest_layer + g.embed + g.head + (10ull << 20))
      << "idle " << idle << " peak " << peak;
}

INSTANTIATE_TEST_SUITE_P(
    Dense, BoundedDenseServer,
    ::testing::Values(Variant{"LlamaUntied", "llama_q4", false, "tokenizer-llama3", 128256},
                      Variant{"LlamaTied", "llama_q4", true, "tokenizer-llama3", 128256},
                      Variant{"Qwen3Untied", "qwen3_q4", false, "tokenizer-qwen3", 151936},
                      Variant{"Qwen3Tied", "qwen3_q4", true, "tokenizer-qwen3", 151936}),
    label_of);

// --- per-request streaming from a split directory, in-process ---------------------------------

class SplitDenseStreaming : public ::testing::TestWithParam<Variant> {};

TEST_P(SplitDenseStreaming, EveryTierGivesTheResidentAnswerAndProfilesInLoadOrder) {
  const std::string why = missing_peer({GetParam().tokenizer});
  if (!why.empty()) GTEST_SKIP() << why;
  testkit::TempDir root("split-dense");
  testkit::ScopedEnv home("HOME", root.path().c_str());
  testkit::ScopedEnv splits("QETA_SPLIT_DIR", (root.path() / "splits").c_str());
  const fs::path model = root.path() / "dense-q4";
  ASSERT_NO_FATAL_FAILURE(write_q4(GetParam(), model));
  install_arch_registry_lookup();
  const ServerState state = load_model_state(model.string());
  const LayerLayout layout = detect_stream_capability(state.config, "");
  split_checkpoint(model.string(), split_dir_for(model.string()), layout);
  Json body = chat_body(model.filename().string());
  body["max_tokens"] = 6;
  const std::string resident = greedy_text(state, body);
  ASSERT_FALSE(resident.empty());

  struct Case {
    StreamTier tier;
    bool prefetch;
  };
  for (const Case& c : {Case{StreamTier::Ssd, false}, Case{StreamTier::Ram, false},
                        Case{StreamTier::Ssd, true}, Case{StreamTier::Ram, true}}) {
    StreamOverride ov;
    ov.mode = WeightStreamMode::On;
    ov.tier = c.tier;
    ov.prefetch = c.prefetch;
    RequestStreamStage stage = build_request_stream_stage(ov, state);
    ASSERT_NE(stage.current(), nullptr);
    wsm::set_enabled(c.prefetch);
    {
      ScopedWeightStream scope(stage.current());
      testing::internal::CaptureStderr();
      EXPECT_EQ(greedy_text(state, body), resident)
          << stream_tier_name(c.tier) << " " << c.prefetch;
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(last_forward_path(), ForwardPath::Streamed);
    }
    if (!c.prefetch) continue;
    // The rows of the last pass (a decode step), group by group in load order.
    std::vector<std::string> groups;
    for (const wsm::LayerMetric& row : wsm::rows()) {
      groups.push_back(row.group);
      const bool later_layer = row.group.rfind("layer.", 0) == 0 && row.group != "layer.0";
      EXPECT_EQ(row.prefetched, later_layer) << row.group;
    }
    EXPECT_EQ(groups, trace_load_order(*stage.persister, layout, state.config));
    EXPECT_GT(wsm::prefill_s(), 0.0);
    wsm::set_enabled(false);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Dense, SplitDenseStreaming,
    ::testing::Values(Variant{"LlamaUntied", "llama_q4", false, "tokenizer-llama3", 128256},
                      Variant{"Qwen3Tied", "qwen3_q4", true, "tokenizer-qwen3", 151936}),
    label_of);

}  // namespace
}  // namespace quon::arch_peer
