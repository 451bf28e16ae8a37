// Pieces every stream task shares: delivering items into the event stream, status texts, and
// the time-outs that keep a half-open connection from hanging a turn.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "vesk/provider/event.h"
#include "vesk/util/http/client.h"

namespace vesk::provider::stream_task {

// Time allowed to connect, and the longest silence once connected, unless a client says
// otherwise. Vendors send keep-alive events well within this while a model thinks.
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kIdleTimeout{300'000};

// Sends `items` in order and empties the list; false once the receiver is gone (or `stop`
// fired), after which the rest is dropped.
bool send_all(EventSender& tx, std::vector<EventItem>& items, std::stop_token stop);
// Sends one error item; the result is not checked by callers that end right after.
void send_error(EventSender& tx, Error e, std::stop_token stop);

// "429 Too Many Requests": the code and its standard reason phrase (the code alone when it has
// none).
std::string status_text(long status);
inline bool is_success(long status) { return status >= 200 && status <= 299; }

std::shared_ptr<http::Client> share(http::Client client);

}  // namespace vesk::provider::stream_task
