#include "vesk/tool/swift_string/swift_string.h"

#include <fmt/format.h>

#include "vesk/tool/registry.h"
#include "vesk/tool/swift_string_decode/swift_string_decode.h"

namespace vesk::tool::swift_string {

using nlohmann::json;

std::string_view SwiftStringTool::description() const {
  return "Decode a Swift small string from the two 64-bit immediates a movabsq pair loads (e.g. "
         "the two values in a Swift equality check). Pass word0 and word1 as hex. Returns the "
         "FULL string including bytes packed into the second word.";
}

std::optional<std::string_view> SwiftStringTool::search_hint() const {
  return "decode a Swift small string from two movabsq register immediates (word0, word1)";
}

json SwiftStringTool::input_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"word0",
             {{"type", "string"},
              {"description", "First register immediate (hex), e.g. 0x3230326C65776F74."}}},
            {"word1",
             {{"type", "string"},
              {"description",
               "Second register immediate (hex) — high byte holds the small-string count/tag."}}}}},
          {"required", json::array({"word0", "word1"})}};
}

ToolOutput SwiftStringTool::call(json input, const std::filesystem::path&, std::stop_token) const {
  using swift_string_decode::parse_u64::parse_u64;
  std::optional<std::uint64_t> w0, w1;
  if (input.is_object() && input.contains("word0") && input.contains("word1")) {
    w0 = parse_u64(input["word0"]);
    w1 = parse_u64(input["word1"]);
  }
  if (!w0 || !w1) return ToolOutput::err("word0 and word1 must be hex/decimal u64 values");
  const auto text = swift_string_decode::decode_pair::decode_pair(*w0, *w1);
  if (!text)
    return ToolOutput::ok(
        "not a Swift small-string pair (2nd word high byte is not a 0xEx ASCII discriminator)");
  std::string quoted = "\"";
  for (const char c : *text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return ToolOutput::ok(fmt::format("Swift small string ({} chars): {}", text->size(), quoted));
}

namespace {
const ToolRegistration kRegistration{{&factory}};
}  // namespace

std::unique_ptr<Tool> factory() { return std::make_unique<SwiftStringTool>(); }

}  // namespace vesk::tool::swift_string
