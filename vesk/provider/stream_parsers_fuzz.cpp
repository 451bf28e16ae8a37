// Fuzzes the four stream parsers with arbitrary bodies cut at an arbitrary byte, and the
// conversation readers with arbitrary JSON; every stream must end in exactly one Done or one
// error, and nothing may follow it.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "vesk/provider/anthropic.h"
#include "vesk/provider/mlx_stream.h"
#include "vesk/provider/ollama_native.h"
#include "vesk/provider/responses_client.h"

namespace {

using vesk::provider::Event;
using vesk::provider::EventItem;

void check_ending(const std::vector<EventItem>& items) {
  if (items.empty()) std::abort();
  for (std::size_t i = 0; i < items.size(); ++i) {
    bool last = i + 1 == items.size();
    bool ends = !items[i] || items[i]->is<Event::Done>();
    if (ends != last) std::abort();
  }
}

template <class Parser>
void run(Parser p, std::string_view body, std::size_t cut) {
  std::vector<EventItem> items;
  p.feed(body.substr(0, cut), items);
  p.feed(body.substr(cut), items);
  p.finish(items);
  check_ending(items);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 8192) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t cut = body.empty() ? 0 : data[0] % (body.size() + 1);
  run(vesk::provider::anthropic::SseParser("{"), body, cut);
  run(vesk::provider::mlx_stream::ChunkParser(), body, cut);
  run(vesk::provider::responses_client::StreamParser(), body, cut);
  run(vesk::provider::ollama_native::LineParser(), body, cut);
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_discarded()) {
    auto messages = vesk::provider::messages_from_json(j);
    if (messages) {
      auto back = vesk::provider::messages_from_json(vesk::provider::to_json(*messages));
      if (!back || *back != *messages) std::abort();
    }
  }
  return 0;
}
