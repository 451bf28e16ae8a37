// The chat completion and model-list routes. Handlers run on HTTP threads and never touch the
// model: model work goes to the worker's thread as one job or as a row of its batch.
#include "win-tarvo-server/chat/chat_routes.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "win-tarvo-server/api/chat_template.h"
#include "win-tarvo-server/api/json_writer.h"
#include "win-tarvo-server/api/reply_objects.h"
#include "win-tarvo-server/backend/vk_engine.h"
#include "win-tarvo-server/chat/chat_request.h"
#include "win-tarvo-server/chat/embeddings.h"
#include "win-tarvo-server/chat/request_body.h"
#include "win-tarvo-server/chat/request_stream_stage.h"
#include "win-tarvo-server/chat/vision_messages.h"
#include "win-tarvo-server/generate/engine/generate.h"
#include "win-tarvo-server/generate/speculative_sources.h"
#include "win-tarvo-server/generate/state/batch_seq.h"
#include "win-tarvo-server/media/qwen35_vit.h"
#include "win-tarvo-server/media/vision_registry.h"
#include "win-tarvo-server/reply/chat_stream.h"
#include "win-tarvo-server/reply/complete_reply.h"
#include "win-tarvo-server/runtime/engine_batch.h"
#include "win-tarvo-server/runtime/served_model_id.h"
#include "win-tarvo-server/runtime/stream_slots.h"

