// Reading a request body with the server's JSON reader for the routes that answer a malformed
// body with a 400: the reader's number conversion reports its failures with the standard
// library's bare texts, which say nothing to a client, so they are put in words here.
#pragma once

#include <string_view>

#include "win-tarvo-server/foundation/json.h"

namespace quon {

// The parsed body: one whole document in valid UTF-8, nothing after the value. Raises a
// run-time error whose message begins with "json: " on any fault.
json::Value parse_request_body(std::string_view body);

}  // namespace quon
