// Continuous batching.
#include "win-tarvo-server/generate/engine/batch.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "win-tarvo-server/generate/engine/model_thread.h"
#include "win-tarvo-server/kvcache/chunk_accounting.h"

namespace quon {

// The slice keeps a leading axis of one, so the reshape is needed to give the decoder flat logits.
// With r = 2 and vocab = 32 it covers {2, 0} up to {3, 32}.
mx::array batch_row(const mx::array& logits, int32_t r, int32_t vocab) {
  return mx::reshape(mx::slice(logits, {r, 0}, {r + 1, vocab}), {vocab});
}

void batch_prefill(BatchSeq& row, const ArchBatchFn& forward, const WeightMap& weights,
                   const ModelConfig& config, const Tokenizer& tokenizer, int32_t vocab) {
  batch_prefill_part(row, forward, weights, config, tokenizer, vocab, 0);
}

namespace {

void encode_prompt(BatchSeq& row, const Tokenizer& tokenizer) {
  // Every prefill piece comes through here, so the prompt is encoded only once. The flag also
  // keeps later calls from refilling prompt_ids after prompt_in has emptied it.
  if (row.encoded) return;
  row.prompt_ids = tokenizer.encode(row.request->prompt);
  row.prompt_tokens = static_cast<int32_t>(row.prompt_ids.size());
  row.encoded = true;
}

// The row's whole prompt is in and `logits` are its last token's: begins its decoder.
void prompt_in(BatchSeq& row, const mx::array& logits) {
  // The ids are not needed once fed, and clear() alone would keep their memory. prompt_tokens
  // stays, so later calls still see that nothing is left.
  row.prompt_ids.clear();
  row.prompt_ids.shrink_to_fit();
  RequestCacheTelemetry& t = row.row_state->telemetry;
  if (!t.filled) chunk_accounting(t, row.prompt_tokens, 0, 256);
  row.cache = t;
  row.cached_tokens = t.prefill_tokens_skipped;
  row.decoder.begin(logits);
  row.begun = true;
}

// The rows that take a decode step; those already done go to `finished`.
BatchRows take_stepping(const BatchRows& rows, BatchRows& finished) {
  BatchRows stepping;
  for (const auto& row : rows) {
    // The order matters: a row already done emits nothing more. emit() runs before the forward, so
    // a row that ends here costs no forward.
    if (row->done.load() || !row->decoder.emit()) {
      finished.push_back(row);
    } else {
      stepping.push_back(row);
    }
  }
  return stepping;
}

// Row i of `stepping` becomes input i and state i, the order advance_stepping relies on to match
// logits to rows. The state pointers are borrowed; the shared pointers in `stepping` keep the rows
// alive through the forward.
void push_decode_inputs(const BatchRows& stepping, std::vector<mx::array>& inputs,
                        std::vector<ArchRowState*>& states) {
  for (const auto& row : stepping) {
    inputs.push_back(mx::array({row->decoder.next_token}, {1}, mx::int32));
    states.push_back(row->row_state.get());
  }
}

// Advances each stepping row by its row of `logits`; returns those that go on, the others go to
// `finished`.
BatchRows advance_stepping(const BatchRows& stepping, const mx::array& logits, int32_t vocab,
                           BatchRows& finished) {
  BatchRows stayed;
  for (size_t i = 0; i < stepping.size(); ++i) {
    BatchSeq& row = *stepping[i];
    row.decoder.advance(batch_row(logits, static_cast<int32_t>(i), vocab));
    if (!row.decoder.alive || row.done.load()) {
      finished.push_back(stepping[i]);
    } else {
      stayed.push_back(stepping[i]);
    }
  }
  return stayed;
}

}  // namespace

// `prefilled` is the cursor into prompt_ids, so each call continues where the last one stopped. A
// prompt of 10 tokens with a budget of 4 goes in as 4, 4 and 2, and only the last piece begins the
// decoder.
int32_t batch_prefill_part(BatchSeq& row, const ArchBatchFn& forward, const WeightMap& weights,
                           const ModelConfig& config, const Tokenizer& tokenizer, int32_t vocab,
                           int32_t budget) {
  check_model_thread("batch_prefill");
  encode_prompt(row, tokenizer);
  const int32_t left = row.prompt_tokens - row.prefilled;
  // An empty prompt also ends here and leaves `begun` false, which batch_admit and
  // batched_decode_loop check.
  if (left <= 0) return 0;
  const bool whole = budget <= 0 || (row.prefilled == 0 && row.row_state->prompt_whole());
  const int32_t n = whole ? left : std::min(left, budget);
  const auto from = row.prompt_ids.begin() + row.prefilled;
  std::vector<mx::array> inputs{mx::array(from, {n}, mx::int32)};
  std::vector<ArchRowState*> states{row.row_state.get()};
  mx::array logits = forward(inputs, states, weights, config);
  // Moved only after the forward has returned, so a piece whose forward throws is not counted as
  // fed.
  row.prefilled += n;
  if (row.prefilled < row.prompt_tokens) {
    // The piece's work is done now, between decode steps, not left to the next step's evaluation.
    mx::eval(logits);
    return n;
  }
  prompt_in(row, batch_row(logits, 0, vocab));
  return n;
}

// batch_step_pieces cuts each piece to the budget without asking prompt_whole(), so a first piece
// that must be whole has to be refused here.
bool batch_piece_mixes(BatchSeq& row) {
  return !(row.prefilled == 0 && row.row_state->prompt_whole()) && row.row_state->mixes_lengths();
}

BatchRows batch_step_pieces(BatchRows& rows, const std::vector<BatchSeq*>& pieces, int32_t budget,
                            std::vector<int32_t>& fed, const ArchBatchFn& forward,
                            const WeightMap& weights, const ModelConfig& config,
                            const Tokenizer& tokenizer, int32_t vocab) {
  check_model_thread("batch_step");
  BatchRows finished;
  const BatchRows stepping = take_stepping(rows, finished);
  std::vector<mx::array> inputs;
  std::vector<ArchRowState*> states;
  push_decode_inputs(stepping, inputs, states);
  fed.assign(pieces.size(), 0);
  for (size_t i = 0; i < pieces.size(); ++i) {
    BatchSeq& row = *pieces[i];
    encode_prompt(row, tokenizer);
    const int32_t n = std::min(row.prompt_tokens - row.prefilled, budget);
    // The budget is shared in order: with 8 and pieces that have 5, 6 and 4 tokens left, fed
    // becomes 5, 3 and 0. A piece that is fed nothing adds no input, so it gets no row of logits.
    if (n <= 0) continue;
    fed[i] = n;
    budget -= n;
    const auto from = row.prompt_ids.begin() + row.prefilled;
    inputs.push_back(mx::array(from, {n}, mx::int32));
    states.push_back(row.row_state.get());
  }
  if (inputs.empty()) {
    rows.clear();
    return finished;
  }
  mx::array logits = forward(inputs, states, weights, config);
  BatchRows stayed = advance_stepping(stepping, logits, vocab, finished);
  // The pieces' logits follow those of the stepping rows. With 3 stepping rows and fed = {5, 0,
  // 3}, pieces 0 and 2 read rows 3 and 4, because `at` moves only for pieces that were fed.
  int32_t at = static_cast<int32_t>(stepping.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (fed[i] == 0) continue;
    BatchSeq& row = *pieces[i];
    row.prefilled += fed[i];
    if (row.prefilled >= row.prompt_tokens) prompt_in(row, batch_row(logits, at, vocab));
    ++at;
  }
  rows = std::move(stayed);
  return finished;
}

BatchRows batch_step(BatchRows& rows, const ArchBatchFn& forward, const WeightMap& weights,
                     const ModelConfig& config, int32_t vocab) {
  check_model_thread("batch_step");
  BatchRows finished;
  const BatchRows stepping = take_stepping(rows, finished);
  if (stepping.empty()) {
    rows.clear();
    return finished;
  }
  std::vector<mx::array> inputs;
  std::vector<ArchRowState*> states;
  push_decode_inputs(stepping, inputs, states);
  mx::array logits = forward(inputs, states, weights, config);
  rows = advance_stepping(stepping, logits, vocab, finished);
  return finished;
}

void batch_admit(BatchRows& fresh, BatchRows& active, const ArchBatchFn& forward,
                 const WeightMap& weights, const ModelConfig& config, const Tokenizer& tokenizer,
                 int32_t vocab) {
  for (auto& row : fresh) {
    try {
      batch_prefill(*row, forward, weights, config, tokenizer, vocab);
    } catch (const std::exception& e) {
      row->complete(e.what());
      continue;
    } catch (...) {
      row->complete("batch prefill failed");
      continue;
    }
    if (!row->begun) {
      // Nothing to decode: stepping it would feed the forward a token never picked.
      row->complete();
      continue;
    }
    active.push_back(row);
  }
  fresh.clear();
}

void batch_fail_all(BatchRows& rows, const std::string& error) {
  for (auto& row : rows) row->complete(error);
  rows.clear();
}

void batched_decode_loop(BatchRows& rows, const ArchBatchFn& forward, const WeightMap& weights,
                         const ModelConfig& config, int32_t vocab) {
  // A separate list, so the caller's `rows` keeps all its rows while batch_step shrinks this one
  // to nothing.
  BatchRows live;
  for (const auto& row : rows) {
    if (row->begun && row->decoder.alive && !row->done.load()) {
      live.push_back(row);
    } else {
      row->complete();
    }
  }
  while (!live.empty()) {
    for (auto& row : batch_step(live, forward, weights, config, vocab)) row->complete();
  }
}

void generate_batch(BatchRows& rows, const WeightMap& weights, const ModelConfig& config,
                    const Tokenizer& tokenizer) {
  if (rows.empty()) return;
  // Looked up before any prefill, so an arch without a batch forward fails before a row has been
  // touched.
  const ArchBatchFn* forward = arch_batch_fn(config.arch);
  if (forward == nullptr) {
    throw std::runtime_error("generate_batch: arch '" + config.arch + "' has no batch capability");
  }
  // Every prompt is in before the first decode step. A throw here reaches the caller, whereas
  // batch_admit completes the row with the error.
  for (auto& row : rows)
    batch_prefill(*row, *forward, weights, config, tokenizer, config.vocab_size);
  batched_decode_loop(rows, *forward, weights, config, config.vocab_size);
}

}  // namespace quon
