// Shared pieces of the stream tasks.
#include "vesk/provider/stream_task.h"

#include <fmt/format.h>

namespace vesk::provider::stream_task {

// Carries parsed items and errors from a stream task into its event channel and words HTTP
// statuses for error messages. send_all stops at the first refused item and reports that, so the
// task can end early; send_error ignores the outcome because its callers finish right after it.
bool send_all(EventSender& tx, std::vector<EventItem>& items, std::stop_token stop) {
  bool delivered = true;
  for (auto& item : items) {
    if (!tx.send(std::move(item), stop)) {
      delivered = false;
      break;
    }
  }
  // Cleared on both paths: the sent items are moved-from, and callers hand the same vector to the
  // parser again for the next chunk.
  items.clear();
  return delivered;
}

void send_error(EventSender& tx, Error e, std::stop_token stop) {
  (void)tx.send(fail(std::move(e)), stop);
}

std::string status_text(long status) {
  const char* phrase = nullptr;
  switch (status) {
    case 400:
      phrase = "Bad Request";
      break;
    case 401:
      phrase = "Unauthorized";
      break;
    case 402:
      phrase = "Payment Required";
      break;
    case 403:
      phrase = "Forbidden";
      break;
    case 404:
      phrase = "Not Found";
      break;
    case 405:
      phrase = "Method Not Allowed";
      break;
    case 408:
      phrase = "Request Timeout";
      break;
    case 409:
      phrase = "Conflict";
      break;
    case 413:
      phrase = "Payload Too Large";
      break;
    case 415:
      phrase = "Unsupported Media Type";
      break;
    case 422:
      phrase = "Unprocessable Entity";
      break;
    case 429:
      phrase = "Too Many Requests";
      break;
    case 500:
      phrase = "Internal Server Error";
      break;
    case 501:
      phrase = "Not Implemented";
      break;
    case 502:
      phrase = "Bad Gateway";
      break;
    case 503:
      phrase = "Service Unavailable";
      break;
    case 504:
      phrase = "Gateway Timeout";
      break;
    default:
      break;
  }
  // A status outside the table yields the bare number, so 418 becomes just 418 while 404 becomes
  // 404 Not Found.
  return phrase ? fmt::format("{} {}", status, phrase) : fmt::format("{}", status);
}

std::shared_ptr<http::Client> share(http::Client client) {
  // Shared ownership lets a detached stream task keep the client alive after its provider is gone.
  return std::make_shared<http::Client>(std::move(client));
}

}  // namespace vesk::provider::stream_task
