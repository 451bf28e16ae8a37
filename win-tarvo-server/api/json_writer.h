// Writing JSON as text: string escaping for replies built by concatenation, and the one writer
// from a parsed value back to compact JSON.
#pragma once

#include <string>
#include <string_view>

#include "win-tarvo-server/foundation/json.h"

namespace quon {

// The inside of a JSON string literal for `text`, without the surrounding quotes. The result
// is always valid UTF-8: each ill-formed part of `text` becomes one U+FFFD, so model output cut
// inside a character can never make a reply undecodable for the client.
std::string json_escape(std::string_view text);

// Compact JSON of `value`: no whitespace, object members in ascending byte order of their keys,
// numbers with 15 significant digits. A number that is not finite has no JSON form and is
// written as null.
std::string json_dump(const json::Value& value);

// Appends json_dump(value) to `out`.
void json_dump_to(std::string& out, const json::Value& value);

}  // namespace quon
