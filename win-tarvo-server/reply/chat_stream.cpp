// The streamed chat reply and the model-thread job runner.
#include "win-tarvo-server/reply/chat_stream.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <future>
#include <random>
#include <thread>

#include "win-tarvo-server/reply/stream_pipeline.h"

namespace quon {
namespace {

struct ProviderRecord {
  ChatRequest request;
  StreamBackend backend;
  ChunkHead head;
  bool started = false;
};

std::string in_band_error(const ChunkHead& head, const std::string& error) {
  // The role goes along again: the failure may come before any other event did.
  return sse_content_chunk(head, "[server error] " + error, "", true) + sse_done(head, "error");
}

// The end of a stream that the server's own end cuts short: an error event, which the OpenAI
// clients raise as an API error with this message, and the end marker.
constexpr const char* kShutdownEvents =
    "data: {\"error\":{\"message\":\"the server is shutting down; the reply ends here\","
    "\"type\":\"server_error\",\"code\":\"server_shutdown\"}}\n\ndata: [DONE]\n\n";

// Runs the whole stream with the queue as its sink.
void produce(ProviderRecord& record, EventQueue& queue) {
  httplib::DataSink out;
  queue.bind_producer(out);
  stream_generate(record.request.generate, &record.request.tools, *record.backend.generator, out,
                  record.head, [&queue] { return queue.has_room(); });
}

// A failure is told in-band after whatever was queued before it.
void finish(EventQueue& queue, const ChunkHead& head, const std::string& error) {
  if (error.empty()) {
    queue.close();
    return;
  }
  queue.push(in_band_error(head, error));
  queue.close(true);
}

// Ends the stream of a job that the model thread dropped without running (the worker stopped):
// the writer would otherwise wait for it for ever.
struct JobWatch {
  std::shared_ptr<EventQueue> queue;
  ChunkHead head;
  bool ran = false;
  ~JobWatch() {
    if (!ran) finish(*queue, head, "the model thread stopped before the stream began");
  }
};

}  // namespace

void submit_on_worker(const JobSubmit& submit, std::function<void()> job,
                      std::function<void(const std::string&)> on_end) {
  submit([job = std::move(job), on_end = std::move(on_end)]() {
    std::string error;
    try {
      job();
    } catch (const std::exception& e) {
      error = e.what();
      std::fprintf(stderr, "[mlx-tarvo] worker task error: %s\n", e.what());
    } catch (...) {
      error = "unknown exception";
      std::fprintf(stderr, "[mlx-tarvo] worker task error: unknown exception\n");
    }
    on_end(error);
  });
}

std::string run_on_worker(const JobSubmit& submit, std::function<void()> job) {
  auto done = std::make_shared<std::promise<std::string>>();
  std::future<std::string> finished = done->get_future();
  submit_on_worker(submit, std::move(job),
                   [done](const std::string& error) { done->set_value(error); });
  return finished.get();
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
                     ReplyGenerator& generator, httplib::DataSink& sink, const ChunkHead& head,
                     std::function<bool()> room) {
  stream::Ctx ctx(request.policy.stop, sink);
  stream::init_from_request(ctx, request, tools);
  ctx.head = head;
  ctx.room = std::move(room);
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
    // The generating side writes only into the queue; this HTTP thread alone touches the
    // socket. The producer's closures own what they use, so a writer that gives up early
    // (the client left) leaves them nothing dangling.
    auto queue = std::make_shared<EventQueue>(record->backend.queue);
    queue->set_farewell(kShutdownEvents);
    if (record->backend.batch) {
      // The row is waited for off this thread, which must keep writing meanwhile. Setting up
      // or submitting the row can fail outside any worker job; the client learns of it the
      // same way.
      std::thread producer([record, queue] {
        std::string error;
        try {
          produce(*record, *queue);
        } catch (const std::exception& e) {
          error = e.what();
        } catch (...) {
          error = "unknown exception";
        }
        finish(*queue, record->head, error);
      });
      const bool ok = queue->drain(sink);
      producer.join();
      return ok;
    }
    auto watch = std::make_shared<JobWatch>();
    watch->queue = queue;
    watch->head = record->head;
    submit_on_worker(
        record->backend.submit,
        [record, queue, watch] {
          watch->ran = true;
          produce(*record, *queue);
        },
        [record, queue](const std::string& error) { finish(*queue, record->head, error); });
    return queue->drain(sink);
  };
}

void attach_chat_stream_response(const ChatRequest& request, StreamBackend backend,
                                 httplib::Response& response) {
  ChunkHead head = new_chunk_head(backend.model);
  response.set_chunked_content_provider("text/event-stream",
                                        chat_stream_provider(request, std::move(backend), head));
}

}  // namespace quon
