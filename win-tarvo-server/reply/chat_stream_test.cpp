// The streamed reply's provider and the model-thread job runner: a provider runs its stream
// once, failures go in-band after what was streamed, errors of a job come back as text.
#include "win-tarvo-server/reply/chat_stream.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "win-tarvo-server/reply/test_script.h"

namespace quon {
namespace {

using reply_test::CaptureSink;
using reply_test::ModelThread;
using reply_test::pieces;
using reply_test::ScriptedGenerator;
using reply_test::Step;

TEST(RunOnWorker, ReturnsTheJobsErrorText) {
  ModelThread model;
  std::thread::id ran_on;
  // Capturing by reference works because run_on_worker returns after the job has ended.
  EXPECT_EQ(run_on_worker(model.submitter(), [&] { ran_on = std::this_thread::get_id(); }), "");
  EXPECT_EQ(ran_on, model.id());
  // The calls share one model thread, so the next one also shows that a throwing job does not end
  // it.
  EXPECT_EQ(run_on_worker(model.submitter(), [] { throw std::runtime_error("bad shape"); }),
            "bad shape");
  // An int is no std::exception and takes the catch-all branch, which has no message to pass on.
  EXPECT_EQ(run_on_worker(model.submitter(), [] { throw 42; }), "unknown exception");
}

// A fixed identity in place of new_chunk_head makes the events predictable byte for byte. kPre
// spells out the same three values and has to change with it.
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
  // One piece and one done call after two provider calls: the record's started flag turned the
  // second away.
  EXPECT_EQ(gen->delivered, 1);
  EXPECT_EQ(capture.done, 1);
}

TEST(ChatStream, FailureAfterStreamedContentGoesInBand) {
  ModelThread model;
  std::vector<std::string> words(6, "word ");
  auto gen = std::make_shared<ScriptedGenerator>(pieces(words));
  // Five of the six words go out before the failure, so there is streamed content for the error to
  // follow.
  gen->fail_after = 5;
  gen->failure = "device lost";
  ChatRequest request;
  // Usage is asked for, so its absence below is due to the error and not to the request.
  request.generate.include_usage = true;
  auto provider = chat_stream_provider(request, {gen, model.submitter(), false, {}, "m"}, kHead);
  CaptureSink capture;
  // False although the stream was ended properly with its marker and one done call: a failed
  // generation closes the queue as failed.
  EXPECT_FALSE(provider(0, capture.sink));
  const std::string tail =
      kPre +
      R"({"index":0,"delta":{"role":"assistant","content":"[server error] device lost"},"finish_reason":null}]})"
      "\n\n" +
      kPre +
      R"({"index":0,"delta":{},"finish_reason":"error"}]})"
      "\n\ndata: [DONE]\n\n";
  // Guards the subtraction below, which would wrap round if the output were shorter than the tail.
  // Comparing the tail alone leaves open how the earlier words are grouped into events.
  ASSERT_GT(capture.out.size(), tail.size());
  EXPECT_EQ(capture.out.substr(capture.out.size() - tail.size()), tail);
  // What was streamed before the failure stays; no usage event follows an error.
  EXPECT_NE(capture.out.find(R"("content":"word)"), std::string::npos);
  EXPECT_EQ(capture.out.find("usage"), std::string::npos);
  EXPECT_EQ(capture.done, 1);
}

// The submitter is empty because the batch path runs the generator on a thread of its own and does
// not call it. Failing before the first piece makes the error the first event, which is why error
// chunks carry the role.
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

// A client socket whose writes hang until released, as when the client reads nothing.
struct StuckSocket {
  StuckSocket() {
    sink.write = [this](const char* data, size_t size) {
      std::unique_lock<std::mutex> lock(mu);
      // Holds up the thread that drains the queue, just as a full socket buffer would.
      cv.wait(lock, [this] { return released; });
      out.append(data, size);
      return true;
    };
    sink.done = [this] { ++done; };
  }
  void release() {
    {
      // Changed under the mutex, or a writer between its check and its sleep could miss the
      // notification.
      std::lock_guard<std::mutex> lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  httplib::DataSink sink;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::string out;
  int done = 0;
};

// Covers both ways of generating, since each has its own thread that a stuck client could hold up.
TEST(ChatStream, ClientThatReadsNothingEndsItsStreamAndHoldsNoOneElse) {
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch row" : "single job");
    ModelThread model;
    std::vector<Step> steps(3000, {"word ", {-0.5f, {{2, -1.5f}, {3, -2.5f}}}});
    auto gen = std::make_shared<ScriptedGenerator>(steps);
    // At this pace 3000 pieces need about three seconds, ten times the stall limit set below, so
    // giving up is easy to tell from running to the end.
    gen->pace = std::chrono::milliseconds(1);
    ChatRequest request;
    request.generate.max_tokens = 3000;
    request.generate.logprobs = true;
    StreamBackend backend{gen, model.submitter(), batch, {}, "m"};
    backend.queue.capacity = 4096;
    backend.queue.stall = std::chrono::milliseconds(300);
    auto provider = chat_stream_provider(request, backend, kHead);
    StuckSocket socket;
    // The provider blocks in the socket's write until release(), so it needs a thread other than
    // the test's.
    auto http = std::async(std::launch::async, [&] { return provider(0, socket.sink); });
    // While the socket stays stuck the generation ends, well before its 3000 pieces, and the
    // model thread takes the next job.
    const auto start = std::chrono::steady_clock::now();
    while (!gen->finished) {
      ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A bound well above what the stall limit should let through, yet clearly short of the full
    // 3000.
    EXPECT_LT(gen->delivered, 2000);
    // Has to come before release(): an empty job that returns now shows that the model thread is
    // free while the client is still stuck.
    EXPECT_EQ(run_on_worker(model.submitter(), [] {}), "");
    socket.release();
    // The stream was given up: the provider reports failure, done is not called and no end marker
    // follows, though the write that was hanging still delivers its content.
    EXPECT_FALSE(http.get());
    EXPECT_EQ(socket.done, 0);
    EXPECT_NE(socket.out.find(R"("content":"word)"), std::string::npos);
    EXPECT_EQ(socket.out.find("[DONE]"), std::string::npos);
  }
}

TEST(ChatStream, ChunkIdentity) {
  ChunkHead a = new_chunk_head("org/model");
  ChunkHead b = new_chunk_head("org/model");
  EXPECT_TRUE(a.id.starts_with("chatcmpl-"));
  // Nine characters of "chatcmpl-" plus 24 hex digits.
  EXPECT_EQ(a.id.size(), 9u + 24u);
  EXPECT_NE(a.id, b.id);
  // A lower bound in seconds, which an unset or zero time would fail.
  EXPECT_GT(a.created, 1600000000);
  EXPECT_EQ(a.model, "org/model");
}

}  // namespace
}  // namespace quon
