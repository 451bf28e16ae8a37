// Fuzz target: every document a real JSON parser accepts is a complete prefix for the scanner,
// and every beginning of it a valid one.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "win-tarvo-server/sample/response_format.h"

namespace {

[[noreturn]] void fail(std::string_view text, const char* what) {
  std::fprintf(stderr, "json_prefix: %s on %zu bytes: %.*s\n", what, text.size(),
               static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quon::JsonPrefix r = quon::json_prefix(text);
  if (r.complete && !r.valid) fail(text, "complete but not valid");
  // The reference parser reads a NUL byte as the end of its input.
  if (text.find('\0') != std::string_view::npos || !nlohmann::json::accept(text)) return 0;
  if (!r.valid || !r.complete) fail(text, "a parsed document is not complete");
  for (size_t cut : {size / 3, size / 2, size - 1}) {
    if (!quon::json_prefix(text.substr(0, cut)).valid) fail(text, "a beginning is not valid");
  }
  return 0;
}
