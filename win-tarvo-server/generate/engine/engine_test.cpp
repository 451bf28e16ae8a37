// Single-sequence generation and continuous batching over the tiny test architecture, against
// the greedy tokens of its numpy reference: admission, the model-thread rule, chunked prefill,
// batch rows (one failing), and the deferred cache clear.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "win-tarvo-server/generate/engine/batch.h"
#include "win-tarvo-server/generate/engine/deferred_clear.h"
#include "win-tarvo-server/generate/engine/generate.h"
#include "win-tarvo-server/generate/engine/model_thread.h"
#include "win-tarvo-server/generate/engine/testdata/tiny_arch.h"
#include "win-tarvo-server/generate/state/stream_owner.h"
#include "win-tarvo-server/kvcache/chunk_accounting.h"

namespace quon {
namespace {

// Runs single-sequence and batched generation on a tiny architecture and compares the text with
// recorded reference tokens. Single runs go through `run_generate`, which gathers streamed pieces
// into a string. Batched runs build rows with `make_row` and pass them to `serve`, which admits
// them and steps until no row is active. The `Engine` fixture registers the architecture and
// resets the process-wide owner slot and forward counters before each of its tests. Environment
// variables and the deferred-clear countdown are process-wide too, so tests that set a variable
// remove it again.
GenerateRequest greedy_request(const std::string& prompt, int max_tokens) {
  GenerateRequest r;
  r.prompt = prompt;
  r.max_tokens = max_tokens;
  r.top_k = 1;
  r.temperature = 0.7f;  // top_k 1 alone makes the request greedy
  return r;
}

// The consumer here accepts each piece, so decoding ends by the request's own limits and not by
// refusal. Exceptions from `generate` pass through to the caller. A different `cfg` changes only
// the configuration: weights and tokenizer stay those of the tiny fixture.
std::string run_generate(const GenerateRequest& r, GenerateStats* stats = nullptr,
                         const ModelConfig& cfg = tiny::config()) {
  std::string text;
  generate(
      r, tiny::fixture().weights, cfg, tiny::tokenizer(),
      [&](const std::string& piece) {
        text += piece;
        return true;
      },
      stats);
  return text;
}

// The counters and the owner slot outlive a single test, so they are reset here. With the slot
// back at 0, tests can call the engine without claiming the thread first, and a claim made by one
// test does not carry over to the next.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    tiny::register_arch();
    stream_owner_slot().store(0);
    tiny::forward_calls() = 0;
    tiny::tokens_forwarded() = 0;
  }
};

TEST_F(Engine, GreedyTokensEqualTheNumpyReference) {
  for (const char* name : {"short", "long_a", "long_b", "row0", "row1", "row2"}) {
    const tiny::Case& c = tiny::fixture().get(name);
    GenerateStats stats;
    EXPECT_EQ(run_generate(greedy_request(c.prompt, c.max_tokens), &stats), tiny::detok(c.tokens))
        << name;
    // Comparing with the byte length works because the tiny tokenizer yields one token per byte
    // for these prompts.
    EXPECT_EQ(stats.prompt_tokens, c.prompt.size());
  }
}

TEST_F(Engine, UnknownArchitectureNamesTheRegistered) {
  ModelConfig cfg = tiny::config();
  // `generate` looks the architecture up before it encodes the prompt, so the registry's error
  // surfaces before admission or any forward.
  cfg.arch = "Nope";
  try {
    run_generate(greedy_request("abc", 2), nullptr, cfg);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "ArchRegistry: unknown arch 'Nope'; registered archs: TinyStateForCausalLM");
  }
}

