// The whole JSON reply of a chat completion whose stream switch is off.
#pragma once

#include <httplib.h>

#include <string>

#include "win-tarvo-server/api/reply_objects.h"
#include "win-tarvo-server/reply/reply_generator.h"

namespace quon {

// Runs the generation and returns the body: {"id":...,"object":"chat.completion","created":...,
// "model":...,"choices":[{"index":0,"message":...,"finish_reason":...}],"usage":...}, the
// identity taken from `head`. Generation failures propagate.
std::string complete_reply_body(const ChatRequest& request, ReplyGenerator& generator,
                                const ChunkHead& head);

// The body above with status 200 and "Content-Type" "application/json".
void send_complete(const ChatRequest& request, ReplyGenerator& generator,
                   httplib::Response& response, const ChunkHead& head);

}  // namespace quon
