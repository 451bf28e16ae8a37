// A chat request that asks for weight streaming, end to end over HTTP: a tiny Llama checkpoint
// split into one shard per weight group, served by the real routes; the streamed request must
// give the greedy completion of the resident one and must really have run streamed.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "testkit/scoped_env.h"
#include "testkit/temp_home.h"
#include "win-tarvo-server/arch/llama.h"
#include "win-tarvo-server/arch/stream_forward.h"
#include "win-tarvo-server/chat/chat_routes.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/generate/engine/generate.h"
#include "win-tarvo-server/model/arch_compat.h"
#include "win-tarvo-server/model/model_config.h"
#include "win-tarvo-server/model/split_dir.h"
#include "win-tarvo-server/model/weight_loading.h"
#include "win-tarvo-server/runtime/engine_batch.h"
#include "win-tarvo-server/runtime/server_run.h"
#include "win-tarvo-server/runtime/worker_test_support.h"
#include "win-tarvo-server/stream/checkpoint_shards.h"

namespace quon {
namespace {

namespace fs = std::filesystem;

// The generator's checkpoint and its split into one shard per weight group.
struct SplitCheckpoint {
  // Declared first because members initialise in declaration order and the three below build their
  // paths from it.
  testkit::TempDir root{"chat-stream"};
  testkit::ScopedEnv split_root{"QETA_SPLIT_DIR", (root.path() / "splits").c_str()};
  testkit::ScopedEnv packs{"QETA_ARCH_PACKS_DIR", (root.path() / "packs").c_str()};
  std::string model_dir = (root.path() / "llama-tiny").string();