TEST_F(Engine, AdmissionAgainstTheServingContext) {
  ModelConfig cfg = tiny::config();
  // A row is admitted when the context is positive, `max_tokens` is not negative and the prompt
  // leaves enough room. With context 10 and prompt 4 there are 6 tokens left, so 6 passes and 7
  // fails. A full prompt of 10 still passes with 0 output tokens. The -1 row is refused by the
  // sign check alone, since 6 >= -1 would hold.
  struct Row {
    int context;
    int prompt_len;
    int max_tokens;
    bool admitted;
  } rows[] = {{0, 3, 0, false}, {10, 10, 0, true}, {10, 10, 1, false},
              {10, 4, 6, true}, {10, 4, 7, false}, {10, 4, -1, false}};
  for (const Row& row : rows) {
    cfg.max_position_embeddings = row.context;
    GenerateRequest r = greedy_request(std::string(row.prompt_len, 'a'), row.max_tokens);
    if (row.admitted) {
      EXPECT_NO_THROW(admit_prompt(r, cfg, tiny::tokenizer(), nullptr)) << row.context;
    } else {
      try {
        admit_prompt(r, cfg, tiny::tokenizer(), nullptr);
        // `ADD_FAILURE` records the miss and carries on, so the remaining rows are still checked;
        // `FAIL` would leave the test at the first one.
        ADD_FAILURE() << row.context << " " << row.max_tokens;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "prompt plus output exceeds admitted serving context");
      }
    }
  }
}

TEST_F(Engine, EmptyPromptCallsNothing) {
  GenerateStats stats;
  // A non-zero start value shows that the 0 expected below was really written by `admit_prompt`,
  // which fills the stats before `generate` returns early for an empty token list.
  stats.prompt_tokens = 7;
  int calls = 0;
  generate(
      greedy_request("", 4), tiny::fixture().weights, tiny::config(), tiny::tokenizer(),
      [&](const std::string&) { return ++calls, true; }, &stats);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(stats.prompt_tokens, 0u);
  EXPECT_EQ(tiny::forward_calls(), 0);
}

TEST_F(Engine, ConsumerRefusalStopsDecoding) {
  const tiny::Case& c = tiny::fixture().get("short");
  std::string text;
  generate(
      greedy_request(c.prompt, c.max_tokens), tiny::fixture().weights, tiny::config(),
      tiny::tokenizer(),
      [&](const std::string& piece) {
        text += piece;
        // The refusal comes with the piece that brings the text to 3 bytes. That piece has already
        // been appended, so the expected text is the first 3 bytes and not 2.
        return text.size() < 3;
      },
      nullptr);
  EXPECT_EQ(text, tiny::detok(c.tokens).substr(0, 3));
}

// The tests compare the complete message, so a change to its wording must be made here as well.
// Only the step name differs between the entry points.
std::string affinity_text(const std::string& step) {
  return "mlx-tarvo stream-affinity violation at '" + step +
         "': MLX op ran off the stream-owning worker thread. MLX streams are thread-local; "
         "dispatch this op via InferenceWorker::submit()/submit_batch(). See PLAN12 10.87.";
}

