// One row of the continuous batch, shared between the route that created it and the model
// thread that prefills and steps it. The route waits for the row's completion; the model
// thread completes every row it takes, with an error text when the row failed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "win-tarvo-server/generate/arch_registry.h"
#include "win-tarvo-server/kvcache/request_cache_telemetry.h"
#include "win-tarvo-server/sample/generate_request.h"
#include "win-tarvo-server/sample/row_decoder.h"
#include "win-tarvo-server/tokenizer/tokenizer.h"

namespace quon {

struct BatchSeq {
  // The decoder streams through `on_text` (and `on_logprob` when given) on the model thread.
  BatchSeq(std::shared_ptr<const GenerateRequest> request, const Tokenizer& tokenizer,
           std::shared_ptr<ArchRowState> row_state, RowDecoder::OnText on_text,
           RowDecoder::OnLogprob on_logprob = {});
  BatchSeq(const BatchSeq&) = delete;
  BatchSeq& operator=(const BatchSeq&) = delete;

  std::shared_ptr<const GenerateRequest> request;
  Tokenizer tokenizer;  // a copy shares the loaded components; outlives `decoder`
  std::shared_ptr<ArchRowState> row_state;
  int32_t prompt_tokens = 0;
  int32_t cached_tokens = 0;
  RequestCacheTelemetry cache;
  std::atomic<bool> done{false};
  RowDecoder decoder;
  // Set at prefill when the decoder was begun: a row without it has nothing to step.
  bool begun = false;
  // The encoded prompt and how much of it the row state holds, while it is taken in in pieces.
  std::vector<int32_t> prompt_ids;
  bool encoded = false;
  int32_t prefilled = 0;

  // Marks the row done and wakes the waiting route; the first completion wins. An empty text
  // means success.
  void complete(const std::string& error = {});
  // Blocks until complete() was called; returns its error text.
  std::string wait();
  bool completed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool completed_ = false;
  std::string error_;
};

}  // namespace quon
