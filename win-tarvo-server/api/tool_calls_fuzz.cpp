// Fuzzes tool-call extraction and JSON escaping over arbitrary reply bytes: every call found
// has a name and arguments that read back as JSON, and escaped text is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "win-tarvo-server/api/json_writer.h"
#include "win-tarvo-server/api/tool_calls.h"

namespace {

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80                 ? 1
               : c >= 0xC2 && c <= 0xDF ? 2
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4
                                        : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    const unsigned char d = static_cast<unsigned char>(s[i + 1 < s.size() ? i + 1 : i]);
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) ||
        (c == 0xF4 && d > 0x8F))
      return false;
    i += n;
  }
  return true;
}

void check(const std::vector<quon::ToolCall>& calls) {
  for (const auto& c : calls) {
    if (c.name.empty()) std::abort();
    quon::json::parse(c.arguments);  // throws (and so fails the run) on invalid JSON
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!valid_utf8(quon::json_escape(text))) std::abort();
  check(quon::extract_tool_calls(text));
  static const quon::json::Value tools = quon::json::parse(
      R"([{"type":"function","function":{"name":"f","parameters":{"properties":{
      "n":{"type":"integer"},"x":{"type":"number"},"b":{"type":"boolean"},
      "o":{"type":"object"},"l":{"type":"array"}}}}}])");
  check(quon::extract_tool_calls(text, quon::ToolCallContext::for_request(tools, "auto", "")));
  quon::strip_tool_call_blocks(std::string(text));
  return 0;
}
