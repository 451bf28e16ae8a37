/*
 * Sends trace records to two independent places, the console buffer and the session's event log.
 * The switches are relaxed atomics read without a lock, while the log's sink sits in one
 * process-wide slot whose mutex covers both replacing it and appending to it. Log records are lost
 * until set_sink has installed a sink.
 */
#include "vesk/log/trace_emit.h"

#include <fmt/format.h>

namespace vesk::log {

namespace debug_flag {
namespace {
std::atomic<bool>& flag(TraceCategory c) {
  switch (c) {
    case TraceCategory::Provider:
      return PROVIDER;
    case TraceCategory::Tools:
      return TOOLS;
    case TraceCategory::Backend:
      break;
  }
  // Backend breaks out to here, so the function returns a flag on every path.
  return BACKEND;
}
}  // namespace

void set(TraceCategory category, bool on) { flag(category).store(on, std::memory_order_relaxed); }
void set_master(bool on) { DEBUG.store(on, std::memory_order_relaxed); }
bool enabled(TraceCategory category) {
  return DEBUG.load(std::memory_order_relaxed) && flag(category).load(std::memory_order_relaxed);
}
}  // namespace debug_flag

namespace trace {

Slot& slot() {
  static Slot* s = new Slot();  // outlives every static that might still trace at exit
  return *s;
}

void set_sink(std::shared_ptr<EventSink> sink) {
  std::shared_ptr<EventSink> old;
  {
    std::lock_guard lock(slot().mutex);
    old = std::exchange(slot().sink, std::move(sink));
  }
  // The old sink closes, when this was its last holder, outside the slot's lock.
}

std::string truncate(std::string_view text, std::size_t limit) {
  const auto is_lead = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; };
  std::size_t chars = 0;
  std::size_t cut = std::string_view::npos;  // byte offset after limit - 1 characters
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_lead(text[i])) continue;
    // Remembers where the last allowed character starts, in case the text proves too long: for
    // "abcd" and limit 3, cut becomes 2 at 'c', and 'd' then yields "ab…".
    if (limit > 0 && chars == limit - 1) cut = i;
    if (++chars > limit) {
      if (limit == 0) return "…";
      return std::string(text.substr(0, cut)) + "…";
    }
  }
  return std::string(text);
}

void emit(TraceCategory category, std::string_view component, std::string_view event,
          std::string_view detail) {
  const bool tracing = debug_flag::enabled(category);
  if (console::console_enabled()) {
    console::push(fmt::format("{} · {} · {}", component, event, truncate(detail, 60)));
  }
  if (!tracing) return;
  Slot& s = slot();
  // Held through the append, so set_sink cannot replace the sink midway.
  std::lock_guard lock(s.mutex);
  if (s.sink) (void)s.sink->append(LogEvent{LogEvent::Trace{component, event, detail}});
}

}  // namespace trace
}  // namespace vesk::log
