// The inference worker: first load, leases, the job FIFO behind the batch, batch admission and
// failures, and the unload/reload lifecycle.
#include "win-tarvo-server/runtime/inference_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "win-tarvo-server/runtime/worker_test_support.h"

namespace quon {
namespace {

using testing_support::eventually;
using testing_support::TestEngine;
using testing_support::TestLoader;
using testing_support::TestRow;

TEST(MaxBatch, ReadsLeadingDigitsAndFloorsAtOne) {
  struct Case {
    const char* value;
    int32_t want;
  } cases[] = {{nullptr, 8}, {"", 8},  {"0", 1},   {"-3", 1},
               {"abc", 1},   {"4", 4}, {"8xy", 8}, {"16", 16}};
  for (const Case& c : cases) EXPECT_EQ(max_batch_from_env(c.value), c.want) << c.value;
}

TEST(Lifecycle, Names) {
  EXPECT_STREQ(lifecycle_name(Lifecycle::not_loaded), "not-loaded");
  EXPECT_STREQ(lifecycle_name(4), "error");
  EXPECT_STREQ(lifecycle_name(9), "unknown");
}

class Worker : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_shared<TestEngine>();
    set_batch_engine(engine_);
    unsetenv("QETA_NO_BATCH");
  }
  void TearDown() override {
    loader_.open();
    engine_->hold(false);
    worker_.reset();
    set_batch_engine(nullptr);
  }
  // Starts the worker on a loader thread, as the server does; returns once loading began.
  void start(int32_t max_batch, const std::string& model) {
    worker_ = std::make_unique<InferenceWorker>(max_batch);
    starter_ = std::async(std::launch::async, [this, model] { worker_->start(model); });
  }
  void start_ready(int32_t max_batch, const std::string& model = "/models/tiny") {
    start(max_batch, model);
    starter_.wait();
    ASSERT_EQ(worker_->lifecycle(), Lifecycle::ready);
  }

  TestLoader loader_;
  std::shared_ptr<TestEngine> engine_;
  std::unique_ptr<InferenceWorker> worker_;
  std::future<void> starter_;
};

TEST_F(Worker, BeforeTheFirstLoadEndsNothingIsGranted) {
  start(3, "gate:/models/tiny");
  loader_.wait_started(1);
  EXPECT_EQ(worker_->lifecycle(), Lifecycle::loading);
  EXPECT_FALSE(worker_->acquire_state());
  EXPECT_EQ(worker_->generation(), 0u);
  WorkerMetrics m = worker_->metrics();
  EXPECT_EQ(m.capacity, 3);
  EXPECT_EQ(m.slots_free, 3);
  ReloadResult r = worker_->reload("/models/other");
  EXPECT_FALSE(r.reloaded);
  EXPECT_EQ(r.error, "model is still loading; reload refused");
  EXPECT_EQ(r.state, "loading");
  EXPECT_EQ(r.generation, 0u);
  loader_.open();
  starter_.wait();
  EXPECT_EQ(worker_->lifecycle(), Lifecycle::ready);
  EXPECT_EQ(worker_->generation(), 1u);
  EXPECT_TRUE(loader_.requests()[0].interactive);
  EXPECT_TRUE(worker_->batch_enabled());
}

TEST_F(Worker, FailedFirstLoadKeepsServingJobs) {
  start(4, "bad:/nowhere");
  starter_.wait();
  EXPECT_EQ(worker_->lifecycle(), Lifecycle::error);
  EXPECT_EQ(worker_->last_error(), "cannot load bad:/nowhere");
  EXPECT_FALSE(worker_->acquire_state());
  EXPECT_TRUE(worker_->instances().empty());
  EXPECT_FALSE(worker_->batch_enabled());
  ReloadResult unload = worker_->unload();
  EXPECT_TRUE(unload.reloaded);
  EXPECT_EQ(unload.state, "not-loaded");
  ReloadResult r = worker_->reload("/models/tiny");
  EXPECT_TRUE(r.reloaded);
  EXPECT_EQ(r.generation, 1u);
  EXPECT_TRUE(worker_->last_error().empty());
}

