/*
 * Picks the highest-scoring token ids from logits, as a lazy one-element array or as a plain
 * vector.
 */
#include "win-tarvo-server/sample/draft_argmax.h"

#include "win-tarvo-server/sample/sampler.h"

namespace quon {
namespace spec {

mx::array argmax1(const mx::array& logits) {
  mx::array masked = mask_unrenderable(logits);
  return mx::astype(mx::reshape(mx::argmax(mx::flatten(masked)), {1}), mx::int32);
}

}  // namespace spec

std::vector<int32_t> argmax_rows(const mx::array& logits) {
  mx::array ids = mx::astype(mx::argmax(logits, 1), mx::int32);
  // The ids must be evaluated before data() is read; the vector then copies them out.
  mx::eval(ids);
  const int32_t rows = ids.shape(0);
  const int32_t* p = ids.data<int32_t>();
  return std::vector<int32_t>(p, p + rows);
}

}  // namespace quon
