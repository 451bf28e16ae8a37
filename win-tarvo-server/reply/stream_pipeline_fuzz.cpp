// Fuzzes the stream text pipeline with arbitrary pieces, stop strings and request switches:
// it never throws, the stream ends with exactly one "[DONE]", and when the pieces join into
// valid UTF-8 no text field carries a replacement character that the text did not hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "win-tarvo-server/reply/stream_pipeline.h"
#include "win-tarvo-server/tokenizer/utf8.h"

namespace {

// Input: one byte of switches, a stop string up to 0x01, then pieces separated by 0x00.
struct Input {
  uint8_t flags = 0;
  std::vector<std::string> stops;
  std::vector<std::string> pieces;
};

Input split(std::string_view data) {
  Input in;
  if (data.empty()) return in;
  in.flags = static_cast<uint8_t>(data[0]);
  data.remove_prefix(1);
  size_t sep = data.find('\x01');
  if (sep != std::string_view::npos) {
    if (sep > 0) in.stops.emplace_back(data.substr(0, sep));
    data.remove_prefix(sep + 1);
  }
  size_t at = 0;
  while (at <= data.size()) {
    size_t end = data.find('\0', at);
    if (end == std::string_view::npos) end = data.size();
    in.pieces.emplace_back(data.substr(at, end - at));
    at = end + 1;
  }
  return in;
}

bool valid_utf8(std::string_view s) {
  std::string pending;
  std::string out = quon::utf8_stream_feed(pending, s);
  return pending.empty() && out == s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in = split(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string out;
  httplib::DataSink sink;
  sink.write = [&](const char* d, size_t n) {
    out.append(d, n);
    return true;
  };
  sink.done = [] {};
  quon::stream::Ctx ctx(in.stops, sink);
  ctx.think_primed = in.flags & 1;
  ctx.no_think = in.flags & 2;
  ctx.logprobs = in.flags & 4;
  ctx.structured_output = in.flags & 8;
  ctx.include_usage = in.flags & 16;
  ctx.max_tokens = (in.flags & 32) ? 3 : 512;
  ctx.reasoning.primed = ctx.think_primed;
  auto on_text = quon::stream::make_on_text(ctx);
  std::string joined;
  for (const std::string& piece : in.pieces) {
    joined += piece;
    if (!on_text(piece)) break;
    if (ctx.logprobs) {
      quon::stream::PendingLogprob entry;
      entry.length = ctx.text.size();
      entry.info.token = piece;
      ctx.pending_logprobs.push_back(std::move(entry));
    }
  }
  quon::stream::flush_end(ctx);
  const std::string done = "data: [DONE]\n\n";
  if (out.size() < done.size() || out.compare(out.size() - done.size(), done.size(), done) != 0 ||
      out.find(done) != out.size() - done.size()) {
    std::abort();
  }
  // Log-probability tokens may be parts of characters; only the text fields are checked.
  if (!ctx.logprobs && valid_utf8(joined) && joined.find("\xEF\xBF\xBD") == std::string::npos &&
      out.find("\xEF\xBF\xBD") != std::string::npos) {
    std::abort();
  }
  return 0;
}