TEST_F(Engine, StepsOffTheModelThreadFailWithTheAffinityError) {
  claim_stream_owner();  // this thread is the model thread now
  const uint64_t before = stream_affinity_violations().load();
  // Written only by the second thread and read only after `join()`, so it needs no lock.
  std::vector<std::string> errors;
  std::thread other([&] {
    try {
      run_generate(greedy_request("abc", 2));
    } catch (const std::runtime_error& e) {
      errors.push_back(e.what());
    }
    // Building a row and its state off the model thread must not throw: this statement stands
    // outside the try blocks, and an exception leaving a thread function ends the process.
    auto row = std::make_shared<BatchSeq>(
        std::make_shared<GenerateRequest>(greedy_request("ab", 2)), tiny::tokenizer(),
        arch_new_row_state(tiny::kArch), [](const std::string&) { return true; });
    const ArchBatchFn& fn = *arch_batch_fn(tiny::kArch);
    try {
      batch_prefill(*row, fn, tiny::fixture().weights, tiny::config(), tiny::tokenizer(), 32);
    } catch (const std::runtime_error& e) {
      errors.push_back(e.what());
    }
    // This row was never prefilled. `batch_step` has to reject the thread before it runs a
    // forward, which the zero forward count below confirms.
    BatchRows rows{row};
    try {
      batch_step(rows, fn, tiny::fixture().weights, tiny::config(), 32);
    } catch (const std::runtime_error& e) {
      errors.push_back(e.what());
    }
  });
  other.join();
  // An assertion that stops the test, because the lines below index three entries.
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], affinity_text("generate"));
  EXPECT_EQ(errors[1], affinity_text("batch_prefill"));
  EXPECT_EQ(errors[2], affinity_text("batch_step"));
  // The violation counter is process-wide and not reset by `SetUp`, so only the difference is
  // checked: one violation for each of the three entry points.
  EXPECT_EQ(stream_affinity_violations().load(), before + 3);
  EXPECT_EQ(tiny::forward_calls(), 0);
  // The owner itself passes.
  const tiny::Case& c = tiny::fixture().get("row2");
  EXPECT_EQ(run_generate(greedy_request(c.prompt, c.max_tokens)), tiny::detok(c.tokens));
}

TEST_F(Engine, PrefillChunks) {
  // The prompt has 250 tokens. A chunk of 100 gives forwards of 100, 100 and 50 tokens, hence 3
  // calls. Zero and negative values are replaced by the prompt length, and the unset default of
  // 4096 exceeds it, so each of those gives 1 call.
  struct Row {
    const char* value;
    int64_t calls;
  } rows[] = {{"100", 3}, {"0", 1}, {"-1", 1}, {nullptr, 1}};
  const std::vector<int32_t> tokens = tiny::ids_of(std::string(250, 'c'));
  for (const Row& row : rows) {
    if (row.value) {
      setenv("QETA_PREFILL_CHUNK", row.value, 1);
    } else {
      unsetenv("QETA_PREFILL_CHUNK");
    }
    // `SetUp` runs once per test and not once per table row, so the counters are zeroed again
    // here.
    tiny::forward_calls() = 0;
    tiny::tokens_forwarded() = 0;
    // Raised before the chunked run and again before the whole run, so that both start from the
    // same condition and their logits can be compared.
    arch_reset_flag() = true;
    ForwardDecision d;
    mx::array chunked =
        run_logged_prefill(tokens, tiny::fixture().weights, tiny::config(), tiny::forward, d);
    EXPECT_EQ(tiny::forward_calls(), row.calls) << (row.value ? row.value : "unset");
    EXPECT_EQ(tiny::tokens_forwarded(), 250);
    EXPECT_EQ(d.path, 0);
    // Chunking never changes the result.
    arch_reset_flag() = true;
    mx::array whole =
        tiny::forward(mx::array(tokens, {250}, mx::int32), tiny::fixture().weights, tiny::config());
    // MLX arrays are lazy, so `whole` must be evaluated before its data is read.
    // `run_logged_prefill` has already evaluated the chunked logits.
    mx::eval(whole);
    ASSERT_EQ(chunked.size(), whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
      // Exact float equality is intended: splitting the prompt may not change even the last bit.
      ASSERT_EQ(chunked.data<float>()[i], whole.data<float>()[i]);
    }
  }
  unsetenv("QETA_PREFILL_CHUNK");
}

