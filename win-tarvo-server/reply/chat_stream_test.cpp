// The streamed reply's provider and the model-thread job runner: a provider runs its stream
// once, failures go in-band after what was streamed, errors of a job come back as text.
#include "win-tarvo-server/reply/chat_stream.h"

#include <gtest/gtest.h>

#include <thread>

#include "win-tarvo-server/reply/test_script.h"

namespace quon {
namespace {

using reply_test::CaptureSink;
using reply_test::ModelThread;
using reply_test::pieces;
using reply_test::ScriptedGenerator;

TEST(RunOnWorker, ReturnsTheJobsErrorText) {
  ModelThread model;
  std::thread::id ran_on;
  EXPECT_EQ(run_on_worker(model.submitter(), [&] { ran_on = std::this_thread::get_id(); }), "");
  EXPECT_EQ(ran_on, model.id());
  EXPECT_EQ(run_on_worker(model.submitter(), [] { throw std::runtime_error("bad shape"); }),
            "bad shape");
  EXPECT_EQ(run_on_worker(model.submitter(), [] { throw 42; }), "unknown exception");
}

const ChunkHead kHead{"chatcmpl-t", 7, "m"};
const std::string kPre =
    R"(data: {"id":"chatcmpl-t","object":"chat.completion.chunk","created":7,"model":"m","choices":[)";

TEST(ChatStream, SerialProviderStreamsOnceOnTheModelThread) {
  ModelThread model;
  auto gen = std::make_shared<ScriptedGenerator>(pieces({"Hello"}));
  auto provider =
      chat_stream_provider(ChatRequest{}, {gen, model.submitter(), false, {}, "m"}, kHead);
  CaptureSink capture;
  EXPECT_TRUE(provider(0, capture.sink));
  EXPECT_EQ(
      capture.out,
      kPre +
          R"({"index":0,"delta":{"role":"assistant","content":"Hello"},"finish_reason":null}]})"
          "\n\n" +
          kPre +
          R"({"index":0,"delta":{},"finish_reason":"stop"}]})"
          "\n\ndata: [DONE]\n\n");
  // A second call from the library writes nothing and runs no second generation.
  EXPECT_TRUE(provider(capture.out.size(), capture.sink));
  EXPECT_EQ(gen->delivered, 1);
  EXPECT_EQ(capture.done, 1);
}

TEST(ChatStream, FailureAfterStreamedContentGoesInBand) {
  ModelThread model;
  std::vector<std::string> words(6, "word ");
  auto gen = std::make_shared<ScriptedGenerator>(pieces(words));
  gen->fail_after = 5;
  gen->failure = "device lost";
  ChatRequest request;
  request.generate.include_usage = true;
  auto provider = chat_stream_provider(request, {gen, model.submitter(), false, {}, "m"}, kHead);
  CaptureSink capture;
  EXPECT_FALSE(provider(0, capture.sink));
  const std::string tail =
      kPre +
      R"({"index":0,"delta":{"role":"assistant","content":"[server error] device lost"},"finish_reason":null}]})"
      "\n\n" +
      kPre +
      R"({"index":0,"delta":{},"finish_reason":"error"}]})"
      "\n\ndata: [DONE]\n\n";
  ASSERT_GT(capture.out.size(), tail.size());
  EXPECT_EQ(capture.out.substr(capture.out.size() - tail.size()), tail);
  // What was streamed before the failure stays; no usage event follows an error.
  EXPECT_NE(capture.out.find(R"("content":"word)"), std::string::npos);
  EXPECT_EQ(capture.out.find("usage"), std::string::npos);
  EXPECT_EQ(capture.done, 1);
}

TEST(ChatStream, BatchSetupFailureAlsoGoesInBand) {
  auto gen = std::make_shared<ScriptedGenerator>(std::vector<reply_test::Step>{});
  gen->fail_after = 0;
  gen->failure = "row refused";
  auto provider = chat_stream_provider(ChatRequest{}, {gen, {}, true, {}, "m"}, kHead);
  CaptureSink capture;
  EXPECT_FALSE(provider(0, capture.sink));
  EXPECT_NE(capture.out.find(R"("content":"[server error] row refused")"), std::string::npos);
  EXPECT_NE(capture.out.find("data: [DONE]\n\n"), std::string::npos);
}

TEST(ChatStream, ChunkIdentity) {
  ChunkHead a = new_chunk_head("org/model");
  ChunkHead b = new_chunk_head("org/model");
  EXPECT_TRUE(a.id.starts_with("chatcmpl-"));
  EXPECT_EQ(a.id.size(), 9u + 24u);
  EXPECT_NE(a.id, b.id);
  EXPECT_GT(a.created, 1600000000);
  EXPECT_EQ(a.model, "org/model");
}

}  // namespace
}  // namespace quon
