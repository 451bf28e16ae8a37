// The hand-over of a single-sequence decode to the continuous batch and back.
#include "win-tarvo-server/generate/engine/handover.h"

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "win-tarvo-server/generate/forward_path.h"

namespace quon {
namespace {

// Moves a running single-sequence decode into the batch and back through one process-wide slot
// that holds the installed BatchHandover. Each decode builds a SingleHandover, which registers
// itself in a thread-local pointer and is asked before a step through sampled or greedy. Both
// return true at once unless other requests wait; otherwise the private decode_beside lends the
// attention state to a batch row and takes it back when the row returns alone. The greedy path
// also translates between its run and a row decoder.
std::mutex& slot_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<BatchHandover>& slot() {
  static std::shared_ptr<BatchHandover> handover;
  return handover;
}

// One pointer per thread, so a decode sees only hand-overs built on its own thread.
thread_local SingleHandover* t_active = nullptr;

}  // namespace

void set_batch_handover(std::shared_ptr<BatchHandover> handover) {
  std::lock_guard<std::mutex> lk(slot_mutex());
  slot() = std::move(handover);
}

// Returns a shared copy, so replacing the slot does not destroy a hand-over that a decode still
// holds.
std::shared_ptr<BatchHandover> batch_handover() {
  std::lock_guard<std::mutex> lk(slot_mutex());
  return slot();
}

SingleHandover* active_single_handover() { return t_active; }

std::shared_ptr<BatchSeq> single_sequence_row(const GenerateRequest& request,
                                              const Tokenizer& tokenizer, OnText on_text,
                                              OnLogprob on_logprob) {
  // Aliasing an empty owner gives a non-null pointer that owns nothing, so dropping the row never
  // deletes the caller's request.
  std::shared_ptr<const GenerateRequest> borrowed(std::shared_ptr<const GenerateRequest>(),
                                                  &request);
  return std::make_shared<BatchSeq>(std::move(borrowed), tokenizer, nullptr, std::move(on_text),
                                    std::move(on_logprob));
}

// Several members are references to the caller's objects, which must outlive this one.
SingleHandover::SingleHandover(const GenerateRequest& request, const ModelConfig& config,
                               const Tokenizer& tokenizer, size_t prefilled, const OnText& on_text,
                               std::string& pending, int32_t& emitted)
    : request_(request),
      config_(config),
      tokenizer_(tokenizer),
      prefilled_(prefilled),
      on_text_(on_text),
      pending_(pending),
      emitted_(emitted),
      outer_(t_active) {
  // Only a sequence the batched forward can carry on moves: its weights are resident and it has
  // no image rows (whose positions only the single-sequence forward keeps).
  if (g_weight_stream == nullptr && !request.vision.has_value() &&
      arch_batch_fn(config.arch) != nullptr) {
    handover_ = batch_handover();
  }
  t_active = this;
}

// Puts the enclosing hand-over back, which is right only if nested ones are destroyed in reverse
// order of construction.
SingleHandover::~SingleHandover() { t_active = outer_; }

bool SingleHandover::sampled(const std::shared_ptr<BatchSeq>& seq) {
  if (!handover_ || !handover_->wanted()) return true;
  return decode_beside(seq, seq->decoder.emitted);
}

bool SingleHandover::greedy(spec::GreedyRun& run, GrammarWalker* walker) {
  if (!handover_ || !handover_->wanted()) return true;
  const int32_t g = spec::token_id(run.cur);
  // A run about to end ends where it is.
  if (run.emitted >= run.limit || tokenizer_.is_end(g)) return true;
  walker_ = walker;
  // The row is built once and reused by later stays. Its callback reads walker_ when text arrives,
  // so walker_ is set before every stay.
  if (!greedy_row_) {
    greedy_row_ = single_sequence_row(request_, tokenizer_, [this](const std::string& text) {
      if (walker_ != nullptr) walker_->feed(text);
      return on_text_(text);
    });
  }
  RowDecoder& d = greedy_row_->decoder;
  // prefilled_ counts the history entries present when the decode began: with 5 of those and 8
  // entries now, the last 3 are the generated tokens.
  std::vector<int32_t> generated(run.history.begin() + static_cast<std::ptrdiff_t>(prefilled_),
                                 run.history.end());
  d.resume(g, generated, std::move(pending_));
  // Read after resume, so that the difference below covers this stay alone: from 12 to 20 adds 8
  // to emitted_.
  const int32_t emits = d.emits;
  const bool back = decode_beside(greedy_row_, generated);
  emitted_ += d.emits - emits;
  run.emitted = d.count;
  if (!back) {
    pending_.clear();  // the row decoder showed what was left at its end
    return false;
  }
  // The decoder's list replaces everything after the prefilled part, so it must include tokens
  // from before the stay: 5 prefilled, 3 earlier and 4 new give 12 entries. A refused move also
  // passes here.
  run.history.resize(prefilled_);
  run.history.insert(run.history.end(), d.emitted.begin(), d.emitted.end());
  run.cur = mx::array({d.next_token}, {1}, mx::int32);
  pending_ = std::move(d.pending);
  return true;
}

// True means the caller goes on alone, whether the row came back or never moved.
bool SingleHandover::decode_beside(const std::shared_ptr<BatchSeq>& seq,
                                   const std::vector<int32_t>& generated) {
  if (!seq->row_state) seq->row_state = arch_new_row_state(config_.arch);
  // What the sequence holds: the prompt as admitted, then its tokens.
  std::vector<int32_t> ids = tokenizer_.encode(request_.prompt);
  ids.insert(ids.end(), generated.begin(), generated.end());
  if (!seq->row_state || !seq->row_state->take_single_sequence(std::move(ids))) {
    handover_.reset();  // this family's rows cannot carry the sequence: it stays alone
    return true;
  }
  seq->begun = true;
  std::fprintf(stderr,
               "[mlx-tarvo] batch: the single-sequence decode moves into the batch after %d "
               "tokens\n",
               seq->decoder.count);
  if (!handover_->decode_beside(seq)) {
    // The row is complete at this point, so a batch error surfaces here as an exception in the
    // decode.
    const std::string error = seq->wait();
    if (!error.empty()) throw std::runtime_error(error);
    return false;
  }
  seq->row_state->give_single_sequence();
  std::fprintf(stderr,
               "[mlx-tarvo] batch: alone again after %d tokens, back to the single-sequence "
               "decode\n",
               seq->decoder.count);
  return true;
}

}  // namespace quon