namespace quon {
namespace {

constexpr const char* kJson = "application/json";

void flat_error(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content("{\"error\":\"" + json_escape(message) + "\"}", kJson);
}

// A refused request in the error object the OpenAI clients read (they raise it by its status
// with the message).
void request_error(httplib::Response& res, int status, const std::string& message,
                   const char* code = nullptr) {
  res.status = status;
  std::string body =
      "{\"error\":{\"message\":\"" + json_escape(message) + "\",\"type\":\"invalid_request_error\"";
  if (code != nullptr) body += std::string(",\"code\":\"") + code + "\"";
  res.set_content(body + "}}", kJson);
}

void not_loaded(httplib::Response& res, const InferenceWorker& worker, bool with_reason) {
  std::string body = "{\"error\":\"model not loaded\",\"state\":\"";
  body += lifecycle_name(worker.lifecycle());
  body += "\"";
  if (with_reason) {
    const std::string reason = worker.last_error();
    if (!reason.empty()) body += ",\"reason\":\"" + json_escape(reason) + "\"";
  }
  body += "}";
  res.status = 503;
  res.set_content(body, kJson);
}

// For a model whose vision type is registered with an image token: every image part
// is decoded, the prompt is rendered again from the copy of the messages that holds the
// placeholder runs (with the loaded generation prompt, the request's tools and tool choice,
// and no arithmetic line), and the images travel with the generation request. Images are
// resized to fit the checkpoint's position table. A part the model cannot take, or whose image
// cannot be read, raises VisionPartError.
void expand_vision(ChatRequest& request, const ServerState& state) {
  const std::string& type = state.config.vision_model_type;
  const bool registered = !type.empty() && VisionRegistry::instance().has(type);
  VisionSpec spec = registered ? effective_vision_spec(state.config) : VisionSpec{};
  const bool takes_images = registered && spec.image_token_id >= 0;
  refuse_unserved_media(request.messages, takes_images);
  if (!takes_images) return;
  spec.max_grid_side = qwen35_vit::position_table_side(state.weights);
  json::Value expanded;
  std::optional<VisionForwardData> images =
      process_vision_messages(request.messages, spec, expanded);
  if (!images) return;
  const GeneratePolicyParams& policy = request.generate.policy;
  request.generate.prompt =
      apply_chat_template(expanded, request.tools, state.generation_prompt, policy.tool_choice,
                          policy.tool_name, state.chat_format);
  request.generate.vision = std::move(*images);
}

// A fault of the request's content: the error object clients recognise as theirs (a 500 they
// would send again).
void refuse_part(httplib::Response& res, const VisionPartError& e) {
  res.status = 400;
  res.set_content("{\"error\":{\"message\":\"" + json_escape(e.what()) +
                      "\",\"type\":\"invalid_request_error\",\"param\":\"" +
                      json_escape(e.param()) + "\",\"code\":null}}",
                  kJson);
}

// What a stream keeps alive until its last event: the model lease, its stream slot and the
// request's weight-streaming stage.
struct StreamHold {
  StateLease lease;
  StreamSlot slot;
  std::shared_ptr<const RequestStreamStage> stage;
};

JobSubmit worker_submit(InferenceWorker& worker) {
  return [&worker](std::function<void()> job) { worker.submit(std::move(job)); };
}

// The job of a request on the single-sequence path; one that holds the lone claim runs between
// batch passes, so that rows routed after it do not keep it waiting.
JobSubmit route_submit(InferenceWorker& worker, const ChatRoute& route) {
  if (!route.lone) return worker_submit(worker);
  return [&worker](std::function<void()> job) { worker.submit_joining(std::move(job)); };
}

// Whether the serving context can hold the prompt and the reply it asks room for, told before
// any model work so that the client hears it as a request error: 400 with the error object
// clients recognise, not a whole reply's 500 (which clients retry) nor a stream that reports
// the error as its answer. The generator's own admission stays as the last word.
bool refuse_over_context(const ChatRequest& request, const ServerState& state,
                         httplib::Response& res) {
  const GenerateRequest& gen = request.generate;
  const int64_t limit = state.config.max_position_embeddings;
  // A prompt that fits has at most `room` tokens, and no token stands for more than
  // `per_token` bytes of text (0: no such bound for this tokenizer), so a longer text can only
  // be refused, and is, without encoding it: the tokenizer would hold many times its size in
  // pieces and ids. A text within the bound may still not fit; its tokens decide. The rendered
  // prompt is measured, not the body: a body can carry much that never reaches the prompt (an
  // image's data, members the server ignores), so its size says nothing of the tokens.
  const int64_t room = limit - std::max<int64_t>(gen.max_tokens, 0);
  const size_t per_token = state.tokenizer.max_bytes_per_token();
  if (per_token > 0 && !gen.prompt.empty() &&
      (room <= 0 || gen.prompt.size() > static_cast<uint64_t>(room) * per_token)) {
    std::fprintf(stderr, "[chat] %s: a %zu-byte prompt and %d tokens of output, context %lld\n",
                 kContextExceeded, gen.prompt.size(), gen.max_tokens,
                 static_cast<long long>(limit));
  } else {
    const int64_t n = static_cast<int64_t>(state.tokenizer.encode(gen.prompt).size());
    if (prompt_fits_context(n, gen.max_tokens, state.config)) return false;
    std::fprintf(stderr, "[chat] %s: %lld prompt tokens and %d of output, context %lld\n",
                 kContextExceeded, static_cast<long long>(n), gen.max_tokens,
                 static_cast<long long>(limit));
  }
  res.status = 400;
  res.set_content(
      std::string("{\"error\":{\"message\":\"") + kContextExceeded +
          "\",\"type\":\"invalid_request_error\",\"code\":\"context_length_exceeded\"}}",
      kJson);
  return true;
}

// Qwen4Exp's full attention serves contexts up to its indexer budget and no further: the
// sparse indexer that would take over past it is not part of this server. A prompt that leaves
// no room within the budget is refused before any work; a reply that would run past it ends
// there with what it generated, as a reply cut by its token limit does ("length"), instead of
// failing and losing those tokens. Each decoded token is forwarded once, the last one as well,
// so n prompt tokens leave room for budget - n of them.
bool fit_attention_budget(ChatRequest& request, const ServerState& state, httplib::Response& res) {
  const int64_t budget = state.config.qwen4_exp ? state.config.qwen4_exp->indexer_budget : 0;
  if (budget <= 0) return false;
  GenerateRequest& gen = request.generate;
  const int64_t n = static_cast<int64_t>(state.tokenizer.encode(gen.prompt).size());
  const int64_t room = budget - n;
  if (room >= gen.max_tokens) return false;
  std::fprintf(stderr,
               "[chat] qwen4_exp: context > indexer_budget needs the QSA indexer (not "
               "implemented): %lld prompt tokens, indexer_budget %lld, %d tokens asked, %lld "
               "served\n",
               static_cast<long long>(n), static_cast<long long>(budget), gen.max_tokens,
               static_cast<long long>(std::max<int64_t>(room, 0)));
  if (room > 0) {
    gen.max_tokens = static_cast<int32_t>(room);
    return false;
  }
  request_error(res, 400,
                "a prompt of " + std::to_string(n) + " tokens leaves no room within the model's " +
                    "indexer_budget of " + std::to_string(budget) +
                    " tokens (a longer context needs the sparse indexer, which this server does "
                    "not have)",
                "context_length_exceeded");
  return true;
}

void dispatch_chat_complete(const ChatRequest& request, InferenceWorker& worker,
                            const std::shared_ptr<const RequestStreamStage>& stage,
                            httplib::Response& res) {
  const ChunkHead head = new_chunk_head(served_model_id(worker.loaded_state().model_dir));
  ChatRoute route = route_chat(request, worker, stage->context.has_value());
  if (route.batch) {
    ModelGenerator generator(worker, true);
    send_complete(request, generator, res, head);
    return;
  }
  const JobSubmit submit = route_submit(worker, route);
  ModelGenerator generator(worker, false, stage, std::move(route.lone));
  std::string error =
      run_on_worker(submit, [&] { send_complete(request, generator, res, head); });
  if (error.empty()) return;
  res.status = 500;
  res.headers.erase("Content-Type");
  res.set_content(
      "{\"error\":{\"message\":\"" + json_escape(error) + "\",\"type\":\"server_error\"}}", kJson);
}

void handle_chat(InferenceWorker& worker, const httplib::Request& req, httplib::Response& res) {
  StateLease lease = worker.acquire_state();
  if (!lease) return not_loaded(res, worker, false);
  if (req.body.size() > kMaxChatBodyBytes) {
    return request_error(res, 413, "request body is larger than the server accepts",
                         "payload_too_large");
  }
  json::Value body;
  try {
    body = parse_request_body(req.body);
  } catch (const std::exception& e) {
    return request_error(res, 400, std::string("request body is not valid JSON: ") + e.what());
  }
  const ServerState& state = worker.loaded_state();
  ChatRequest request;
  try {
    request = parse_chat_request(body, state.generation_prompt, state.chat_format);
    check_tool_choice(request);
  } catch (const ChatRequestError& e) {
    return request_error(res, 400, e.what());
  }
  if (state.bounded && has_media_content(request.messages)) {
    return flat_error(res, 400, "bounded streaming currently serves text requests only");
  }
  if (!state.bounded) {
    try {
      expand_vision(request, state);
    } catch (const VisionPartError& e) {
      return refuse_part(res, e);
    }
  }
  if (request.arithmetic_answer) return send_arithmetic(request, state, res);
  if (refuse_over_context(request, state, res)) return;
  if (fit_attention_budget(request, state, res)) return;
  auto stage = std::make_shared<const RequestStreamStage>(
      build_request_stream_stage(request.weight_stream, state));
  if (!request.stream) return dispatch_chat_complete(request, worker, stage, res);

  auto hold = std::make_shared<StreamHold>();
  hold->slot = stream_slots().try_acquire();
  if (!hold->slot) return flat_error(res, 503, "too many streamed replies in progress");
  hold->lease = std::move(lease);
  hold->stage = stage;
  ChatRoute route = route_chat(request, worker, stage->context.has_value());
  const bool batch = route.batch;
  StreamBackend backend;
  backend.submit = route_submit(worker, route);
  backend.generator = std::make_shared<ModelGenerator>(worker, batch, batch ? nullptr : stage,
                                                       std::move(route.lone));
  backend.batch = batch;
  backend.hold = hold;
  backend.model = served_model_id(state.model_dir);
  attach_chat_stream_response(request, std::move(backend), res);
}

}  // namespace

const Tokenizer& ModelGenerator::tokenizer() const { return worker_.loaded_state().tokenizer; }

void ModelGenerator::run(const GenerateRequest& request, const RowDecoder::OnText& on_text,
                         const RowDecoder::OnLogprob& on_logprob, GenerateStats& stats) {
  const ServerState& state = worker_.loaded_state();
  // A request alone when it was routed meets, on the model thread, rows that came since.
  const bool joins = !batch_ && lone_ && worker_.batch_in_hand();
  if (!batch_ && !joins) {
    // The whole single-sequence run sees the request's weight stream, or none.
    ScopedWeightStream scope(stage_ ? stage_->current() : nullptr);
    // Streamed layer groups are freed after use, so the offload copies their weights.
    vk::ScopedWeightCopies copies(stage_ && stage_->current() && stage_->current()->enabled);
    generate(request, state.weights, state.config, state.tokenizer, on_text, &stats, on_logprob);
    return;
  }
  auto shared = std::make_shared<const GenerateRequest>(request);
  auto seq = std::make_shared<BatchSeq>(shared, state.tokenizer,
                                        arch_new_row_state(state.config.arch), on_text, on_logprob);
  if (joins) {
    std::fputs("[mlx-tarvo] batch: a request routed alone meets rows in hand and joins them\n",
               stderr);
    worker_.serve_row(std::make_shared<EngineRow>(seq));
  } else {
    worker_.submit_batch(std::make_shared<EngineRow>(seq)).wait();
  }
  std::string error = seq->wait();
  stats.prompt_tokens = static_cast<uint32_t>(seq->prompt_tokens);
  stats.restored_tokens = seq->cached_tokens;
  stats.telemetry = seq->cache;
  if (!error.empty()) throw std::runtime_error(error);
}

namespace {

// The request could run as a batch row: only drafting that prefers a lone sequence may keep it
// on the single-sequence path.
bool batch_fits(const ChatRequest& request, const InferenceWorker& worker, bool weight_streamed) {
  if (worker.lifecycle() != Lifecycle::ready || !worker.batch_enabled() || weight_streamed ||
      request.generate.vision.has_value()) {
    return false;
  }
  const ServerState& state = worker.loaded_state();
  return !extdraft_prefers_serial() && !mtp_prefers_serial(state.weights);
}

}  // namespace

bool chat_prefers_batch(const ChatRequest& request, const InferenceWorker& worker,
                        bool weight_streamed) {
  // Speculative drafting runs only on the single-sequence path. N-gram drafting keeps a request
  // that is alone there; with others in hand, sharing their steps gains more than drafting.
  return batch_fits(request, worker, weight_streamed) &&
         (!ngram_prefers_serial(worker.loaded_state().config) || !worker.idle());
}

ChatRoute route_chat(const ChatRequest& request, InferenceWorker& worker, bool weight_streamed) {
  if (!batch_fits(request, worker, weight_streamed)) return ChatRoute{};
  if (!ngram_prefers_serial(worker.loaded_state().config)) return ChatRoute{true, nullptr};
  // Of requests that arrive together at an idle worker, one takes the lone place; the others
  // go to the batch, which the lone one's decode joins at its next step.
  std::shared_ptr<void> lone = worker.claim_lone_decode();
  if (!lone) return ChatRoute{true, nullptr};
  return ChatRoute{false, std::move(lone)};
}

void send_arithmetic(const ChatRequest& request, const ServerState& state,
                     httplib::Response& response) {
  const std::string answer = *request.arithmetic_answer;
  if (request.stream) {
    ChunkHead head = new_chunk_head(served_model_id(state.model_dir));
    auto sent = std::make_shared<bool>(false);
    response.set_chunked_content_provider(
        "text/event-stream", [answer, head, sent](size_t, httplib::DataSink& sink) {
          if (*sent) return true;
          *sent = true;
          std::string events = sse_content_chunk(head, answer, "", true) + sse_done(head, "stop");
          sink.write(events.data(), events.size());
          sink.done();
          return true;
        });
    return;
  }
  const size_t n = state.tokenizer.encode(request.generate.prompt).size();
  response.set_content(
      completion_open(new_chunk_head(served_model_id(state.model_dir))) +
          "{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":\"" + json_escape(answer) +
          "\"},\"finish_reason\":\"stop\"}],\"usage\":{\"prompt_tokens\":" + std::to_string(n) +
          ",\"completion_tokens\":1,\"total_tokens\":" + std::to_string(n + 1) + "}}",
      kJson);
}

void register_chat_route(httplib::Server& server, InferenceWorker& worker) {
  server.Post("/v1/chat/completions",
              [&worker](const httplib::Request& req, httplib::Response& res) {
                try {
                  handle_chat(worker, req, res);
                } catch (const std::exception& e) {
                  std::fprintf(stderr, "[chat] %s\n", e.what());
                  res.headers.erase("Content-Type");
                  flat_error(res, 500, e.what());
                }
              });
}

namespace {
std::string model_object(const ServerState& state) {
  std::string body =
      "{\"id\":\"" + json_escape(served_model_id(state.model_dir)) + "\",\"object\":\"model\"";
  if (!state.config.vision_model_type.empty()) body += ",\"capabilities\":{\"vision\":true}";
  return body + "}";
}
}  // namespace

void register_models_route(httplib::Server& server, InferenceWorker& worker) {
  server.Get("/v1/models", [&worker](const httplib::Request&, httplib::Response& res) {
    StateLease lease = worker.acquire_state();
    if (!lease) return not_loaded(res, worker, true);
    res.set_content("{\"object\":\"list\",\"data\":[" + model_object(worker.loaded_state()) + "]}",
                    kJson);
  });
  // The id is one path segment, percent-decoded by the library; an id holding "/" arrives
  // with its slashes, so the rest of the path is taken whole.
  server.Get("/v1/models/(.+)", [&worker](const httplib::Request& req, httplib::Response& res) {
    StateLease lease = worker.acquire_state();
    if (!lease) return not_loaded(res, worker, true);
    const ServerState& state = worker.loaded_state();
    const std::string id = req.matches[1];
    if (id != served_model_id(state.model_dir)) {
      return request_error(res, 404, "model '" + id + "' not found", "model_not_found");
    }
    res.set_content(model_object(state), kJson);
  });
}

void register_model_routes(httplib::Server& server, InferenceWorker& worker) {
  register_models_route(server, worker);
  register_chat_route(server, worker);
  register_embeddings_route(server, worker);
}

}  // namespace quon
