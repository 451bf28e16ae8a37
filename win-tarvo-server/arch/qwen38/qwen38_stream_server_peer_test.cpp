// The tiny Qwen 3.8 checkpoint, tied and untied, widened to the real Qwen 3 tokenizer's ids and
// opted into weight streaming by an architecture pack: the real server program started with
// QETA_WEIGHT_STREAM=on loads no weight map and runs every forward layer by layer from the
// checkpoint's shards, answering curl and the official OpenAI client (whole and streamed) with
// the tokens of the same server holding the model in memory; every pass reports every layer,
// and the peak resident size rises by no more than about two layer groups and the embedding
// (and the separate head) above the level between requests.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "win-tarvo-server/arch/qwen38/testdata/fixture_cache.h"
#include "win-tarvo-server/arch/testdata/server_peer.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/generate/forward_path.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/stream/indexed_checkpoint.h"

namespace quon::arch_peer {
namespace {

constexpr int kVocab = 151936;  // rows for every id of the Qwen 3 tokenizer
constexpr int kLayers = 4;

struct Variant {
  std::string label;
  std::string generator;  // a variant of make_qwen38_checkpoint.py
  std::string name;       // the served name, the checkpoint directory's
  bool tied;
};

std::string label_of(const ::testing::TestParamInfo<Variant>& info) { return info.param.label; }

void PrintTo(const Variant& v, std::ostream* os) { *os << v.label; }

// The untied one is the plain server test's checkpoint, made once for both.
const std::vector<Variant> kVariants = {{"Untied", "q4", "tiny-qwen38", false},
                                        {"Tied", "tied_q4", "tiny-qwen38-tied", true}};

fs::path write_model(const Variant& v) {
  const fs::path testdata = testkit::source_dir() / "win-tarvo-server/arch/testdata";
  const std::string key = fixture_cache::sources_key(
      {"make_qwen38_checkpoint.py", "make_qwen35_checkpoint.py", "make_dense_checkpoint.py"});
  return fixture_cache::cached(v.name + "-served", key,
                               [&](const fs::path& scratch, const fs::path&) {
                                 const std::string cmd =
                                     "/usr/bin/python3 '" +
                                     (testdata / "make_qwen38_checkpoint.py").string() + "' " +
                                     v.generator + " '" + (scratch / v.name).string() +
                                     "' --vocab " + std::to_string(kVocab) + " --no-expected";
                                 ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
                               }) /
         v.name;
}

// The pack that names the checkpoint's weight groups for streaming.
void write_pack(const fs::path& dir) {
  fs::create_directories(dir);
  testkit::write_file(dir / "qwen38.toml",
                      "architectures = \"Qwen3_8ForConditionalGeneration\"\n"
                      "layer_prefix = \"language_model.model.layers.\"\n"
                      "embed = \"language_model.model.embed_tokens\"\n"
                      "final_norm = \"language_model.model.norm\"\n"
                      "lm_head = \"language_model.lm_head\"\n");
}

ChatReply curl_reply(const ServerProcess& server, const Json& body, const fs::path& dir) {
  const fs::path req = dir / "curl.json";
  testkit::write_file(req, body.dump());
  return read_chat_reply(run("curl -sS --max-time 120 -H 'Content-Type: application/json' -d @'" +
                             req.string() + "' " + server.base() + "/v1/chat/completions"),
                         false);
}

// Bytes of the weight groups as the checkpoint stores them.
struct Groups {
  uint64_t embed = 0, head = 0, largest_layer = 0;
};

Groups group_sizes(const fs::path& model, const LayerLayout& layout) {
  Groups g;
  IndexedCheckpointPersister persister(model.string(), layout);
  for (const auto& [group, bytes] : persister.group_bytes()) {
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

// The process's anonymous resident bytes (its heap and stacks, not its mapped files).
uint64_t rss_anon_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stoull(line.substr(8)) * 1024;
  }
  return 0;
}

// The highest anonymous resident size seen while it runs, sampled every millisecond. Unlike
// the resident high-water mark it leaves out file pages (the program's code, mapped weights)
// that a busy machine reclaims and the next request faults back in.
class AnonPeak {
 public:
  explicit AnonPeak(pid_t pid) : pid_(pid), worker_([this] {
    while (!done_.load()) {
      peak_ = std::max(peak_.load(), rss_anon_bytes(pid_));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }) {}
  ~AnonPeak() { stop(); }
  uint64_t stop() {
    done_ = true;
    if (worker_.joinable()) worker_.join();
    peak_ = std::max(peak_.load(), rss_anon_bytes(pid_));
    return peak_;
  }

 private:
  pid_t pid_;
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> peak_{0};
  std::thread worker_;
};

// Starts the peak over from the current resident size.
bool reset_hwm(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// The streamed passes in `log`: -1 unless its progress lines run 1..count over and over, each
// pass whole.
int whole_passes(const std::string& log, int count) {
  const std::string key = "[mlx-tarvo] stream layer ";
  int passes = 0, next = 1;
  for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
    int i = 0, n = 0;
    if (std::sscanf(log.c_str() + at + key.size(), "%d/%d", &i, &n) != 2) return -1;
    if (n != count || i != next) return -1;
    next = i == count ? 1 : i + 1;
    if (i == count) ++passes;
  }
  return next == 1 ? passes : -1;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::vector<std::string> server_env(std::vector<std::string> extra) {
  // The sanitiser's quarantine keeps freed buffers mapped, which is not the server's memory.
  const char* asan = std::getenv("ASAN_OPTIONS");
  extra.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                  ":quarantine_size_mb=0");
  return extra;
}

class Qwen38StreamServer : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    const std::string why = missing_peer({"tokenizer-qwen3"});
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(fs::exists(binary())) << binary() << " is missing: build win-tarvo-server";
    fs::create_directories(home_);
    write_pack(packs_);
    ASSERT_NO_FATAL_FAILURE(model_ = write_model(GetParam()));
  }
  testkit::TempDir root_{"qwen38-stream-server"};
  fs::path model_;
  fs::path home_ = root_.path() / "home";
  fs::path packs_ = root_.path() / "packs";
};

TEST_P(Qwen38StreamServer, StreamingEveryLayerAnswersTheResidentTokensWithinABoundedPeak) {
  Json body = chat_body(model_.filename().string());
  body["max_tokens"] = 10;
  const std::string pack_env = "QETA_ARCH_PACKS_DIR=" + packs_.string();

  std::string resident;
  int resident_tokens = -1;
  {
    ServerProcess server(model_, home_, {pack_env});
    ASSERT_TRUE(server.wait_ready()) << server.log();
    const ChatReply r = curl_reply(server, body, root_.path());
    resident = r.content;
    resident_tokens = r.completion_tokens;
    const Json openai = openai_completion(server, body, root_.path());
    EXPECT_EQ(openai["whole"], resident);
    EXPECT_EQ(openai["streamed"], resident);
  }
  ASSERT_FALSE(resident.empty());
  ASSERT_GT(resident_tokens, 1);

  const LayerLayout layout =
      detect_stream_capability(load_config(model_.string()), packs_.string());
  ASSERT_TRUE(layout.streamable) << layout.reason;
  ASSERT_EQ(layout.tied, GetParam().tied);
  const Groups g = group_sizes(model_, layout);
  ASSERT_GT(g.embed, 0u);
  EXPECT_EQ(g.head == 0, GetParam().tied);

  ServerProcess server(model_, home_, server_env({pack_env, "QETA_WEIGHT_STREAM=on"}));
  ASSERT_TRUE(server.wait_ready()) << server.log();
  const std::string before = testkit::read_file(home_ / "err");
  const ChatReply r = curl_reply(server, body, root_.path());
  EXPECT_EQ(r.content, resident) << server.log();
  EXPECT_EQ(r.completion_tokens, resident_tokens);
  const std::string one = testkit::read_file(home_ / "err").substr(before.size());
  // The prompt and every decode step ran every layer, one progress line each.
  EXPECT_GE(whole_passes(one, kLayers), resident_tokens) << one;

  // The level after one whole request, against the peak of the next two: anonymous memory,
  // which is what streaming bounds (the high-water mark is printed beside it).
  ASSERT_TRUE(reset_hwm(server.pid()));
  const uint64_t hwm_idle = vm_hwm_bytes(server.pid());
  const uint64_t idle = rss_anon_bytes(server.pid());
  ASSERT_GT(idle, 0u);
  AnonPeak sampler(server.pid());
  const Json openai = openai_completion(server, body, root_.path());
  const uint64_t peak = sampler.stop();
  EXPECT_EQ(openai["whole"], resident);
  EXPECT_EQ(openai["streamed"], resident);
  const uint64_t hwm_peak = vm_hwm_bytes(server.pid());

  const std::string log = testkit::read_file(home_ / "err");
  EXPECT_NE(log.find("[weight-stream] bounded startup: no full weight map"), std::string::npos)
      << log;
  EXPECT_GE(whole_passes(log.substr(before.size()), kLayers), 3 * resident_tokens) << log;
  constexpr uint64_t kSlack = 8ull << 20;  // activations, the client's buffers, allocator rounding
  std::printf("[ memory ] embed %llu, head %llu, largest layer %llu, RssAnon idle %llu, peak %llu"
              " (VmHWM %llu, %llu)\n",
              static_cast<unsigned long long>(g.embed), static_cast<unsigned long long>(g.head),
              static_cast<unsigned long long>(g.largest_layer),
              static_cast<unsigned long long>(idle), static_cast<unsigned long long>(peak),
              static_cast<unsigned long long>(hwm_idle), static_cast<unsigned long long>(hwm_peak));
  EXPECT_LE(peak, idle + 2 * g.largest_layer + g.embed + g.head + kSlack)
      << "idle " << idle << " peak " << peak;
}

INSTANTIATE_TEST_SUITE_P(Q4, Qwen38StreamServer, ::testing::ValuesIn(kVariants), label_of);

// Started streamed on the untied checkpoint, reloaded to the tied one and back: each answer is
// its own checkpoint's direct run, nothing of the other model's sequence state carried over.
TEST(Qwen38StreamReload, AReloadBetweenStreamedCheckpointsAnswersAsEachDirectRun) {
  const std::string why = missing_peer({"tokenizer-qwen3"});
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(fs::exists(binary())) << binary() << " is missing: build win-tarvo-server";
  install_arch_registry_lookup();
  testkit::TempDir root("qwen38-stream-reload");
  const fs::path packs = root.path() / "packs", home = root.path() / "home";
  write_pack(packs);
  fs::create_directories(home);
  fs::path models[2];
  std::string want[2];
  Json bodies[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_NO_FATAL_FAILURE(models[i] = write_model(kVariants[static_cast<size_t>(i)]));
    bodies[i] = chat_body(models[i].filename().string());
    bodies[i]["max_tokens"] = 8;
    want[i] = direct(models[i], bodies[i]);
    ASSERT_FALSE(want[i].empty());
  }
  ASSERT_NE(want[0], want[1]);

  ServerProcess server(
      models[0], home,
      {"QETA_ARCH_PACKS_DIR=" + packs.string(), "QETA_WEIGHT_STREAM=on", "QETA_RELOAD=1"});
  ASSERT_TRUE(server.wait_ready()) << server.log();
  httplib::Client c("127.0.0.1", server.port());
  c.set_read_timeout(300, 0);
  const int steps[] = {0, 1, 0};
  for (size_t k = 0; k < 3; ++k) {
    const int i = steps[k];
    SCOPED_TRACE(models[i].filename().string());
    if (k > 0) {
      auto r = c.Post("/api/v1/models/reload", Json{{"model", models[i].string()}}.dump(),
                      "application/json");
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 200) << r->body << server.log();
    }
    EXPECT_EQ(curl_completion(server, bodies[i], home), want[i]) << server.log();
  }
  // Every load started bounded, and every pass of the three requests ran every layer.
  const std::string log = testkit::read_file(home / "err");
  EXPECT_EQ(count(log, "[weight-stream] bounded startup: no full weight map"), 3u) << log;
  EXPECT_GE(whole_passes(log, kLayers), 3 * 8) << log;
}

}  // namespace
}  // namespace quon::arch_peer