TEST_F(Engine, RawProbeRunsTimedForwardsOnlyWhenAsked) {
  const tiny::Case& c = tiny::fixture().get("row2");
  // `extra` is the number of probe forwards on top of a normal run. "0" parses to a non-positive
  // count, which the probe replaces with 30.
  struct Row {
    const char* value;
    int64_t extra;
  } rows[] = {{nullptr, 0}, {"3", 3}, {"0", 30}};
  // Holds the forward count of the first row. That row must stay the one with the variable unset,
  // because the others are measured against it.
  int64_t plain = -1;
  for (const Row& row : rows) {
    if (row.value) {
      setenv("QETA_RAW", row.value, 1);
    } else {
      unsetenv("QETA_RAW");
    }
    tiny::forward_calls() = 0;
    testing::internal::CaptureStderr();
    run_generate(greedy_request(c.prompt, c.max_tokens));
    const std::string log = testing::internal::GetCapturedStderr();
    if (plain < 0) plain = tiny::forward_calls();
    EXPECT_EQ(tiny::forward_calls(), plain + row.extra) << (row.value ? row.value : "unset");
    // The log line must appear exactly when the variable is set. For the unset row the search text
    // contains 0 and must not be found.
    EXPECT_EQ(
        log.find("[mlx-tarvo] RAW: " + std::to_string(row.extra) + " fwd in ") != std::string::npos,
        row.value != nullptr);
  }
  unsetenv("QETA_RAW");
}

TEST_F(Engine, AllLogitsFlagIsOneShot) {
  arch_reset_flag() = true;
  arch_all_logits_flag() = true;
  // With the flag raised, three tokens give one logits row each, shape 3 by 32. The forward lowers
  // the flag itself, so the next call returns a single vector of 32.
  mx::array all =
      tiny::forward(mx::array({1, 2, 3}, {3}, mx::int32), tiny::fixture().weights, tiny::config());
  EXPECT_EQ(all.shape(), (mx::Shape{3, 32}));
  EXPECT_FALSE(arch_all_logits_flag());
  mx::array last =
      tiny::forward(mx::array({4}, {1}, mx::int32), tiny::fixture().weights, tiny::config());
  EXPECT_EQ(last.shape(), (mx::Shape{32}));
}

// --- continuous batching -------------------------------------------------------------------

struct Collected {
  std::string text;
};

// The callback keeps a reference to `out`, so the `Collected` must outlive the row. The cast
// relies on `arch_new_row_state(tiny::kArch)` returning a `tiny::RowState`. Poisoning the state
// before admission makes the row fail there; poisoning it later makes a shared step fail.
std::shared_ptr<BatchSeq> make_row(const tiny::Case& c, Collected& out, bool poisoned = false) {
  auto state = arch_new_row_state(tiny::kArch);
  static_cast<tiny::RowState&>(*state).poisoned = poisoned;
  return std::make_shared<BatchSeq>(
      std::make_shared<GenerateRequest>(greedy_request(c.prompt, c.max_tokens)), tiny::tokenizer(),
      state, [&out](const std::string& piece) {
        out.text += piece;
        return true;
      });
}

// What the worker's batch loop does: admit, then step until every row has left.
void serve(BatchRows fresh) {
  // The pointer is dereferenced unchecked, so the architecture must be registered first, which
  // `SetUp` does.
  const ArchBatchFn& fn = *arch_batch_fn(tiny::kArch);
  BatchRows active;
  batch_admit(fresh, active, fn, tiny::fixture().weights, tiny::config(), tiny::tokenizer(), 32);
  while (!active.empty()) {
    // `batch_step` takes finished rows out of `active` and returns them, which is what ends this
    // loop. The caller then has to complete them so that `wait()` can report their outcome.
    for (auto& row : batch_step(active, fn, tiny::fixture().weights, tiny::config(), 32)) {
      row->complete();
    }
  }
}

