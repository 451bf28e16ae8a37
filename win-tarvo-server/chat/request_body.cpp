#include "win-tarvo-server/chat/request_body.h"

#include <stdexcept>

namespace quon {

json::Value parse_request_body(std::string_view body) {
  try {
    return json::parse_document(body);
  } catch (const std::out_of_range&) {
    throw std::runtime_error("json: a number is outside the range of a double");
  } catch (const std::invalid_argument&) {
    // The reader tries a number wherever no other value begins: an empty body, a stray comma
    // or bracket, a bare word.
    throw std::runtime_error("json: expected a value");
  }
}

}  // namespace quon
