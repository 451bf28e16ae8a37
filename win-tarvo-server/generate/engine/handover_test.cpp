// A single-sequence decode over the tiny test architecture that moves into a scripted continuous
// batch when rows arrive and comes back once they are gone: its tokens (greedy with n-gram or
// shallow drafts, and seeded sampling) and those of the rows beside it are what each gets alone.
#include "win-tarvo-server/generate/engine/handover.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testkit/scoped_env.h"
#include "win-tarvo-server/generate/draft_governor.h"
#include "win-tarvo-server/generate/engine/batch.h"
#include "win-tarvo-server/generate/engine/testdata/tiny_arch.h"
#include "win-tarvo-server/generate/state/stream_owner.h"

namespace quon {
namespace {

GenerateRequest request(const std::string& case_name, int max_tokens, uint64_t seed = 0) {
  GenerateRequest r;
  r.prompt = tiny::fixture().get(case_name).prompt;
  r.max_tokens = max_tokens;
  if (seed == 0) {
    r.top_k = 1;
  } else {
    r.top_k = 20;
    r.temperature = 64.0f;
    r.seed = seed;
    r.has_seed = true;
  }
  return r;
}

// The lone decode of `r`: generate(), or with `copy` the n-gram loop over a state that holds
// the prompt and a history of the prompt, the answer that the fixture gives it and the prompt
// again, so that the loop drafts the copy's continuations, which the model follows.
std::string decode(const GenerateRequest& r, const tiny::Case* copy,
                   const std::function<void()>& on_piece, GenerateStats* stats = nullptr) {
  std::string text;
  OnText on_text = [&](const std::string& piece) {
    text += piece;
    on_piece();
    return true;
  };
  const WeightMap& w = tiny::fixture().weights;
  const ModelConfig cfg = tiny::config();
  if (copy == nullptr) {
    generate(r, w, cfg, tiny::tokenizer(), on_text, stats);
    return text;
  }
  const std::vector<int32_t> prompt = tiny::ids_of(copy->prompt);
  std::vector<int32_t> history = prompt;
  history.insert(history.end(), copy->tokens.begin(), copy->tokens.end());
  history.insert(history.end(), prompt.begin(), prompt.end());
  arch_reset_flag() = true;
  mx::array logits =
      tiny::forward(mx::array(prompt.begin(), {int32_t(prompt.size())}, mx::int32), w, cfg);
  StepForward step = [&](const mx::array& t) { return tiny::forward(t, w, cfg); };
  // As the decode router counts what it hands on.
  std::string pending;
  int32_t emitted = 0;
  OnText counted = [&](const std::string& piece) {
    ++emitted;
    return on_text(piece);
  };
  SingleHandover handover(r, cfg, tiny::tokenizer(), history.size(), on_text, pending, emitted);
  spec::greedy_ngram(r, w, cfg, tiny::tokenizer(), step, logits, history, counted);
  if (stats != nullptr) stats->completion_tokens = emitted;
  return text;
}

const ArchBatchFn& tiny_batch() { return *arch_batch_fn(tiny::kArch); }

// The continuous batch as the worker runs it, with rows that arrive once the single-sequence
// decode has handed a given number of pieces on.
class ScriptedBatch : public BatchHandover {
 public:
  struct Arrival {
    int after = 0;
    GenerateRequest request;
    std::shared_ptr<BatchSeq> row;
    std::string text;
    bool admitted = false;
  };

  explicit ScriptedBatch(const int& pieces) : pieces_(pieces) {}

  void arrive(int after, const GenerateRequest& r) {
    auto a = std::make_unique<Arrival>();
    a->after = after;
    a->request = r;
    Arrival* at = a.get();
    a->row =
        std::make_shared<BatchSeq>(std::make_shared<const GenerateRequest>(r), tiny::tokenizer(),
                                   arch_new_row_state(tiny::kArch), [at](const std::string& piece) {
                                     at->text += piece;
                                     return true;
                                   });
    arrivals_.push_back(std::move(a));
  }

  bool wanted() override { return due(); }

