// Fuzz target: the stand-alone GGUF reader over arbitrary bytes.
#include <sstream>
#include <stdexcept>

#include "win-tarvo-server/model/weight_readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  try {
    quon::load_gguf_from(in);
  } catch (const std::exception&) {
  }
  return 0;
}