TEST_F(Engine, ThreeBatchedRowsEqualThreeSingleRuns) {
  const char* names[] = {"row0", "row1", "row2"};
  Collected out[3];
  BatchRows rows;
  for (int i = 0; i < 3; ++i) rows.push_back(make_row(tiny::fixture().get(names[i]), out[i]));
  // The second set of shared pointers keeps the rows reachable for the checks after they have left
  // the batch.
  BatchRows keep = rows;
  serve(rows);
  for (int i = 0; i < 3; ++i) {
    const tiny::Case& c = tiny::fixture().get(names[i]);
    EXPECT_EQ(out[i].text, run_generate(greedy_request(c.prompt, c.max_tokens))) << names[i];
    EXPECT_EQ(out[i].text, tiny::detok(c.tokens)) << names[i];
    // `wait()` returns the row's error text, so an empty string means success.
    EXPECT_EQ(keep[i]->wait(), "");
    EXPECT_EQ(keep[i]->prompt_tokens, static_cast<int32_t>(c.prompt.size()));
    // The telemetry is filled in even though nothing was reused: the tier is "none" and no tokens
    // count as cached.
    EXPECT_TRUE(keep[i]->cache.filled);
    EXPECT_EQ(keep[i]->cache.tier, "none");
    EXPECT_EQ(keep[i]->cached_tokens, 0);
  }
}

TEST_F(Engine, ARowWhosePrefillFailsCompletesWithItsErrorAndTheOthersRun) {
  Collected out[3];
  BatchRows rows{make_row(tiny::fixture().get("row0"), out[0]),
                 make_row(tiny::fixture().get("row1"), out[1], /*poisoned=*/true),
                 make_row(tiny::fixture().get("row2"), out[2])};
  BatchRows keep = rows;
  // An error in a shared step would throw out of `serve`. That this call returns shows the failure
  // was contained in admission, where it belongs to one row.
  serve(rows);
  EXPECT_EQ(keep[1]->wait(), "tiny: poisoned row");
  EXPECT_EQ(out[1].text, "");
  EXPECT_EQ(keep[0]->wait(), "");
  EXPECT_EQ(out[0].text, tiny::detok(tiny::fixture().get("row0").tokens));
  EXPECT_EQ(out[2].text, tiny::detok(tiny::fixture().get("row2").tokens));
}

TEST_F(Engine, AFailedStepLeavesTheRowsForTheWorkerToFail) {
  Collected out[2];
  BatchRows fresh{make_row(tiny::fixture().get("row0"), out[0]),
                  make_row(tiny::fixture().get("row1"), out[1])};
  BatchRows keep = fresh;
  const ArchBatchFn& fn = *arch_batch_fn(tiny::kArch);
  BatchRows active;
  batch_admit(fresh, active, fn, tiny::fixture().weights, tiny::config(), tiny::tokenizer(), 32);
  // Set only after admission, so the row's prefill has succeeded and the failure arises in the
  // step both rows share.
  static_cast<tiny::RowState&>(*keep[1]->row_state).poisoned = true;
  EXPECT_THROW(batch_step(active, fn, tiny::fixture().weights, tiny::config(), 32),
               std::runtime_error);
  // Compares the shared pointers: after the throw the same rows are still active, in the same
  // order, and the caller must dispose of them.
  EXPECT_EQ(active, keep);
  // Empties `active` and completes each row with the same text, so the healthy row 0 reports row
  // 1's error too.
  batch_fail_all(active, "tiny: poisoned row");
  EXPECT_TRUE(active.empty());
  EXPECT_EQ(keep[0]->wait(), "tiny: poisoned row");
  EXPECT_EQ(keep[1]->wait(), "tiny: poisoned row");
}

TEST_F(Engine, ARowWithAnEmptyPromptCompletesWithoutStepping) {
  Collected out[2];
  // Built by hand, as the case needs only an empty prompt: up to 4 output tokens and no expected
  // ones.
  tiny::Case empty{"empty", "", 4, {}};
  BatchRows rows{make_row(empty, out[0]), make_row(tiny::fixture().get("row2"), out[1])};
  BatchRows keep = rows;
  serve(rows);
  EXPECT_TRUE(keep[0]->completed());
  EXPECT_EQ(keep[0]->wait(), "");
  EXPECT_EQ(out[0].text, "");
  EXPECT_EQ(out[1].text, tiny::detok(tiny::fixture().get("row2").tokens));
}

