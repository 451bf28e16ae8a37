// Completion of batch rows.
#include "win-tarvo-server/generate/state/batch_seq.h"

namespace quon {

BatchSeq::BatchSeq(std::shared_ptr<const GenerateRequest> request_in, const Tokenizer& tok,
                   std::shared_ptr<ArchRowState> state, RowDecoder::OnText on_text,
                   RowDecoder::OnLogprob on_logprob)
    : request(std::move(request_in)),
      tokenizer(tok),
      row_state(std::move(state)),
      decoder(*request, tokenizer, std::move(on_text), std::move(on_logprob)) {}

void BatchSeq::complete(const std::string& error) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Stored under the lock but ahead of the first-wins check, so the flag can also be read
    // without mu_.
    done.store(true);
    // A later call changes nothing: after complete("x"), a plain complete() still leaves wait()
    // returning "x".
    if (completed_) return;
    completed_ = true;
    error_ = error;
  }
  cv_.notify_all();
}

std::string BatchSeq::wait() {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate absorbs spurious wakeups and returns at once when completion came first.
  cv_.wait(lock, [&] { return completed_; });
  return error_;
}

bool BatchSeq::completed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return completed_;
}

}  // namespace quon
