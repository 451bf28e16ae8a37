// The other end of an agent engine's embed channel: logs every event, collects the answer and
// the last token counts, and forwards throttled progress lines to the interactive session.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "vesk/agent/emit.h"
#include "vesk/log/event_sink.h"
#include "vesk/turn_events/embed.h"
#include "vesk/util/rt/channel.h"
#include "vesk/util/rt/runtime.h"

namespace vesk::agent::drain {

struct DrainOutput {
  std::string text;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};

// Text progress is reported at most once per this interval; tool calls at once.
inline constexpr std::chrono::milliseconds kStatusInterval{250};

// Runs until the channel closes or a done event arrives.
rt::TaskHandle<DrainOutput> spawn_drain(std::shared_ptr<log::EventSink> sink, UiSender tx,
                                        std::string id, std::string label,
                                        rt::Receiver<engine::EmbedEvent> rx);
// The loop itself, on the calling thread.
DrainOutput run_drain(const std::shared_ptr<log::EventSink>& sink, const UiSender& tx,
                      const AgentRecord& rec, rt::Receiver<engine::EmbedEvent>& rx);

// A failed write is ignored; tool results are not logged.
void log_embed_event(log::EventSink& sink, const engine::EmbedEvent& event);
// White-space runs become single spaces; at most 80 characters, "…" last when cut.
std::string status_snippet(std::string_view text);

}  // namespace vesk::agent::drain