TEST_F(Worker, RunOnWorkerSyncReportsErrors) {
  start_ready(1);
  EXPECT_EQ(worker_->run_on_worker_sync([] {}), "");
  EXPECT_EQ(worker_->run_on_worker_sync([] { throw std::runtime_error("boom"); }), "boom");
  EXPECT_EQ(worker_->run_on_worker_sync([] { throw 7; }), "unknown error");
  // An error without a message must still read as a failure.
  EXPECT_EQ(worker_->run_on_worker_sync([] { throw std::runtime_error(""); }), "unknown error");
}

TEST_F(Worker, LeasesReleaseOnce) {
  start_ready(1);
  StateLease lease = worker_->acquire_state();
  ASSERT_TRUE(lease);
  StateLease moved = std::move(lease);
  lease.release();
  moved.release();
  moved.release();
  StateLease refused;
  refused.release();
  // With every lease gone an unload does not wait.
  EXPECT_TRUE(worker_->unload().reloaded);
  EXPECT_FALSE(worker_->acquire_state());
}

TEST_F(Worker, JobsWaitForTheBatchAndRunInOrder) {
  start_ready(1);
  engine_->hold(true);
  auto row = std::make_shared<TestRow>("a", 3);
  std::future<void> done = worker_->submit_batch(row);
  engine_->wait_steps(1);
  for (int i = 0; i < 3; ++i) {
    worker_->submit([this, i] { engine_->note("job:" + std::to_string(i)); });
  }
  EXPECT_EQ(worker_->metrics().queue_depth, 3);
  engine_->hold(false);
  done.wait();
  std::string last = worker_->run_on_worker_sync([] {});
  EXPECT_EQ(last, "");
  std::vector<std::string> want = {"prefill:a", "step:1", "step:1", "step:1",
                                   "drained",   "job:0",  "job:1",  "job:2"};
  EXPECT_EQ(engine_->log(), want);
  EXPECT_FALSE(row->retired.load());
}

TEST_F(Worker, TicketsMoveToAdmittedWhenAJobStarts) {
  start_ready(4);
  engine_->hold(true);
  auto row = std::make_shared<TestRow>("a", 1);
  std::future<void> done = worker_->submit_batch(row);
  engine_->wait_steps(1);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> started;
  worker_->submit([&] {
    started.set_value();
    gate.wait();
  });
  worker_->submit([] {});
  worker_->submit([] {});
  engine_->hold(false);
  started.get_future().wait();
  // Starting the first job admitted all three waiting tickets.
  WorkerMetrics m = worker_->metrics();
  EXPECT_EQ(m.active, 3);
  EXPECT_EQ(m.queue_depth, 0);
  EXPECT_EQ(m.slots_free, 1);
  release.set_value();
  EXPECT_TRUE(eventually([&] { return worker_->metrics().active == 0; }));
  done.wait();
}

TEST(PrefillChunk, ReadsLeadingDigits) {
  struct Case {
    const char* value;
    int32_t want;
  } cases[] = {{nullptr, 256}, {"", 256}, {"abc", 256}, {"64", 64},
               {"100k", 100},  {"0", 0},  {"-5", 0}};
  for (const Case& c : cases) EXPECT_EQ(prefill_chunk_from_env(c.value), c.want) << c.value;
}

// Beside a decoding row a long prompt goes in by pieces of the chunk, a decode step after each;
// alone, a prompt goes in whole.
TEST_F(Worker, BesideDecodingRowsAPromptGoesInByPieces) {
  worker_ = std::make_unique<InferenceWorker>(4, 100);
  starter_ = std::async(std::launch::async, [this] { worker_->start("/models/tiny"); });
  starter_.wait();
  ASSERT_EQ(worker_->lifecycle(), Lifecycle::ready);
  engine_->hold(true);
  auto a = std::make_shared<TestRow>("a", 6);
  a->prompt = 130;
  std::future<void> a_done = worker_->submit_batch(a);
  engine_->wait_steps(1);
  auto b = std::make_shared<TestRow>("b", 2);
  b->prompt = 250;
  std::future<void> b_done = worker_->submit_batch(b);
  engine_->hold(false);
  a_done.wait();
  b_done.wait();
  const std::vector<std::string> log = engine_->log();
  const std::vector<std::string> want = {"piece:a:130", "step:1", "piece:b:100", "step:1",
                                         "piece:b:100", "step:1", "piece:b:50",  "step:2"};
  ASSERT_GE(log.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + want.size()), want);
  EXPECT_FALSE(a->retired.load());
  EXPECT_FALSE(b->retired.load());
}

