// Fuzz target: the QZ01 shard reader and the decoders over arbitrary bytes.
#include <sstream>
#include <stdexcept>

#include "win-tarvo-server/stream/compressed_shards.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  try {
    for (const auto& [name, block] : quon::read_compressed_shard_from(in, "fuzz")) {
      quon::dequantize(block);
    }
  } catch (const std::exception&) {
  }
  return 0;
}