  bool decode_beside(const std::shared_ptr<BatchSeq>& row) override {
    ++moves;
    if (proposed_at_first_move < 0) {
      proposed_at_first_move = DraftGovernor::instance().stats("ngram").proposed +
                               DraftGovernor::instance().stats("selfspec").proposed;
    }
    rows_.insert(rows_.begin(), row);
    admit();
    for (;;) {
      for (auto& done : step()) done->complete();
      if (row->completed()) return false;
      admit();
      if (rows_.size() == 1) {
        rows_.clear();
        ++returns;
        return true;
      }
    }
  }

  // Steps what is left once the decode has ended, and admits the rows that never got a turn.
  void finish() {
    for (auto& a : arrivals_) a->after = 0;
    admit();
    while (!rows_.empty()) {
      for (auto& done : step()) done->complete();
    }
  }

  const std::vector<std::unique_ptr<Arrival>>& arrivals() const { return arrivals_; }

  int moves = 0;
  int returns = 0;
  int proposed_at_first_move = -1;

 private:
  bool due() const {
    for (const auto& a : arrivals_) {
      if (!a->admitted && pieces_ >= a->after) return true;
    }
    return false;
  }
  void admit() {
    const ModelConfig cfg = tiny::config();
    for (auto& a : arrivals_) {
      if (a->admitted || pieces_ < a->after) continue;
      a->admitted = true;
      batch_prefill(*a->row, tiny_batch(), tiny::fixture().weights, cfg, tiny::tokenizer(),
                    cfg.vocab_size);
      rows_.push_back(a->row);
    }
  }
  BatchRows step() {
    const ModelConfig cfg = tiny::config();
    return batch_step(rows_, tiny_batch(), tiny::fixture().weights, cfg, cfg.vocab_size);
  }

