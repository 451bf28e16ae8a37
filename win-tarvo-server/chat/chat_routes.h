// The model routes of the OpenAI-compatible API: the chat completion and the model list. Both
// take a lease on the loaded model first and answer 503 while none is ready.
#pragma once

#include <httplib.h>

#include <memory>

#include "win-tarvo-server/chat/request_stream_stage.h"

#include "win-tarvo-server/reply/reply_generator.h"
#include "win-tarvo-server/runtime/inference_worker.h"

namespace quon {

// POST "/v1/chat/completions".
void register_chat_route(httplib::Server& server, InferenceWorker& worker);
// GET "/v1/models".
void register_models_route(httplib::Server& server, InferenceWorker& worker);
// The model list, the chat route, then embeddings when switched on: the server's order.
void register_model_routes(httplib::Server& server, InferenceWorker& worker);

// Whether the request may join the continuous batch rather than run alone on the model thread.
bool chat_prefers_batch(const ChatRequest& request, const InferenceWorker& worker,
                        bool weight_streamed);

// Where a request runs: as a batch row, or on the single-sequence path; `lone` is the claim
// (InferenceWorker::claim_lone_decode) of a request that takes that path only because it is
// alone, and so meets the batch on the model thread when others come.
struct ChatRoute {
  bool batch = false;
  std::shared_ptr<void> lone;
};
ChatRoute route_chat(const ChatRequest& request, InferenceWorker& worker, bool weight_streamed);

// The reply of a request the arithmetic shortcut answers, streamed or whole; no model work.
void send_arithmetic(const ChatRequest& request, const ServerState& state,
                     httplib::Response& response);

// The loaded model behind the reply paths: a single sequence on the model thread, or a row of
// the worker's continuous batch waited for on the calling thread.
// A single sequence runs with the stage's weight-stream context current (none without a stage
// or when the stage holds none); a stage with a context never runs as a batch row.
class ModelGenerator : public ReplyGenerator {
 public:
  // A single sequence given a `lone` claim runs as a batch row, inside its job, when it finds
  // batch rows on the model thread; the claim is held as long as the generator.
  ModelGenerator(InferenceWorker& worker, bool batch,
                 std::shared_ptr<const RequestStreamStage> stage = nullptr,
                 std::shared_ptr<void> lone = nullptr)
      : worker_(worker), batch_(batch), stage_(std::move(stage)), lone_(std::move(lone)) {}
  const Tokenizer& tokenizer() const override;
  void run(const GenerateRequest& request, const RowDecoder::OnText& on_text,
           const RowDecoder::OnLogprob& on_logprob, GenerateStats& stats) override;

 private:
  InferenceWorker& worker_;
  bool batch_;
  std::shared_ptr<const RequestStreamStage> stage_;
  std::shared_ptr<void> lone_;
};

}  // namespace quon