// Beside a decoding row, prompts whose pieces the engine takes into its decode steps go in
// inside the steps, a budget of tokens per step across the rows in order; a prompt alone still
// goes in whole.
TEST_F(Worker, BesideDecodingRowsPiecesGoInsideTheSteps) {
  worker_ = std::make_unique<InferenceWorker>(4, 100);
  starter_ = std::async(std::launch::async, [this] { worker_->start("/models/tiny"); });
  starter_.wait();
  ASSERT_EQ(worker_->lifecycle(), Lifecycle::ready);
  engine_->hold(true);
  auto a = std::make_shared<TestRow>("a", 6);
  a->prompt = 130;
  a->mixes = true;
  std::future<void> a_done = worker_->submit_batch(a);
  engine_->wait_steps(1);
  auto b = std::make_shared<TestRow>("b", 2);
  b->prompt = 150;
  b->mixes = true;
  auto c = std::make_shared<TestRow>("c", 2);
  c->prompt = 10;
  c->mixes = true;
  std::future<void> b_done = worker_->submit_batch(b);
  std::future<void> c_done = worker_->submit_batch(c);
  engine_->hold(false);
  a_done.wait();
  b_done.wait();
  c_done.wait();
  const std::vector<std::string> log = engine_->log();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0], "piece:a:130");
  EXPECT_EQ(log[1], "step:1");
  // The first step beside a carries the starting budget (the fewest tokens a step with pieces
  // carries), b's first.
  EXPECT_EQ(log[2], "pieces:b:" + std::to_string(kMinPieceTokens) + ",");
  EXPECT_EQ(log[3], "step:1");
  int steps_with_pieces = 0;
  for (const std::string& e : log) steps_with_pieces += e.rfind("pieces:", 0) == 0;
  EXPECT_GE(steps_with_pieces, 2);
  EXPECT_EQ(b->fed, 150);
  EXPECT_EQ(c->fed, 10);
  EXPECT_EQ(std::count(log.begin(), log.end(), "piece:b:150"), 0);
  EXPECT_FALSE(a->retired.load());
  EXPECT_FALSE(b->retired.load());
  EXPECT_FALSE(c->retired.load());
}

TEST(PieceBudget, SizesTheNextStepToItsTime) {
  constexpr double S = kPieceStepSeconds;
  static_assert(kMinPieceTokens == 64, "the cases below are written for a floor of 64 tokens");
  struct Case {
    int32_t budget, fed;
    double seconds;
    int32_t cap, want;
  } cases[] = {
      {64, 64, S / 2, 256, 128},     // twice as fast as the step time: twice the tokens
      {64, 64, S / 4, 256, 128},     // at most twice the budget a step
      {128, 128, S * 2, 256, 64},    // twice as slow: half
      {200, 200, S * 4 / 3, 256, 150},
      // Never below the floor: a slow or noisy step cannot shrink the pieces to where the
      // forward's own costs outweigh theirs.
      {128, 128, S * 4, 256, 64},
      {96, 96, S * 16, 256, 64},
      {64, 64, S * 16, 8, 8},        // nor above the chunk setting
      {200, 200, S / 8, 256, 256},
      {64, 0, S, 256, 64},  // nothing fed: unchanged
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_piece_budget(c.budget, c.fed, c.seconds, c.cap), c.want)
        << c.budget << " " << c.fed << " " << c.seconds << " " << c.cap;
  }
}

// With the decoding rows' own step time as the base, the pieces' rate is what the step took
// beyond it, and the next pieces fill what the base leaves of the step time.
TEST(PieceBudget, LeavesTheDecodingRowsShareOutOfThePiecesRate) {
  constexpr double S = kPieceStepSeconds;
  struct Case {
    int32_t budget, fed;
    double seconds, base;
    int32_t cap, want;
  } cases[] = {
      {128, 128, S, S / 5, 256, 128},        // on time: unchanged
      {145, 145, S * 9 / 5, S / 5, 256, 72},  // 72.5: the rows' fifth is not the pieces'
      {64, 64, S / 2, S / 5, 256, 128},      // 170 fit, at most twice the budget
      {256, 256, S * 2, S * 3, 256, 128},    // a base longer than the step: none, as before
      {128, 128, S * 2, S / 5, 256, 64},     // 56 fit: the floor
      {64, 64, S * 2, S / 5, 8, 8},          // nor above the chunk setting
      {32, 0, S, S / 5, 256, 32},            // nothing fed: unchanged
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_piece_budget(c.budget, c.fed, c.seconds, c.cap, c.base), c.want)
        << c.budget << " " << c.fed << " " << c.seconds << " " << c.base << " " << c.cap;
  }
  // No base is the whole step as the pieces' time.
  EXPECT_EQ(next_piece_budget(200, 200, S * 2, 256, 0), next_piece_budget(200, 200, S * 2, 256));
}

