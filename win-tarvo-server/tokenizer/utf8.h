// UTF-8 helpers shared by the tokenizer and the streaming paths: code-point conversion and the
// hold-back of partial characters when tokens are decoded one at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quon {

namespace tok {

// Lenient decode: a stray continuation byte or a broken sequence becomes U+FFFD; a sequence
// cut off by the end of the text yields the value built from the bytes present.
std::vector<uint32_t> utf8_decode(std::string_view text);
// Encodes code points below 0x200000 without validation.
std::string utf8_encode(const std::vector<uint32_t>& cps);
void utf8_append(std::string& out, uint32_t cp);

}  // namespace tok

// Appends `chunk` to the caller's `pending` bytes and returns the text that can be emitted now:
// whole valid characters, U+FFFD for invalid bytes; an incomplete tail stays in `pending`.
std::string utf8_stream_feed(std::string& pending, std::string_view chunk);

// The largest position not above `pos` at which `text` can be cut between characters.
size_t utf8_prefix_boundary(std::string_view text, size_t pos);

}  // namespace quon
