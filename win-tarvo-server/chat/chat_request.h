// Turns the JSON body of a chat-completion request into the ChatRequest the reply paths read:
// the cleaned conversation, the rendered prompt and every generation setting.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "win-tarvo-server/api/chat_format.h"
#include "win-tarvo-server/foundation/json.h"
#include "win-tarvo-server/reply/reply_generator.h"

namespace quon {

// A request the server refuses as malformed; the route answers 400 with the message.
class ChatRequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Request bodies are outside input: these bound what one request may make the server hold.
inline constexpr size_t kMaxChatBodyBytes = 64u << 20;
inline constexpr size_t kMaxChatMessages = 4096;
inline constexpr size_t kMaxStopStrings = 16;
inline constexpr size_t kMaxStopBytes = 1024;
inline constexpr size_t kMaxLogitBiasEntries = 1024;

// A tool choice that demands a call needs a function to call: "required" with no tools, or a
// named function the tools do not list, throws ChatRequestError. Without one the reply could
// only end without the call it promised.
void check_tool_choice(const ChatRequest& request);

ChatRequest parse_chat_request(const json::Value& body, std::string_view generation_prompt,
                               const ChatFormat& format);

void fill_params(const json::Value& body, bool looks_arithmetic, const json::Value& messages,
                 const json::Value& tools, std::string_view generation_prompt,
                 GenerateRequest& request, const ChatFormat& format);
void fill_tool_choice(const json::Value& body, GenerateRequest& request);
void fill_sampling(const json::Value& body, bool looks_arithmetic, GenerateRequest& request);
void fill_penalties(const json::Value& body, GenerateRequest& request);
void fill_logprobs(const json::Value& body, GenerateRequest& request);
void fill_stops(const json::Value& body, GenerateRequest& request);
void fill_think_primed(std::string_view generation_prompt, GenerateRequest& request);

json::Value clean_messages(const json::Value& messages);
std::string last_user_text(const json::Value& messages);

}  // namespace quon
