// A single-sequence decode that other requests wait behind moves into the continuous batch for
// as long as they are there: its attention state and its row decoder go into a batch row beside
// theirs, and come back to the single-sequence loop (and its drafting) once it is alone again.
// The batched forward gives a row the bits of the single-sequence forward, and the row decoder
// keeps its sampler's state, so the tokens are those the decode gives alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "win-tarvo-server/generate/engine/draft_decode.h"
#include "win-tarvo-server/generate/state/batch_seq.h"

namespace quon {

// What the owner of the model thread offers a single-sequence decode. Both calls run on the
// model thread, inside the job that runs the decode.
class BatchHandover {
 public:
  virtual ~BatchHandover() = default;
  // Requests wait that could be decoded beside this one.
  virtual bool wanted() = 0;
  // Decodes `row` in the continuous batch beside the waiting rows and any that join, until it
  // is complete (false; a failed batch completes it with its error) or the only row left with
  // none waiting (true: the caller takes it back).
  virtual bool decode_beside(const std::shared_ptr<BatchSeq>& row) = 0;
};

// Installed once at start-up by the server; without one every decode stays where it began.
void set_batch_handover(std::shared_ptr<BatchHandover> handover);
std::shared_ptr<BatchHandover> batch_handover();

// The hand-over of one single-sequence decode, made by route_decode for the length of its loop
// and found by the loops through active_single_handover. Model thread only.
class SingleHandover {
 public:
  // `pending` and `emitted` are the decode router's incomplete UTF-8 bytes and its count of
  // tokens handed to `on_text`; a greedy run's stretches in the batch keep both up to date.
  SingleHandover(const GenerateRequest& request, const ModelConfig& config,
                 const Tokenizer& tokenizer, size_t prefilled, const OnText& on_text,
                 std::string& pending, int32_t& emitted);
  ~SingleHandover();
  SingleHandover(const SingleHandover&) = delete;
  SingleHandover& operator=(const SingleHandover&) = delete;

  // Before a step of the row decoder's loop: while others wait, the row decodes in the batch.
  // False when it ended there.
  bool sampled(const std::shared_ptr<BatchSeq>& seq);
  // Before a step of a greedy loop, which goes on from the run as it comes back; the text the
  // batch emits also goes to `walker` when there is one (grammar drafting). False when the
  // generation ended in the batch.
  bool greedy(spec::GreedyRun& run, GrammarWalker* walker = nullptr);

 private:
  // Moves the sequence into `seq`'s row and decodes it in the batch; false when it ended there.
  // Throws the error of a failed batch.
  bool decode_beside(const std::shared_ptr<BatchSeq>& seq, const std::vector<int32_t>& generated);

  const GenerateRequest& request_;
  const ModelConfig& config_;
  const Tokenizer& tokenizer_;
  size_t prefilled_;
  const OnText& on_text_;
  std::string& pending_;
  int32_t& emitted_;
  std::shared_ptr<BatchHandover> handover_;
  GrammarWalker* walker_ = nullptr;
  std::shared_ptr<BatchSeq> greedy_row_;
  SingleHandover* outer_;
};

// The hand-over of the decode running on this thread, or null.
SingleHandover* active_single_handover();

// A batch row holding the row decoder of a single-sequence decode of `request`, which it borrows:
// the row must not outlive the decode.
std::shared_ptr<BatchSeq> single_sequence_row(const GenerateRequest& request,
                                              const Tokenizer& tokenizer, OnText on_text,
                                              OnLogprob on_logprob = {});

}  // namespace quon