TEST_F(Engine, AStepOverRowsThatAllFinishedRunsNoForward) {
  Collected out[2];
  BatchRows rows{make_row(tiny::fixture().get("row0"), out[0]),
                 make_row(tiny::fixture().get("row1"), out[1])};
  const ArchBatchFn& fn = *arch_batch_fn(tiny::kArch);
  BatchRows active;
  BatchRows fresh = rows;
  batch_admit(fresh, active, fn, tiny::fixture().weights, tiny::config(), tiny::tokenizer(), 32);
  ASSERT_EQ(active.size(), 2u);
  // Marked by hand after admission, so the step finds no live row and has nothing to send to the
  // forward.
  for (auto& r : active) r->done = true;
  // Admission has already forwarded the prompts, so the check is that this count does not move
  // during the step.
  const int64_t before = tiny::tokens_forwarded();
  BatchRows finished = batch_step(active, fn, tiny::fixture().weights, tiny::config(), 32);
  EXPECT_EQ(finished.size(), 2u);
  EXPECT_TRUE(active.empty());
  EXPECT_EQ(tiny::tokens_forwarded(), before);
}

TEST_F(Engine, AMiddleRowThatStopsInEmitLeavesTwoRowsToTheForward) {
  Collected out[3];
  BatchRows rows;
  for (const char* n : {"row0", "row1", "row2"})
    rows.push_back(make_row(tiny::fixture().get(n), out[0]));
  // Replaces the middle row with one whose consumer refuses its first piece, so it ends while the
  // step is emitting and before the forward is built. The text is not checked here, which is why
  // the other rows may share `out[0]`.
  rows[1] = std::make_shared<BatchSeq>(
      std::make_shared<GenerateRequest>(greedy_request(tiny::fixture().get("row1").prompt, 5)),
      tiny::tokenizer(), arch_new_row_state(tiny::kArch), [](const std::string&) { return false; });
  BatchRows keep = rows;
  const ArchBatchFn& fn = *arch_batch_fn(tiny::kArch);
  BatchRows active;
  batch_admit(rows, active, fn, tiny::fixture().weights, tiny::config(), tiny::tokenizer(), 32);
  const int64_t before = tiny::tokens_forwarded();
  BatchRows finished = batch_step(active, fn, tiny::fixture().weights, tiny::config(), 32);
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0], keep[1]);
  // One token for each of the two surviving rows; the stopped row contributes none.
  EXPECT_EQ(tiny::tokens_forwarded(), before + 2);
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0], keep[0]);
  EXPECT_EQ(active[1], keep[2]);
  // Their second tokens came from logits rows 0 and 1.
  EXPECT_EQ(keep[0]->decoder.next_token, tiny::fixture().get("row0").tokens[1]);
  // This row was third in the batch, but its logits are row 1 of the two-row output. Indexing by
  // the old position would miss it.
  EXPECT_EQ(keep[2]->decoder.next_token, tiny::fixture().get("row2").tokens[1]);
}

TEST_F(Engine, BatchRowOfTheLastRowIsTheLastValues) {
  std::vector<float> v(12);
  for (int i = 0; i < 12; ++i) v[i] = static_cast<float>(i);
  // The 3 by 4 matrix holds 0 to 11 in row order, so row 2 holds 8, 9, 10 and 11.
  mx::array row = batch_row(mx::array(v, {3, 4}), 2, 4);
  mx::eval(row);
  EXPECT_EQ(row.shape(), (mx::Shape{4}));
  // A slice can be a view into its parent's buffer, so it is made contiguous before `data()` is
  // read element by element.
  mx::array c = mx::contiguous(row);
  mx::eval(c);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c.data<float>()[i], 8.0f + i);
}