  SplitCheckpoint() {
    const std::string cmd =
        "/usr/bin/python3 '" +
        (testkit::source_dir() / "win-tarvo-server/arch/testdata/make_dense_checkpoint.py")
            .string() +
        "' llama_f32 '" + model_dir + "' >/dev/null";
    // Any non-zero status, a missing python3 included, stops here, before load_config() reads a
    // directory that was never filled.
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("generator failed");
    const ModelConfig config = load_config(model_dir);
    const LayerLayout layout =
        resolve_arch_compat(config.arch, config.tie_word_embeddings, default_arch_packs_dir());
    // The target comes from split_dir_for(), which the tests call again to predict the logged path
    // and to find the shard they delete.
    const SplitResult split = split_checkpoint(model_dir, split_dir_for(model_dir), layout);
    if (split.groups.size() != 5) throw std::runtime_error("unexpected split");
  }
};

// The suite shares one checkpoint, while each test brings up its own worker and HTTP server
// through serve(). The first test deletes a shard from the shared split, so a new test that
// streams from that split has to run before it or make a split of its own.
class ChatWeightStream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ckpt_ = new SplitCheckpoint();
    // Needs the directory that the SplitCheckpoint constructor has just filled.
    tokenizer_ = new Tokenizer(Tokenizer::from_file(ckpt_->model_dir + "/tokenizer.json"));
  }
  static void TearDownTestSuite() {
    delete tokenizer_;
    delete ckpt_;
  }
  void SetUp() override {
    // The baseline request names no weight_stream and must run resident. With streaming on for the
    // whole process that comparison would mean nothing.
    if (weight_stream_settings().mode != WeightStreamMode::Off) {
      GTEST_SKIP() << "the process streaming settings are not the defaults";
    }
    // The resident and the streamed forward go under the same architecture name, so one loaded
    // model can be run both ways.
    ArchRegistry::instance().reg("LlamaForCausalLM", &llama::forward);
    arch_register_stream("LlamaForCausalLM", &stream_forward);
  }
  // Serves the checkpoint; a bounded server has its weights too here, for the direct run.
  void serve(bool bounded) {
    const std::string dir = ckpt_->model_dir;
    // The directory is captured by value because the loader stays installed after serve() returns,
    // until TearDown() clears it.
    set_model_loader([dir, bounded](const LoadRequest&) {
      ServerState s;
      s.config = load_config(dir);
      s.weights = load_weights(dir);
      s.tokenizer = *tokenizer_;
      s.model_dir = dir;
      s.bounded = bounded;
      // This figure comes back in the bounded test's expected log line as "hard ceiling=4096".
      s.hard_ceiling = 4096;
      s.chat_format.user = {"", ""};
      s.chat_format.system = {"", ""};
      s.chat_format.assistant_open = "";
      s.chat_format.assistant_close = "";
      return s;
    });
    install_engine_batch();
    worker_ = std::make_unique<InferenceWorker>(2);
    server_ = std::make_unique<httplib::Server>();
    configure_http_server(*server_);
    ServerConfig cfg;
    cfg.host = "127.0.0.1";
    register_route_groups(*server_, *worker_, cfg);
    // Binding comes before the listener thread starts, so port_ is already known when complete()
    // builds its client.
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // listen_after_bind() blocks until stop(), hence a thread of its own.
    listener_ = std::thread([this] { server_->listen_after_bind(); });
    ASSERT_TRUE(testing_support::eventually([this] { return server_->is_running(); }));
    worker_->start(dir);
    // Checked at once, without polling as for the listener: the load has to be finished when
    // start() returns.
    ASSERT_EQ(worker_->lifecycle(), Lifecycle::ready) << worker_->last_error();
  }
  void TearDown() override {
    // GoogleTest calls TearDown() even when SetUp() skipped the test, and then no server was made.
    if (server_) {
      // The routes hold a reference to the worker, so the server stops and its thread is joined
      // before the worker is destroyed.
      server_->stop();
      listener_.join();
    }
    worker_.reset();
    set_batch_engine(nullptr);
    set_model_loader(nullptr);
  }
  // The completion text, and what the server wrote to standard error meanwhile.
  std::pair<std::string, std::string> complete(const std::string& extra, bool stream) {
    // The extra text is spliced in just before the closing brace, so it must be empty or begin
    // with a comma. With top_k 1 only the best token can be drawn, which makes completions
    // comparable between runs.
    const std::string body = std::string(R"({"messages":[{"role":"user","content":"a"}],)") +
                             R"("max_tokens":6,"top_k":1,"stream":)" + (stream ? "true" : "false") +
                             extra + "}";
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    // The server runs in this process, so capturing standard error also catches what its threads
    // print. The capture is closed right after the request, ahead of every return below.
    testing::internal::CaptureStderr();
    auto r = c.Post("/v1/chat/completions", body, "application/json");
    const std::string log = testing::internal::GetCapturedStderr();
    // Failures come back as text instead of failing here, so a test can compare an expected error
    // reply like any completion.
    if (!r) return {"no reply", log};
    if (r->status != 200) return {"status " + std::to_string(r->status) + ": " + r->body, log};
    if (!stream) return {json::parse(r->body)["choices"][0]["message"]["content"].str, log};
    std::string text;
    // Walks the server-sent events, where each payload sits between "data: " (6 characters) and a
    // blank line. For "data: [DONE]" at position 0 the blank line starts at 12, so the payload is
    // the 6 characters from 6.
    for (size_t pos = 0; (pos = r->body.find("data: ", pos)) != std::string::npos;) {
      const size_t end = r->body.find("\n\n", pos);
      const std::string data = r->body.substr(pos + 6, end - pos - 6);
      pos = end;
      if (data != "[DONE]") text += json::parse(data)["choices"][0]["delta"]["content"].str;
    }
    return {text, log};
  }

  static SplitCheckpoint* ckpt_;
  static Tokenizer* tokenizer_;
  std::unique_ptr<InferenceWorker> worker_;
  std::unique_ptr<httplib::Server> server_;
  std::thread listener_;
  int port_ = 0;
};

SplitCheckpoint* ChatWeightStream::ckpt_ = nullptr;
Tokenizer* ChatWeightStream::tokenizer_ = nullptr;