  const int& pieces_;
  std::vector<std::unique_ptr<Arrival>> arrivals_;
  BatchRows rows_;
};

class Handover : public ::testing::Test {
 protected:
  void SetUp() override {
    tiny::register_arch();
    tiny::with_snapshot_pair() = true;
    tiny::rows_carry_single() = true;
    arch_register_snapshot_fns(nullptr, nullptr);
    stream_owner_slot().store(0);
    DraftGovernor::instance().set_enabled(true);
    DraftGovernor::instance().rearm("test");
  }
  void TearDown() override {
    set_batch_handover(nullptr);
    tiny::rows_carry_single() = true;
    DraftGovernor::instance().set_enabled(true);
    DraftGovernor::instance().rearm("test");
  }
};

struct Joiner {
  int after;  // pieces the lone decode has handed on when the row arrives
  GenerateRequest request;
};

struct Case {
  const char* name;
  GenerateRequest lone;
  const char* copy;  // the fixture case whose answer the n-gram loop's history holds, or null
  std::vector<Joiner> joiners;
  int moves, returns;
  bool drafts_before_the_first_move;
  const char* exit_layer = nullptr;  // QETA_DRAFT_EXIT_LAYER: shallow drafts
};

struct Outcome {
  std::string text, log;
  GenerateStats stats;
  std::vector<std::string> beside;  // the joiners' texts
  int moves = 0, returns = 0, proposed_at_first_move = -1, proposed_at_return = -1;
  int proposed = 0;
};

int proposed_drafts() {
  return DraftGovernor::instance().stats("ngram").proposed +
         DraftGovernor::instance().stats("selfspec").proposed;
}

// The case's lone decode with the scripted batch installed (or alone, without `joiners`).
Outcome run(const Case& c, bool with_joiners) {
  const tiny::Case* copy = c.copy ? &tiny::fixture().get(c.copy) : nullptr;
  DraftGovernor::instance().rearm("case");
  Outcome r;
  int pieces = 0;
  auto batch = std::make_shared<ScriptedBatch>(pieces);
  if (with_joiners) {
    for (const Joiner& j : c.joiners) batch->arrive(j.after, j.request);
    set_batch_handover(batch);
  }
  testing::internal::CaptureStderr();
  r.text = decode(
      c.lone, copy,
      [&] {
        ++pieces;
        if (batch->returns > 0 && r.proposed_at_return < 0) {
          r.proposed_at_return = proposed_drafts();
        }
      },
      &r.stats);
  r.log = testing::internal::GetCapturedStderr();
  set_batch_handover(nullptr);
  r.proposed = proposed_drafts();
  batch->finish();
  for (const auto& a : batch->arrivals()) r.beside.push_back(a->text);
  r.moves = batch->moves;
  r.returns = batch->returns;
  r.proposed_at_first_move = batch->proposed_at_first_move;
  return r;
}

// The greedy runs hand over at the top of a drafting round; the sampled run between two steps.
TEST_F(Handover, EveryRowKeepsTheTokensItGetsAlone) {
  const Case cases[] = {
      {"greedy with n-gram drafts: two stays in the batch, drafting again in between",
       request("long_answer", 120),
       "long_answer",
       {{30, request("row1", 14)}, {80, request("short", 16, 5)}},
       2,
       2,
       true},
      {"greedy with n-gram drafts, ending in the batch while the row beside it goes on",
       request("long_answer", 40),
       "long_answer",
       {{6, request("repeats", 40)}},
       1,
       0,
       true},
      {"seeded sampling beside seeded sampling, back alone twice",
       request("long_answer", 90, 11),
       nullptr,
       {{10, request("row1", 12, 3)}, {50, request("row0", 10, 4)}},
       2,
       2,
       false},
      {"greedy with shallow drafts",
       request("long_answer", 60),
       nullptr,
       {{20, request("row2", 6)}},
       1,
       1,
       true,
       "1"},
      {"rows that arrive before the first step",
       request("long_answer", 50),
       nullptr,
       {{0, request("row0", 10)}, {0, request("row1", 14, 9)}, {0, request("row2", 6)}},
       1,
       1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::ScopedEnv exit_layer("QETA_DRAFT_EXIT_LAYER", c.exit_layer);
    // The shallow drafts of this model agree too rarely for the governor to keep them on.
    DraftGovernor::instance().set_enabled(c.exit_layer == nullptr);
    const Outcome solo = run(c, false);
    std::vector<std::string> beside_solo;
    for (const Joiner& j : c.joiners) {
      beside_solo.push_back(run({"", j.request, nullptr, {}, 0, 0, false}, false).text);
    }
    const Outcome r = run(c, true);
    EXPECT_EQ(r.text, solo.text) << r.log;
    EXPECT_EQ(r.stats.completion_tokens, c.lone.max_tokens);
    EXPECT_EQ(r.beside, beside_solo);
    EXPECT_EQ(r.moves, c.moves) << r.log;
    EXPECT_EQ(r.returns, c.returns) << r.log;
    if (c.drafts_before_the_first_move) {
      EXPECT_GT(r.proposed_at_first_move, 0) << r.log;
    }
    if (c.copy != nullptr && c.returns > 0) {
      EXPECT_GT(r.proposed, r.proposed_at_return) << "no drafts once back alone\n" << r.log;
    }
    size_t at = 0;
    int lines = 0;
    while ((at = r.log.find("decode moves into the batch after ", at)) != std::string::npos) {
      ++lines;
      ++at;
    }
    EXPECT_EQ(lines, c.moves) << r.log;
  }
}

// A family whose rows cannot take the single-sequence state: the decode stays alone and the
// rows that arrived wait until it has ended.
TEST_F(Handover, WithoutRowsThatCarryTheStateTheDecodeStaysAlone) {
  const Case c{"", request("long_answer", 40), nullptr, {{3, request("row1", 14)}}, 0, 0, false};
  const Outcome solo = run(c, false);
  const std::string beside_solo =
      run({"", request("row1", 14), nullptr, {}, 0, 0, false}, false).text;
  tiny::rows_carry_single() = false;
  const Outcome r = run(c, true);
  EXPECT_EQ(r.moves, 0);
  EXPECT_EQ(r.text, solo.text);
  EXPECT_EQ(r.beside, std::vector<std::string>{beside_solo});
}

}  // namespace
}  // namespace quon