TEST_F(Engine, GenerateBatchWithoutBatchCapability) {
  ModelConfig cfg = tiny::config();
  cfg.arch = "SoloArch";
  Collected out;
  BatchRows rows{make_row(tiny::fixture().get("row0"), out)};
  try {
    generate_batch(rows, tiny::fixture().weights, cfg, tiny::tokenizer());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "generate_batch: arch 'SoloArch' has no batch capability");
  }
  BatchRows none;
  // An empty batch returns without an error even for an architecture that cannot batch.
  EXPECT_NO_THROW(generate_batch(none, tiny::fixture().weights, cfg, tiny::tokenizer()));
}

// --- neighbours -----------------------------------------------------------------------------

TEST(ChunkAccounting, CountsHitAndMissChunks) {
  RequestCacheTelemetry t;
  // Of 1000 prompt tokens 600 are reused. They cover 2 whole chunks of 256, and the other 400 need
  // 2 more, one of them partial.
  chunk_accounting(t, 1000, 600, 256);
  EXPECT_TRUE(t.filled);
  EXPECT_EQ(t.prefill_tokens_skipped, 600);
  EXPECT_EQ(t.hit_chunks, 2);
  EXPECT_EQ(t.miss_chunks, 2);
  chunk_accounting(t, 100, 500, 0);  // reuse capped at the prompt; chunk 0 counts as 256
  // The same telemetry object is used again, so 100 here also shows that values are overwritten
  // and not added up, which would give 700.
  EXPECT_EQ(t.prefill_tokens_skipped, 100);
  EXPECT_EQ(t.hit_chunks, 0);
  // The whole prompt is reused, so nothing is left to miss, while 100 tokens are too few for one
  // hit chunk of 256.
  EXPECT_EQ(t.miss_chunks, 0);
}

TEST(ForwardPath, DecisionFromTheWeightStream) {
  ForwardDecision resident = select_forward_path(nullptr);
  EXPECT_EQ(resident.path, 0);
  EXPECT_FALSE(resident.fell_back);
  EXPECT_EQ(resident.reason, "");
  WeightStreamContext ctx;
  ctx.enabled = true;
  // An enabled stream without a usable layout falls back to path 0, and this reason is carried
  // into the decision's text.
  ctx.layout.reason = "no layout";
  ForwardDecision back = select_forward_path(&ctx);
  EXPECT_EQ(back.path, 0);
  EXPECT_TRUE(back.fell_back);
  EXPECT_EQ(back.reason, "fell back to resident: no layout");
  // The same context now throws: a forced stream may not fall back silently.
  ctx.forced = true;
  try {
    select_forward_path(&ctx);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "weight-streaming unsupported: no layout");
  }
}

// --- deferred cache clear ------------------------------------------------------------------

TEST(DeferredClear, AFlushClearsOnceAfterEightSteps) {
  // Arms the countdown at 8; each generation step then lowers it by one.
  note_batch_drained();
  EXPECT_EQ(deferred_clear_remaining(), 8);
  EXPECT_FALSE(tick_generation_step());
  EXPECT_EQ(deferred_clear_remaining(), 7);
  testing::internal::CaptureStderr();
  // Called with 7 steps still to go, the flush clears without waiting for them and leaves the
  // countdown at 0, so the tick below has nothing to do.
  flush_deferred_cache_clear();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[mlx-tarvo] deferred mx.clear_cache() after 8-step drain\n");
  EXPECT_EQ(deferred_clear_remaining(), 0);
  EXPECT_FALSE(tick_generation_step());
}

TEST(DeferredClear, KeepCacheOnlyNeedsToBePresent) {
  // Only the presence of the variable counts, so even "0" keeps the cache and the drain logs
  // nothing.
  setenv("QETA_KEEP_CACHE", "0", 1);
  testing::internal::CaptureStderr();
  drain_generate_cache();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Must be removed before the second drain, which is expected to clear and log within the call.
  unsetenv("QETA_KEEP_CACHE");
  testing::internal::CaptureStderr();
  drain_generate_cache();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("deferred mx.clear_cache()"),
            std::string::npos);
}

}  // namespace
}  // namespace quon
