// The streaming loop of chat-completions servers (the local inference server and every
// OpenAI-compatible vendor): "data:" lines of chunks in, Events out, with the assembly of
// tool calls from their deltas and a seam for the reasoning and tool-call text filter.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vesk/provider/event.h"
#include "vesk/provider/sse_tally.h"
#include "vesk/util/http/sse.h"

namespace vesk::http {
class Client;
}

namespace vesk::provider::mlx_stream {

// Sees every Event before it is sent. The local backend installs one that separates
// reasoning and tool-call markup from answer text; the default passes events through.
class EventFilter {
 public:
  virtual ~EventFilter() = default;
  virtual void push(Event event, std::vector<EventItem>& out) {
    out.emplace_back(std::move(event));
  }
  // The answer is complete: release anything held back (before Usage and Done go out).
  virtual void flush(std::vector<EventItem>& out) { (void)out; }
};

class ChunkParser {
 public:
  explicit ChunkParser(std::unique_ptr<EventFilter> filter = nullptr);
  void feed(std::string_view bytes, std::vector<EventItem>& out);
  void finish(std::vector<EventItem>& out);
  // "[DONE]" arrived (or a failure ended the answer): nothing more is read.
  bool finished() const { return finished_; }

 private:
  void frame(std::string_view data, std::vector<EventItem>& out);
  void chunk(const nlohmann::json& c, std::vector<EventItem>& out);
  void flush_calls(std::vector<EventItem>& out);
  void complete(std::vector<EventItem>& out);

  std::unique_ptr<EventFilter> filter_;
  http::SseReader reader_;
  SseTally tally_;
  std::uint64_t well_formed_ = 0;
  struct PendingCall {
    std::string id, name, arguments;
  };
  std::map<std::uint64_t, PendingCall> calls_;
  std::optional<Event::Usage> usage_;
  std::optional<std::string> finish_reason_;
  bool finished_ = false;
};

struct RunOptions {
  std::chrono::milliseconds connect_timeout{5000};
  // Bounds the whole exchange; zero means none.
  std::chrono::milliseconds total_timeout{0};
  std::unique_ptr<EventFilter> filter;
  // Asked about a refusal (a status outside 200-299, and the body) before it is reported: a
  // body to send instead, or none to report it.
  std::function<std::optional<nlohmann::json>(long status, std::string_view body)> resend;
  // Asked about a failure of the connection itself, before or while the answer streams: the
  // message to report in place of the transport's text (which it is given), or none.
  std::function<std::optional<std::string>(std::string_view transport_text)> explain_lost;
};

// Posts `body` to `url` and sends everything the answer yields (and every failure, as a
// provider error) into `tx`. Returns when the exchange is over or `stop` fires.
void run(const std::string& url, const nlohmann::json& body,
         const std::shared_ptr<http::Client>& client, EventSender tx, std::stop_token stop,
         RunOptions options = {});

}  // namespace vesk::provider::mlx_stream
