// The whole JSON reply of a chat completion whose stream switch is off.
#pragma once

#include <httplib.h>

#include <stdexcept>
#include <string>

#include "win-tarvo-server/api/reply_objects.h"
#include "win-tarvo-server/reply/reply_generator.h"

namespace quon {

// The process began to end (shutdown_requested) while the reply was being generated: the
// generation stopped at its next token, and the reply is not whole.
class ReplyCutByShutdown : public std::runtime_error {
 public:
  ReplyCutByShutdown()
      : std::runtime_error(
            "the server is shutting down; the reply was not "
            "completed") {}
};

// Runs the generation and returns the body: {"id":...,"object":"chat.completion","created":...,
// "model":...,"choices":[{"index":0,"message":...,"finish_reason":...}],"usage":...}, the
// identity taken from `head`. Generation failures propagate, and so does ReplyCutByShutdown.
std::string complete_reply_body(const ChatRequest& request, ReplyGenerator& generator,
                                const ChunkHead& head);

// The body above with status 200 and "Content-Type" "application/json". A reply cut by the
// process's end is instead 503 with the error object and "x-should-retry: false": the OpenAI
// clients then raise it as an API error at once rather than retry a server that is going away.
void send_complete(const ChatRequest& request, ReplyGenerator& generator,
                   httplib::Response& response, const ChunkHead& head);

}  // namespace quon
