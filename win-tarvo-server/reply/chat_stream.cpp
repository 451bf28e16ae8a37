// The streamed chat reply and the model-thread job runner.
#include "win-tarvo-server/reply/chat_stream.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <future>
#include <random>

#include "win-tarvo-server/reply/stream_pipeline.h"

namespace quon {
namespace {

struct ProviderRecord {
  ChatRequest request;
  StreamBackend backend;
  ChunkHead head;
  bool started = false;
};

void write_in_band_error(const ChunkHead& head, httplib::DataSink& sink, const std::string& error) {
  // The role goes along again: the failure may come before any other event did.
  std::string event = sse_content_chunk(head, "[server error] " + error, "", true);
  event += sse_done(head, "error");
  sink.write(event.data(), event.size());
  if (sink.done) sink.done();
}

}  // namespace

std::string run_on_worker(const JobSubmit& submit, std::function<void()> job) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  auto error = std::make_shared<std::string>();
  submit([job = std::move(job), done, error]() {
    try {
      job();
    } catch (const std::exception& e) {
      *error = e.what();
      std::fprintf(stderr, "[mlx-tarvo] worker task error: %s\n", e.what());
    } catch (...) {
      *error = "unknown exception";
      std::fprintf(stderr, "[mlx-tarvo] worker task error: unknown exception\n");
    }
    done->set_value();
  });
  finished.wait();
  return *error;
}

ChunkHead new_chunk_head(std::string model) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  ChunkHead head;
  head.id = "chatcmpl-";
  for (int i = 0; i < 24; ++i) head.id += kHex[rng() & 15];
  head.created = static_cast<int64_t>(std::time(nullptr));
  head.model = std::move(model);
  return head;
}

void stream_generate(const GenerateRequest& request, const json::Value* tools,
                     ReplyGenerator& generator, httplib::DataSink& sink, const ChunkHead& head) {
  stream::Ctx ctx(request.policy.stop, sink);
  stream::init_from_request(ctx, request, tools);
  ctx.head = head;
  RowDecoder::OnLogprob on_lp = stream::make_on_lp(ctx, generator.tokenizer());
  RowDecoder::OnText on_text = stream::make_on_text(ctx);
  generator.run(request, on_text, on_lp, ctx.stats);
  if (ctx.client_gone) {
    std::fprintf(stderr, "[mlx-tarvo] client disconnected \xE2\x80\x94 generation aborted\n");
  }
  stream::flush_end(ctx);
}

std::function<bool(size_t, httplib::DataSink&)> chat_stream_provider(const ChatRequest& request,
                                                                     StreamBackend backend,
                                                                     ChunkHead head) {
  auto record = std::make_shared<ProviderRecord>();
  record->request = request;
  record->backend = std::move(backend);
  record->head = std::move(head);
  return [record](size_t /*offset*/, httplib::DataSink& sink) {
    if (record->started) return true;
    record->started = true;
    const GenerateRequest& gen = record->request.generate;
    const json::Value* tools = &record->request.tools;
    ReplyGenerator& generator = *record->backend.generator;
    std::string error;
    if (record->backend.batch) {
      // Setting up or submitting the row can fail here, outside any worker job; the client
      // learns of it the same way.
      try {
        stream_generate(gen, tools, generator, sink, record->head);
      } catch (const std::exception& e) {
        error = e.what();
      } catch (...) {
        error = "unknown exception";
      }
    } else {
      error = run_on_worker(record->backend.submit,
                            [&] { stream_generate(gen, tools, generator, sink, record->head); });
    }
    if (error.empty()) return true;
    write_in_band_error(record->head, sink, error);
    return false;
  };
}

void attach_chat_stream_response(const ChatRequest& request, StreamBackend backend,
                                 httplib::Response& response) {
  ChunkHead head = new_chunk_head(backend.model);
  response.set_chunked_content_provider("text/event-stream",
                                        chat_stream_provider(request, std::move(backend), head));
}

}  // namespace quon
