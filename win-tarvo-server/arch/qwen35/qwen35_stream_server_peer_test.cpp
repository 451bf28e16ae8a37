// The tiny 4-bit hybrid checkpoint (gated DeltaNet layers beside a full-attention layer), tied
// and untied, widened to the real Qwen 3 tokenizer's ids and opted into weight streaming by an
// architecture pack: the real server program started with QETA_WEIGHT_STREAM=on loads no weight
// map and streams every forward layer by layer, answering through curl and the official OpenAI
// client, whole and streamed, with the tokens of the same server holding the model in memory.
// And in-process, per-request streaming from a split directory over each tier, with and without
// prefetching: the resident answer, and with QETA_STREAM_PROFILE the metric rows in load order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/scoped_env.h"
#include "win-tarvo-server/arch/testdata/server_peer.h"
#include "win-tarvo-server/chat/request_stream_stage.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/generate/forward_path.h"
#include "win-tarvo-server/model/split_dir.h"
#include "win-tarvo-server/stream/checkpoint_shards.h"
#include "win-tarvo-server/stream/safetensors_persister.h"
#include "win-tarvo-server/stream/stream_metrics.h"

namespace quon::arch_peer {
namespace {

// Rows for every id of the Qwen 3 tokenizer, its added tokens included.
constexpr int kVocab = 151936;
constexpr int kLayers = 4;

struct Variant {
  std::string label;
  std::string generator;  // a variant of make_qwen35_checkpoint.py
  bool tied;
};

std::string label_of(const ::testing::TestParamInfo<Variant>& info) { return info.param.label; }

void PrintTo(const Variant& v, std::ostream* os) { *os << v.label; }

const std::vector<Variant> kVariants = {{"Tied", "bf16_q4", true}, {"Untied", "untied_q4", false}};

void write_model(const Variant& v, const fs::path& dir) {
  const fs::path gen =
      testkit::source_dir() / "win-tarvo-server/arch/testdata/make_qwen35_checkpoint.py";
  const std::string cmd = "/usr/bin/python3 '" + gen.string() + "' " + v.generator + " '" +
                          dir.string() + "' --vocab " + std::to_string(kVocab) +
                          " --no-expected >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The pack that names the hybrid checkpoint's weight groups for streaming.
void write_pack(const fs::path& dir) {
  fs::create_directories(dir);
  testkit::write_file(dir / "qwen35.toml",
                      "architectures = \"Qwen3_5ForConditionalGeneration\"\n"
                      "layer_prefix = \"language_model.model.layers.\"\n"
                      "embed = \"language_model.model.embed_tokens\"\n"
                      "final_norm = \"language_model.model.norm\"\n"
                      "lm_head = \"language_model.lm_head\"\n");
}

// One chat request through curl, the body sent from a file.
ChatReply curl_reply(const ServerProcess& server, const Json& body, const fs::path& dir) {
  const fs::path req = dir / "curl.json";
  testkit::write_file(req, body.dump());
  return read_chat_reply(run("curl -sS --max-time 120 -H 'Content-Type: application/json' -d @'" +
                             req.string() + "' " + server.base() + "/v1/chat/completions"),
                         false);
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Qwen35StreamServer : public ::testing::TestWithParam<Variant> {
 protected:
  void SetUp() override {
    const std::string why = missing_peer({"tokenizer-qwen3"});
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(fs::exists(binary())) << binary() << " is missing: build win-tarvo-server";
    fs::create_directories(home_);
    write_pack(packs_);
    ASSERT_NO_FATAL_FAILURE(write_model(GetParam(), model_));
  }
  testkit::TempDir root_{"qwen35-stream-server"};
  fs::path model_ = root_.path() / "qwen35-q4";
  fs::path home_ = root_.path() / "home";
  fs::path packs_ = root_.path() / "packs";
};

TEST_P(Qwen35StreamServer, StreamingEveryLayerAnswersTheTokensOfTheResidentModel) {
  Json body = chat_body(model_.filename().string());
  body["max_tokens"] = 10;
  const std::string pack_env = "QETA_ARCH_PACKS_DIR=" + packs_.string();

  std::string resident;
  Json resident_openai;
  int resident_tokens = -1;
  {
    ServerProcess server(model_, home_, {pack_env});
    ASSERT_TRUE(server.wait_ready()) << server.log();
    const ChatReply r = curl_reply(server, body, root_.path());
    resident = r.content;
    resident_tokens = r.completion_tokens;
    resident_openai = openai_completion(server, body, root_.path());
  }
  ASSERT_FALSE(resident.empty());
  ASSERT_GT(resident_tokens, 1);
  EXPECT_EQ(resident_openai["whole"], resident);
  EXPECT_EQ(resident_openai["streamed"], resident);

  ServerProcess server(model_, home_, {pack_env, "QETA_WEIGHT_STREAM=on"});
  ASSERT_TRUE(server.wait_ready()) << server.log();
  const std::string before = testkit::read_file(home_ / "err");
  const ChatReply r = curl_reply(server, body, root_.path());
  EXPECT_EQ(r.content, resident) << server.log();
  EXPECT_EQ(r.completion_tokens, resident_tokens);
  const Json openai = openai_completion(server, body, root_.path());
  EXPECT_EQ(openai["whole"], resident);
  EXPECT_EQ(openai["streamed"], resident);

  const std::string log = testkit::read_file(home_ / "err");
  EXPECT_NE(log.find("[weight-stream] bounded startup: no full weight map"), std::string::npos)
      << log;
  // Every request streamed from the checkpoint's own shards.
  EXPECT_EQ(count(log.substr(before.size()), "[weight-stream] STAGED indexed checkpoint"), 3u)
      << log;
}

INSTANTIATE_TEST_SUITE_P(Q4, Qwen35StreamServer, ::testing::ValuesIn(kVariants), label_of);

// --- per-request streaming from a split directory, in-process ---------------------------------

class Qwen35SplitStreaming : public ::testing::TestWithParam<Variant> {};

TEST_P(Qwen35SplitStreaming, EveryTierGivesTheResidentAnswerAndProfilesInLoadOrder) {
  const std::string why = missing_peer({"tokenizer-qwen3"});
  if (!why.empty()) GTEST_SKIP() << why;
  testkit::TempDir root("qwen35-split");
  testkit::ScopedEnv home("HOME", root.path().c_str());
  testkit::ScopedEnv splits("QETA_SPLIT_DIR", (root.path() / "splits").c_str());
  const fs::path packs = root.path() / "packs";
  write_pack(packs);
  testkit::ScopedEnv pack_dir("QETA_ARCH_PACKS_DIR", packs.c_str());
  const fs::path model = root.path() / "qwen35-q4";
  ASSERT_NO_FATAL_FAILURE(write_model(GetParam(), model));
  install_arch_registry_lookup();
  const ServerState state = load_model_state(model.string());
  const LayerLayout layout = detect_stream_capability(state.config, packs.string());
  ASSERT_TRUE(layout.streamable) << layout.reason;
  ASSERT_EQ(layout.tied, GetParam().tied);
  split_checkpoint(model.string(), split_dir_for(model.string()), layout);
  Json body = chat_body(model.filename().string());
  body["max_tokens"] = 6;
  const std::string resident = greedy_text(state, body);
  ASSERT_FALSE(resident.empty());

  // Metrics decided from the environment, as the server decides them.
  testkit::ScopedEnv profile("QETA_STREAM_PROFILE", "1");
  wsm::g_on = -1;
  ASSERT_TRUE(wsm::enabled());

  std::vector<std::string> order = {"embed"};
  for (int i = 0; i < kLayers; ++i) order.push_back("layer." + std::to_string(i));
  order.push_back("norm");
  if (!GetParam().tied) order.push_back("head");
  EXPECT_EQ(
      trace_load_order(SafetensorsPersister(split_dir_for(model.string())), layout, state.config),
      order);

  struct Case {
    StreamTier tier;
    bool prefetch;
  };
  for (const Case& c : {Case{StreamTier::Ssd, false}, Case{StreamTier::Ram, false},
                        Case{StreamTier::Ssd, true}, Case{StreamTier::Ram, true}}) {
    SCOPED_TRACE(std::string(stream_tier_name(c.tier)) + (c.prefetch ? " prefetch" : ""));
    StreamOverride ov;
    ov.mode = WeightStreamMode::On;
    ov.tier = c.tier;
    ov.prefetch = c.prefetch;
    RequestStreamStage stage = build_request_stream_stage(ov, state);
    ASSERT_NE(stage.current(), nullptr);
    {
      ScopedWeightStream scope(stage.current());
      testing::internal::CaptureStderr();
      EXPECT_EQ(greedy_text(state, body), resident);
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(last_forward_path(), ForwardPath::Streamed);
    }
    // The rows of the last pass (a decode step), group by group in load order: no head row
    // when the head is the embedding; with prefetching every layer but the first was loading
    // in the background.
    std::vector<std::string> groups;
    for (const wsm::LayerMetric& row : wsm::rows()) {
      groups.push_back(row.group);
      const bool later_layer = row.group.rfind("layer.", 0) == 0 && row.group != "layer.0";
      EXPECT_EQ(row.prefetched, c.prefetch && later_layer) << row.group;
      EXPECT_GT(row.bytes, 0u) << row.group;
    }
    EXPECT_EQ(groups, order);
    EXPECT_GT(wsm::prefill_s(), 0.0);
  }
  wsm::set_enabled(false);
}

INSTANTIATE_TEST_SUITE_P(Q4, Qwen35SplitStreaming, ::testing::ValuesIn(kVariants), label_of);

}  // namespace
}  // namespace quon::arch_peer
