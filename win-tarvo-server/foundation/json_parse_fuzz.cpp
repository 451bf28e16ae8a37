// Fuzz target: any byte string either parses or fails with one of the reader's own errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "win-tarvo-server/foundation/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    quon::json::Value v = quon::json::parse(text);
    quon::json::Value copy = v;  // deep copy and destruction of whatever was built
    (void)copy["a"][0];
  } catch (const std::runtime_error& e) {
    if (std::string_view(e.what()).substr(0, 6) != "json: ") std::abort();
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
  return 0;
}