// Where the decoding rows' step alone is long (a slow or loaded machine), the step with pieces
// grows so that the pieces keep their share of it, up to the longest step time; rows that fill
// even that leave the pieces the whole step.
TEST(PieceBudget, ThePiecesKeepTheirShareOfASlowStep) {
  struct Time {
    double base, want;
  } times[] = {{0, kPieceStepSeconds},    {0.1, kPieceStepSeconds},    {0.15, kPieceStepSeconds},
               {0.2, 0.8},                {0.225, 0.9},                {0.25, kPieceStepMaxSeconds},
               {0.6, kPieceStepMaxSeconds}, {3.0, kPieceStepMaxSeconds}};
  for (const Time& t : times) {
    EXPECT_DOUBLE_EQ(piece_step_seconds(t.base), t.want) << t.base;
    // Up to the longest step the pieces get at least their share of it.
    if (t.base > 0 && t.base <= kPieceStepMaxSeconds * (1.0 - kPieceShare)) {
      EXPECT_GE((t.want - t.base) / t.want, kPieceShare - 1e-9) << t.base;
    }
  }
  struct Case {
    int32_t budget, fed;
    double seconds, base;
    int32_t want;
  } cases[] = {
      {128, 128, 0.8, 0.2, 128},   // a step of 0.8 s, three quarters of it the pieces': unchanged
      {128, 128, 1.4, 0.2, 64},    // twice as slow: half
      {90, 90, 0.7, 0.3, 157},     // a step of 1 s: the pieces get 0.7 s (101 in 0.75 s)
      {256, 256, 2.4, 1.2, 106},   // rows past the longest step: the whole step, 1 s, counts
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_piece_budget(c.budget, c.fed, c.seconds, 512, c.base), c.want)
        << c.budget << " " << c.fed << " " << c.seconds << " " << c.base;
  }
}

// A running job and a decoding row each count as work in hand; idle only once both are done.
TEST_F(Worker, IdleOnlyWithNoJobAndNoRowInHand) {
  start_ready(4);
  EXPECT_TRUE(worker_->idle());
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> started;
  worker_->submit([&started, gate] {
    started.set_value();
    gate.wait();
  });
  started.get_future().wait();
  EXPECT_FALSE(worker_->idle());
  release.set_value();
  EXPECT_TRUE(eventually([&] { return worker_->idle(); }));
  engine_->hold(true);
  auto row = std::make_shared<TestRow>("a", 2);
  std::future<void> done = worker_->submit_batch(row);
  EXPECT_FALSE(worker_->idle());
  engine_->wait_steps(1);
  EXPECT_FALSE(worker_->idle());
  engine_->hold(false);
  done.wait();
  EXPECT_TRUE(eventually([&] { return worker_->idle(); }));
}

TEST_F(Worker, AdmissionIsFirstComeUpToCapacity) {
  start_ready(4);
  engine_->hold(true);
  // Hold the model thread in a job so all six rows are pending together.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> started;
  worker_->submit([&started, gate] {
    started.set_value();
    gate.wait();
  });
  started.get_future().wait();
  std::vector<std::future<void>> futures;
  std::vector<std::shared_ptr<TestRow>> rows;
  for (int i = 0; i < 6; ++i) {
    rows.push_back(std::make_shared<TestRow>(std::to_string(i), i < 2 ? 1 : 2));
    futures.push_back(worker_->submit_batch(rows.back()));
  }
  release.set_value();
  engine_->wait_steps(1);
  std::vector<std::string> log = engine_->log();
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log[4], "step:4");
  engine_->hold(false);
  for (auto& f : futures) f.wait();
  for (auto& r : rows) EXPECT_FALSE(r->retired.load()) << r->name;
}

