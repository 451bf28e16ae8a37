// Category trace records: a line in the console buffer while the console is on, and a "trace"
// event in the session's log while the master switch and the record's category are on. All
// switches start off; with them off a record costs two relaxed loads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vesk/log/console.h"
#include "vesk/log/event_sink.h"

namespace vesk::log {

enum class TraceCategory : std::uint8_t { Provider = 0, Tools = 1, Backend = 2 };

namespace debug_flag {
inline std::atomic<bool> DEBUG{false};
inline std::atomic<bool> PROVIDER{false};
inline std::atomic<bool> TOOLS{false};
inline std::atomic<bool> BACKEND{false};

void set(TraceCategory category, bool on);
void set_master(bool on);
// The master switch and the category's switch are both on.
bool enabled(TraceCategory category);
}  // namespace debug_flag

namespace trace {

using Category = TraceCategory;

struct Slot {
  std::mutex mutex;
  std::shared_ptr<EventSink> sink;
};
// The slot of the sink that "trace" lines go to. Lock order: the slot, then the sink.
Slot& slot();
// Installs the session's sink, or clears it with none; the previous one is released.
void set_sink(std::shared_ptr<EventSink> sink);

// The text when it has at most `limit` characters (scalar values), else its first limit - 1
// characters and "…".
std::string truncate(std::string_view text, std::size_t limit);

// Never fails: no sink, a full console buffer or a write error only lose the record.
void emit(TraceCategory category, std::string_view component, std::string_view event,
          std::string_view detail);

}  // namespace trace
}  // namespace vesk::log
