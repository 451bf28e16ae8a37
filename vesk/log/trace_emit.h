// Category trace records: a line in the console buffer while the console is on, and a "trace"
// event in the session's log while the master switch and the record's category are on. All
// switches start off, so nothing is recorded unless a session turns them on.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "vesk/log/event_sink.h"

namespace vesk::log {

namespace debug_flag {
inline std::atomic<bool> DEBUG{false};
inline std::atomic<bool> PROVIDER{false};
inline std::atomic<bool> TOOLS{false};
inline std::atomic<bool> BACKEND{false};
}  // namespace debug_flag

namespace console {
inline std::atomic<bool> CONSOLE{false};
}  // namespace console

namespace trace {

enum class Category { Provider, Tools, Backend };

// The event log that "trace" records go to; none drops them.
void set_sink(std::shared_ptr<EventSink> sink);

// Never fails.
void emit(Category category, std::string_view component, std::string_view event,
          std::string_view detail);

}  // namespace trace
}  // namespace vesk::log