TEST_F(Worker, FailingPrefillRetiresItsRowsWhileTheOthersGoOn) {
  start_ready(4);
  engine_->hold(true);
  auto a = std::make_shared<TestRow>("a", 3);
  auto fa = worker_->submit_batch(a);
  engine_->wait_steps(1);
  // Both are admitted in the next pass: b fails its prefill, c comes after it.
  auto b = std::make_shared<TestRow>("b", 1);
  b->fail_prefill = true;
  auto c = std::make_shared<TestRow>("c", 1);
  auto fb = worker_->submit_batch(b);
  auto fc = worker_->submit_batch(c);
  engine_->hold(false);
  ASSERT_EQ(fb.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ASSERT_EQ(fc.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  fa.wait();
  EXPECT_TRUE(b->retired.load());
  EXPECT_EQ(b->error, "prompt too long for b");
  EXPECT_TRUE(c->retired.load());
  EXPECT_EQ(c->error, "prompt too long for b");
  EXPECT_FALSE(a->retired.load());
  EXPECT_EQ(a->remaining, 0);
}

TEST_F(Worker, FailedStepRetiresActiveRowsAndKeepsPendingOnes) {
  start_ready(3);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> started;
  worker_->submit([&started, gate] {
    started.set_value();
    gate.wait();
  });
  started.get_future().wait();
  std::vector<std::shared_ptr<TestRow>> rows;
  std::vector<std::future<void>> futures;
  for (int i = 0; i < 4; ++i) {
    rows.push_back(std::make_shared<TestRow>(std::to_string(i), 2));
    futures.push_back(worker_->submit_batch(rows.back()));
  }
  rows[1]->fail_step = true;
  release.set_value();
  for (auto& f : futures) ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(rows[i]->retired.load()) << i;
    EXPECT_EQ(rows[i]->error, "device lost");
  }
  // The fourth was still pending and is served afterwards.
  EXPECT_FALSE(rows[3]->retired.load());
  EXPECT_EQ(rows[3]->remaining, 0);
}

// A job's sequence (row "a", as a single-sequence decode hands itself over) decodes in the batch
// beside the rows that wait: it comes back once they are done, and the next time it ends there
// and the row beside it goes on after the job.
TEST_F(Worker, AJobsSequenceDecodesBesideWaitingRowsAndComesBackAlone) {
  start_ready(4);
  std::promise<void> b_waits, c_waits;
  std::shared_future<void> b_gate = b_waits.get_future().share();
  std::shared_future<void> c_gate = c_waits.get_future().share();
  auto a = std::make_shared<TestRow>("a", 5);
  std::vector<bool> seen;  // rows waiting, then back alone, for each of the two stays
  // c is sent only once the first stay is over: sent as soon as b is done, it could still find
  // a in the batch and keep it there.
  std::promise<void> started, first_stay, job_done;
  worker_->submit([&, b_gate, c_gate] {
    seen.push_back(worker_->rows_waiting());  // none yet
    started.set_value();
    for (const std::shared_future<void>* gate : {&b_gate, &c_gate}) {
      gate->wait();
      seen.push_back(worker_->rows_waiting());
      seen.push_back(worker_->decode_beside(a));
      if (gate == &b_gate) first_stay.set_value();
    }
    job_done.set_value();
  });
  started.get_future().wait();
  auto b = std::make_shared<TestRow>("b", 2);
  std::future<void> b_done = worker_->submit_batch(b);
  b_waits.set_value();
  first_stay.get_future().wait();
  EXPECT_EQ(b_done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto c = std::make_shared<TestRow>("c", 10);
  std::future<void> c_done = worker_->submit_batch(c);
  c_waits.set_value();
  job_done.get_future().wait();
  ASSERT_EQ(c_done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(seen, (std::vector<bool>{false, true, true, true, false}));
  std::vector<std::string> want = {"prefill:b", "step:2", "step:2", "prefill:c",
                                   "step:2",    "step:2", "step:2"};
  for (int i = 0; i < 7; ++i) want.push_back("step:1");
  want.push_back("drained");
  EXPECT_EQ(engine_->log(), want);
  EXPECT_EQ(a->remaining, 0);
  EXPECT_EQ(c->remaining, 0);
  for (const auto& r : {a, b, c}) EXPECT_FALSE(r->retired.load()) << r->name;
}

TEST_F(Worker, TheLoneClaimIsGrantedOnceAndOnlyToAnIdleWorker) {
  start_ready(4);
  std::shared_ptr<void> first = worker_->claim_lone_decode();
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(worker_->idle());
  EXPECT_EQ(worker_->claim_lone_decode(), nullptr);
  first.reset();
  EXPECT_TRUE(worker_->idle());
  std::shared_ptr<void> again = worker_->claim_lone_decode();
  EXPECT_NE(again, nullptr);
  again.reset();
  // Not while a row is in hand.
  engine_->hold(true);
  auto row = std::make_shared<TestRow>("a", 2);
  std::future<void> done = worker_->submit_batch(row);
  EXPECT_EQ(worker_->claim_lone_decode(), nullptr);
  engine_->hold(false);
  done.wait();
  EXPECT_TRUE(eventually([&] { return worker_->idle(); }));
  // Nor while a job is queued or running.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::promise<void> started;
  worker_->submit([&started, gate] {
    started.set_value();
    gate.wait();
  });
  started.get_future().wait();
  EXPECT_EQ(worker_->claim_lone_decode(), nullptr);
  release.set_value();
  EXPECT_TRUE(eventually([&] { return worker_->idle(); }));
  // The last owner of a claim may drop it inside a job, as a reply's closure does.
  std::shared_ptr<void> held = worker_->claim_lone_decode();
  ASSERT_NE(held, nullptr);
  worker_->submit_joining([held = std::move(held)]() mutable { held.reset(); });
  EXPECT_EQ(worker_->run_on_worker_sync([] {}), "");
  EXPECT_TRUE(eventually([&] { return worker_->idle(); }));
}

// The job of a request routed alone, submitted after rows that came meanwhile, runs between
// their passes and its row shares their steps; a plain job still waits for the batch to drain.
TEST_F(Worker, AJoiningJobRunsBesideTheBatchAndItsRowSharesTheSteps) {
  start_ready(4);
  engine_->hold(true);
  auto b = std::make_shared<TestRow>("b", 4);
  std::future<void> b_done = worker_->submit_batch(b);
  engine_->wait_steps(1);
  auto a = std::make_shared<TestRow>("a", 2);
  std::vector<bool> in_hand;
  worker_->submit([this] { engine_->note("job"); });
  std::promise<void> a_served;
  worker_->submit_joining([&] {
    in_hand.push_back(worker_->batch_in_hand());
    worker_->serve_row(a);
    engine_->note("joined:done");
    a_served.set_value();
  });
  engine_->hold(false);
  ASSERT_EQ(a_served.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  b_done.wait();
  EXPECT_EQ(worker_->run_on_worker_sync([] {}), "");
  EXPECT_EQ(in_hand, std::vector<bool>{true});
  const std::vector<std::string> log = engine_->log();
  auto at = [&](const std::string& e) { return std::find(log.begin(), log.end(), e) - log.begin(); };
  // The joining job's row steps beside b, well before the batch drains; the plain job after.
  EXPECT_LT(at("prefill:a"), at("drained")) << testing::PrintToString(log);
  EXPECT_NE(std::find(log.begin(), log.end(), "step:2"), log.end()) << testing::PrintToString(log);
  EXPECT_LT(at("joined:done"), at("job")) << testing::PrintToString(log);
  EXPECT_LT(at("drained"), at("job")) << testing::PrintToString(log);
  EXPECT_EQ(a->remaining, 0);
  EXPECT_EQ(b->remaining, 0);
  EXPECT_FALSE(a->retired.load());
  EXPECT_FALSE(b->retired.load());
}

// With room for one row only, a joining job keeps its place behind the batch like any job.
TEST_F(Worker, WithOneRowAJoiningJobWaitsForTheBatch) {
  start_ready(1);
  engine_->hold(true);
  auto row = std::make_shared<TestRow>("a", 3);
  std::future<void> done = worker_->submit_batch(row);
  engine_->wait_steps(1);
  worker_->submit_joining([this] {
    engine_->note(worker_->batch_in_hand() ? "job:in-hand" : "job:alone");
  });
  engine_->hold(false);
  done.wait();
  EXPECT_EQ(worker_->run_on_worker_sync([] {}), "");
  std::vector<std::string> want = {"prefill:a", "step:1", "step:1", "step:1", "drained",
                                   "job:alone"};
  EXPECT_EQ(engine_->log(), want);
}

// A prompt admitted beside the job's sequence goes in by pieces inside the steps that sequence
// shares; the sequence comes back once the row whose prompt that was has ended.
TEST_F(Worker, APromptAdmittedBesideTheJobsSequenceGoesInsideItsSteps) {
  worker_ = std::make_unique<InferenceWorker>(4, 100);
  starter_ = std::async(std::launch::async, [this] { worker_->start("/models/tiny"); });
  starter_.wait();
  ASSERT_EQ(worker_->lifecycle(), Lifecycle::ready);
  std::promise<void> waits;
  std::shared_future<void> gate = waits.get_future().share();
  auto a = std::make_shared<TestRow>("a", 20);
  std::promise<void> started;
  std::promise<bool> back;
  worker_->submit([&, gate] {
    started.set_value();
    gate.wait();
    back.set_value(worker_->rows_waiting() && worker_->decode_beside(a));
  });
  started.get_future().wait();
  auto b = std::make_shared<TestRow>("b", 2);
  b->prompt = 150;
  b->mixes = true;
  std::future<void> b_done = worker_->submit_batch(b);
  waits.set_value();
  EXPECT_TRUE(back.get_future().get());
  ASSERT_EQ(b_done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const std::vector<std::string> log = engine_->log();
  ASSERT_GE(log.size(), 3u);
  // No prompt went in whole: the first step already carries b's first piece beside a.
  EXPECT_EQ(log[0], "pieces:b:" + std::to_string(kMinPieceTokens) + ",");
  EXPECT_EQ(log[1], "step:1");
  int fed = 0;
  for (const std::string& e : log) {
    EXPECT_NE(e.rfind("piece:", 0), 0u) << e;
    if (e.rfind("pieces:b:", 0) == 0) fed += std::atoi(e.c_str() + 9);
  }
  EXPECT_EQ(fed, 150);
  EXPECT_EQ(b->fed, 150);
  EXPECT_EQ(b->remaining, 0);
  EXPECT_GT(a->remaining, 0) << "a ended in the batch";
  EXPECT_FALSE(a->retired.load());
  EXPECT_FALSE(b->retired.load());
}

// With room for one row only, the rows that wait are no reason to leave the job's sequence; a
// failed step with it in the batch retires it with the others.
TEST_F(Worker, TheJobsSequenceLeavesOnlyWithRoomBesideItAndFailsWithTheBatch) {
  for (const int capacity : {1, 2}) {
    SCOPED_TRACE(capacity);
    start_ready(capacity);
    std::promise<void> waits;
    std::shared_future<void> gate = waits.get_future().share();
    auto a = std::make_shared<TestRow>("a", 5);
    auto b = std::make_shared<TestRow>("b", 3);
    b->fail_step = true;
    std::promise<void> started;
    std::promise<std::vector<bool>> seen;
    worker_->submit([&, gate] {
      started.set_value();
      gate.wait();
      const bool waiting = worker_->rows_waiting();
      seen.set_value({waiting, waiting && worker_->decode_beside(a)});
    });
    started.get_future().wait();
    std::future<void> b_done = worker_->submit_batch(b);
    waits.set_value();
    const std::vector<bool> got = seen.get_future().get();
    ASSERT_EQ(b_done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(got, (std::vector<bool>{capacity > 1, false}));
    EXPECT_EQ(a->retired.load(), capacity > 1);
    EXPECT_EQ(a->error, capacity > 1 ? "device lost" : "");
    EXPECT_TRUE(b->retired.load());
    worker_.reset();
  }
}

TEST_F(Worker, RowCapacityStaysOneAfterAFailedFirstLoad) {
  start(4, "bad:/nowhere");
  starter_.wait();
  ASSERT_TRUE(worker_->reload("/models/tiny").reloaded);
  std::promise<void> started, release;
  std::shared_future<void> gate = release.get_future().share();
  worker_->submit([&started, gate] {
    started.set_value();
    gate.wait();
  });
  started.get_future().wait();
  auto a = std::make_shared<TestRow>("a", 2);
  auto b = std::make_shared<TestRow>("b", 2);
  auto fa = worker_->submit_batch(a);
  auto fb = worker_->submit_batch(b);
  release.set_value();
  fa.wait();
  fb.wait();
  // A job runs only after the pass that completed the last row has ended.
  worker_->run_on_worker_sync([] {});
  std::vector<std::string> want = {"prefill:a", "step:1", "step:1", "drained",
                                   "prefill:b", "step:1", "step:1", "drained"};
  EXPECT_EQ(engine_->log(), want);
}

TEST_F(Worker, ReloadAndUnloadLifecycle) {
  // Hooks stay registered for the life of the process, so the count lives as long.
  static std::atomic<int> resets{0};
  InferenceWorker::add_load_reset_hook([] { ++resets; });
  resets = 0;
  start_ready(2, "/models/first");
  EXPECT_EQ(resets, 1);
  ReloadResult r = worker_->reload("/models/second");
  EXPECT_TRUE(r.reloaded);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.state, "ready");
  EXPECT_EQ(r.generation, 2u);
  EXPECT_FALSE(loader_.requests().back().interactive);
  ASSERT_EQ(worker_->instances().size(), 1u);
  EXPECT_EQ(worker_->instances()[0].id, "second");
  EXPECT_EQ(worker_->instances()[0].state, "loaded");

  ReloadResult bad = worker_->reload("bad:/x");
  EXPECT_FALSE(bad.reloaded);
  EXPECT_EQ(bad.state, "error");
  EXPECT_EQ(bad.error, "cannot load bad:/x");
  EXPECT_EQ(bad.generation, 2u);
  EXPECT_TRUE(worker_->instances().empty());
  EXPECT_EQ(worker_->model_dir(), "");
  EXPECT_EQ(worker_->loaded_state().config.arch, "");

  ReloadResult u = worker_->unload();
  EXPECT_TRUE(u.reloaded);
  EXPECT_EQ(u.state, "not-loaded");
  EXPECT_EQ(u.generation, 2u);
  EXPECT_EQ(worker_->last_error(), "cannot load bad:/x");
  EXPECT_TRUE(worker_->unload().reloaded);
  EXPECT_TRUE(worker_->reload("/models/third").reloaded);
  EXPECT_EQ(worker_->generation(), 3u);
  // One before each of the four loads, one after each of the two unloads, and one more to clear
  // what the failed load may have left.
  EXPECT_EQ(resets, 7);
}

TEST_F(Worker, ConcurrentReloadIsRefusedAtOnce) {
  start_ready(1);
  loader_.close();
  auto first = std::async(std::launch::async, [&] { return worker_->reload("gate:/models/b"); });
  loader_.wait_started(2);
  ReloadResult second = worker_->reload("/models/c");
  EXPECT_FALSE(second.reloaded);
  EXPECT_EQ(second.error, "another reload is already in progress");
  EXPECT_EQ(second.state, "loading");
  ReloadResult unload = worker_->unload();
  EXPECT_EQ(unload.error, "another reload is already in progress");
  loader_.open();
  EXPECT_TRUE(first.get().reloaded);
}

TEST_F(Worker, ReloadWaitsForHeldLeases) {
  start_ready(1);
  StateLease lease = worker_->acquire_state();
  auto reload = std::async(std::launch::async, [&] { return worker_->reload("/models/b"); });
  ASSERT_TRUE(eventually([&] { return worker_->lifecycle() == Lifecycle::unloading; }));
  EXPECT_FALSE(worker_->acquire_state());
  EXPECT_EQ(reload.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ReloadResult during = worker_->unload();
  EXPECT_EQ(during.error, "another reload is already in progress");
  lease.release();
  EXPECT_TRUE(reload.get().reloaded);
}

TEST_F(Worker, NoBatchSwitchAppliesToTheFirstLoadOnly) {
  setenv("QETA_NO_BATCH", "", 1);
  start_ready(2);
  EXPECT_FALSE(worker_->batch_enabled());
  EXPECT_TRUE(worker_->reload("/models/b").reloaded);
  EXPECT_TRUE(worker_->batch_enabled());
}

}  // namespace
}  // namespace quon
