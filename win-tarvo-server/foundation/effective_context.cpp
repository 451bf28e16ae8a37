// Serving context length.
#include "win-tarvo-server/foundation/effective_context.h"

#include <cstdlib>

namespace quon {
namespace {

// Leading decimal digits as an int, saturating instead of overflowing; anything else is 0.
int64_t leading_int(const char* s) {
  int64_t v = 0;
  const char* p = s;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool neg = false;
  if (*p == '+' || *p == '-') neg = (*p++ == '-');
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > INT32_MAX) v = INT32_MAX;
  }
  return neg ? -v : v;
}

}  // namespace

int32_t effective_max_context(int32_t model_ctx) {
  const char* env = std::getenv("QETA_MAX_CONTEXT");
  if (env != nullptr && *env != '\0') {
    int64_t cap = leading_int(env);
    if (cap > 0) return cap < model_ctx ? static_cast<int32_t>(cap) : model_ctx;
  }
  return model_ctx >= 1 ? model_ctx : 4096;
}

}  // namespace quon
