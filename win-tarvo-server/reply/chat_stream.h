// The streamed reply of a chat completion: a chunked "text/event-stream" response whose content
// provider runs the generation (on the model thread, or as a batch row waited for on the HTTP
// thread) and writes every event, and the helper that runs one job on the model thread.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>

#include "win-tarvo-server/api/reply_objects.h"
#include "win-tarvo-server/reply/event_queue.h"
#include "win-tarvo-server/reply/reply_generator.h"

namespace quon {

// Hands a job to the model thread's first-in first-out queue and returns at once.
using JobSubmit = std::function<void(std::function<void()>)>;

// Runs `job` on the model thread and waits; the error text, empty on success.
std::string run_on_worker(const JobSubmit& submit, std::function<void()> job);

// Hands `job` to the model thread and returns at once; `on_end` runs there after it with the
// error text (empty on success), logged as run_on_worker logs it.
void submit_on_worker(const JobSubmit& submit, std::function<void()> job,
                      std::function<void(const std::string&)> on_end);

struct StreamBackend {
  std::shared_ptr<ReplyGenerator> generator;
  // The model thread's queue; the serial path runs the whole stream there.
  JobSubmit submit;
  // A batch row is submitted and waited for on the HTTP thread instead.
  bool batch = false;
  // Whatever must live until the response is written or abandoned: the state lease, the
  // request's weight-streaming stage.
  std::shared_ptr<const void> hold;
  std::string model;  // the served model id every chunk names
  // The events travel through a queue that the HTTP thread drains, so a client that stops
  // reading never holds the thread that generates.
  EventQueue::Limits queue;
};

// A fresh chunk identity: "chatcmpl-" and 24 random hex digits, the current time.
ChunkHead new_chunk_head(std::string model);

// One whole stream: generation, every event up to "[DONE]", and the sink's done call. While
// `room` says no, growing content and reasoning are held back (see stream::Ctx::room).
void stream_generate(const GenerateRequest& request, const json::Value* tools,
                     ReplyGenerator& generator, httplib::DataSink& sink, const ChunkHead& head,
                     std::function<bool()> room = {});

// The provider that serves one stream; attach_chat_stream_response installs it.
std::function<bool(size_t, httplib::DataSink&)> chat_stream_provider(const ChatRequest& request,
                                                                     StreamBackend backend,
                                                                     ChunkHead head);

// Installs the content provider; nothing is generated until the HTTP library asks for content.
void attach_chat_stream_response(const ChatRequest& request, StreamBackend backend,
                                 httplib::Response& response);

}  // namespace quon
