// The worker's continuous batch over the generation engine and its tiny test architecture:
// batched rows give the texts of single runs, and a failing prefill completes its own row only.
#include "win-tarvo-server/runtime/engine_batch.h"

#include <gtest/gtest.h>

#include <future>

#include "win-tarvo-server/generate/engine/testdata/tiny_arch.h"
#include "win-tarvo-server/generate/state/stream_owner.h"
#include "win-tarvo-server/runtime/inference_worker.h"

namespace quon {
namespace {

// Drives small requests through a real InferenceWorker whose batch comes from make_engine_batch,
// and compares the streamed text with the fixture's expected tokens. Each request becomes a
// BatchSeq with its own row state, is wrapped in an EngineRow and submitted; the future tells when
// the row is done, and wait() then gives its error text, empty on success. The loader and the
// batch engine are installed before the worker starts and taken out after it is destroyed.
struct Collected {
  std::string text;
};

// The callback holds a reference to `out`, so the Collected must outlive the decoding of the
// returned sequence.
std::shared_ptr<BatchSeq> make_seq(const tiny::Case& c, Collected& out, bool poisoned = false) {
  auto request = std::make_shared<GenerateRequest>();
  request->prompt = c.prompt;
  request->max_tokens = c.max_tokens;
  // One candidate per token leaves nothing to chance, so the text can be compared with a fixed
  // expectation.
  request->top_k = 1;
  auto state = arch_new_row_state(tiny::kArch);
  static_cast<tiny::RowState&>(*state).poisoned = poisoned;
  return std::make_shared<BatchSeq>(request, tiny::tokenizer(), state,
                                    [&out](const std::string& piece) {
                                      out.text += piece;
                                      return true;
                                    });
}

class EngineBatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tiny::register_arch();
    stream_owner_slot().store(0);
    set_model_loader([](const LoadRequest& req) {
      ServerState s;
      s.weights = tiny::fixture().weights;
      s.config = tiny::config();
      s.tokenizer = tiny::tokenizer();
      s.model_dir = req.model;
      return s;
    });
    set_batch_engine(make_engine_batch());
    worker_ = std::make_unique<InferenceWorker>(4);
    worker_->start("/models/tiny");
    ASSERT_EQ(worker_->lifecycle(), Lifecycle::ready);
    ASSERT_TRUE(worker_->batch_enabled());
  }
  void TearDown() override {
    // The worker goes before the loader and the engine are cleared, so it is not left running
    // while they change.
    worker_.reset();
    set_batch_engine(nullptr);
    set_model_loader(nullptr);
  }
  std::unique_ptr<InferenceWorker> worker_;
};

TEST_F(EngineBatchTest, RowsDecodeTogetherAsTheyWouldAlone) {
  const char* names[] = {"row0", "row1", "row2"};
  Collected out[3];
  std::vector<std::shared_ptr<BatchSeq>> seqs;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 3; ++i) {
    seqs.push_back(make_seq(tiny::fixture().get(names[i]), out[i]));
    done.push_back(worker_->submit_batch(std::make_shared<EngineRow>(seqs.back())));
  }
  // The bounded wait turns a stuck batch into a failed assertion, before the wait() calls below,
  // which have no time limit here.
  for (auto& f : done) ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(seqs[i]->wait(), "") << names[i];
    EXPECT_EQ(out[i].text, tiny::detok(tiny::fixture().get(names[i]).tokens)) << names[i];
  }
}

TEST_F(EngineBatchTest, PoisonedPrefillCompletesItsRowWithTheError) {
  Collected ok_out, bad_out;
  auto ok = make_seq(tiny::fixture().get("row0"), ok_out);
  auto bad = make_seq(tiny::fixture().get("row1"), bad_out, /*poisoned=*/true);
  // The healthy row goes in just before the poisoned one, so its full text below shows that the
  // neighbour's error did not reach it.
  auto f_ok = worker_->submit_batch(std::make_shared<EngineRow>(ok));
  auto f_bad = worker_->submit_batch(std::make_shared<EngineRow>(bad));
  ASSERT_EQ(f_bad.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_EQ(f_ok.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(bad->wait(), "tiny: poisoned row");
  EXPECT_EQ(ok->wait(), "");
  EXPECT_EQ(ok_out.text, tiny::detok(tiny::fixture().get("row0").tokens));
}

}  // namespace
}  // namespace quon
