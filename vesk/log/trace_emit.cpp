#include "vesk/log/trace_emit.h"

#include <mutex>
#include <string>

#include "vesk/log/console.h"

namespace vesk::log::trace {

namespace {

std::mutex g_mu;
std::shared_ptr<EventSink> g_sink;

bool category_on(Category c) {
  switch (c) {
    case Category::Provider:
      return debug_flag::PROVIDER.load();
    case Category::Tools:
      return debug_flag::TOOLS.load();
    case Category::Backend:
      return debug_flag::BACKEND.load();
  }
  return false;
}

// The first 60 characters, with "…" when something was cut.
std::string cut60(std::string_view s) {
  std::size_t i = 0, chars = 0;
  while (i < s.size() && chars < 60) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    ++chars;
  }
  if (i >= s.size()) return std::string(s);
  return std::string(s.substr(0, i)) + "…";
}

}  // namespace

void set_sink(std::shared_ptr<EventSink> sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

void emit(Category category, std::string_view component, std::string_view event,
          std::string_view detail) {
  if (console::CONSOLE.load())
    console::push(std::string(component) + " · " + std::string(event) + " · " + cut60(detail));
  if (!debug_flag::DEBUG.load() || !category_on(category)) return;
  std::shared_ptr<EventSink> sink;
  {
    std::lock_guard lock(g_mu);
    sink = g_sink;
  }
  if (!sink) return;
  (void)sink->append("trace", {{"component", std::string(component)},
                               {"detail", std::string(detail)},
                               {"event", std::string(event)}});
}

}  // namespace vesk::log::trace
