// The engine's events as event-log lines, and the opening of a session's shared sink.
#pragma once

#include <memory>
#include <string_view>

#include "vesk/log/event_sink.h"
#include "vesk/turn_events/embed.h"

namespace vesk::log::tap {

// The session's sink, or none when it cannot be opened (the session then runs without a log).
std::shared_ptr<EventSink> open_for_session(std::string_view session_id);

// Appends the line of `event` when there is a sink and the event has one; tool results are
// logged by the tool round itself. Never fails.
void append(const std::shared_ptr<EventSink>& sink, const engine::EmbedEvent& event);

}  // namespace vesk::log::tap