TEST_F(ChatWeightStream, AStreamedRequestGivesTheResidentGreedyCompletion) {
  serve(false);
  const auto [resident, resident_log] = complete("", false);
  // Two empty completions would match each other and prove nothing.
  ASSERT_FALSE(resident.empty());
  EXPECT_EQ(resident_log.find("[mlx-tarvo] stream layer"), std::string::npos) << resident_log;
  for (bool stream : {false, true}) {
    const auto [streamed, log] = complete(R"(,"weight_stream":{"mode":"on"})", stream);
    EXPECT_EQ(streamed, resident) << "stream " << stream;
    EXPECT_NE(log.find("[weight-stream] STAGED mode=on prefetch=0 budget=0 tier=ssd "
                       "resident_embed=1 compress=none streamable=1 split=" +
                       split_dir_for(ckpt_->model_dir) + "\n"),
              std::string::npos)
        << log;
    // Both lines are sought as one string, so the two layers must be logged in order with nothing
    // between them.
    EXPECT_NE(log.find("[mlx-tarvo] stream layer 1/2\n[mlx-tarvo] stream layer 2/2\n"),
              std::string::npos)
        << log;
  }
  // The RAM tier serves the same completion.
  EXPECT_EQ(complete(R"(,"weight_stream":{"mode":"on","tier":"ram"})", false).first, resident);
  // A group the split lacks fails the request's job, which the route reports as such; the
  // resident path is untouched by it.
  fs::remove(fs::path(split_dir_for(ckpt_->model_dir)) / "norm.safetensors");
  const auto [failed, log] = complete(R"(,"weight_stream":{"mode":"on"})", false);
  // rfind() with position 0 can only match at the start, so this is a prefix test; the message
  // wording itself is left open.
  EXPECT_EQ(failed.rfind("status 500: {\"error\":{\"message\":", 0), 0u) << failed;
  EXPECT_NE(failed.find("\"type\":\"server_error\"}}"), std::string::npos) << failed;
  // The resident weights were loaded in serve(), so the deleted shard does not matter to them.
  EXPECT_EQ(complete("", false).first, resident);
}

TEST_F(ChatWeightStream, ABoundedServerStreamsEveryRequestFromTheCheckpointIndex) {
  serve(true);
  // The same prompt and settings run resident, straight on the model thread.
  GenerateRequest direct;
  // Prompt, token limit and top_k repeat what complete() sends.
  direct.prompt = "a";
  direct.max_tokens = 6;
  direct.top_k = 1;
  std::string resident;
  const ServerState& state = worker_->loaded_state();
  // The call waits for the job, so capturing locals by reference is fine; an empty string means
  // that it did not fail.
  ASSERT_EQ(worker_->run_on_worker_sync([&] {
    generate(
        direct, state.weights, state.config, state.tokenizer,
        [&](const std::string& piece) {
          resident += piece;
          return true;
        },
        nullptr);
  }),
            "");
  ASSERT_FALSE(resident.empty());
  const auto [streamed, log] =
      complete(R"(,"weight_stream":{"mode":"auto","prefetch":true})", false);
  EXPECT_EQ(streamed, resident);
  // The request asked for prefetch, yet the line must say prefetch=0: the bounded server's own
  // settings win. It reads the indexed checkpoint, not the split, so the shard deleted by the
  // other test is not missed.
  EXPECT_NE(log.find("[weight-stream] STAGED indexed checkpoint; hard ceiling=4096; prefetch=0\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[mlx-tarvo] stream layer 2/2\n"), std::string::npos) << log;
  // A stage that cannot be built is the route's failed request.
  const auto [refused, refused_log] = complete(R"(,"weight_stream":{"tier":"ram"})", false);
  // Here "error" is a plain string, whereas the failed job in the other test answers with an
  // object holding message and type.
  EXPECT_EQ(
      refused,
      R"(status 500: {"error":"bounded server requires streaming, SSD tier, no recompression"})");
  EXPECT_NE(
      refused_log.find("[chat] bounded server requires streaming, SSD tier, no recompression\n"),
      std::string::npos)
      << refused_log;
}

}  // namespace
}  // namespace quon
