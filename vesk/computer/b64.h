// Standard base64 (RFC 4648 alphabet) as screenshots and stored images carry it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::computer::backend::cua::b64 {

namespace val {
// The 6-bit value of one alphabet byte, or "bad base64 byte {}" with its decimal value.
std::expected<std::uint8_t, std::string> val(unsigned char byte);
}  // namespace val

// Tab, line feed, form feed, carriage return and space are skipped anywhere; the first "="
// ends the text; bits that do not make a whole last byte are dropped. Any other byte outside
// the alphabet fails the whole decoding.
std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text);

}  // namespace vesk::computer::backend::cua::b64
