// The training losses.
#include "win-tarvo-server/train/losses.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace quon {

// Builds the training objective as MLX scalars that can be differentiated with respect to the
// logits; masks, tokens and teacher data are read on the host and enter as constants.
// combined_ce_kd_loss is the main path: the cross-entropy comes first and throws on mismatched
// sizes, then train_kd_ready pairs the teacher's span with the masked positions, and kd_span_fits
// checks bounds before train_kd_kl adds its term. An unusable span silently leaves the
// cross-entropy alone. sparsity_reg_loss stands apart and works on arrays rather than logits.
mx::array train_loss_zero() { return mx::array(0.0f, mx::float32); }

mx::array masked_cross_entropy(const mx::array& logits, const std::vector<int32_t>& tokens,
                               const std::vector<uint8_t>& mask) {
  const int32_t t = static_cast<int32_t>(tokens.size());
  // Returning here also keeps tokens.size() - 1 from wrapping around for an empty list.
  if (t < 2) return train_loss_zero();
  if (mask.size() != tokens.size() - 1) {
    throw std::runtime_error("mask size must be tokens.size()-1");
  }
  const int32_t v = logits.shape(1);
  // Fewer rows would be broadcast over the targets: a loss of the wrong objective that still
  // falls as the run trains.
  if (logits.shape(0) != t) {
    throw std::runtime_error("training loss: the forward returned logits of " +
                             std::to_string(logits.shape(0)) + " rows for " + std::to_string(t) +
                             " tokens; it must return one row per token");
  }
  // The last row has no next token and is dropped. The cast comes before the logsumexp so that
  // half-precision logits do not round the sum.
  const mx::array x = mx::astype(mx::slice(logits, {0, 0}, {t - 1, v}), mx::float32);
  const mx::array logp = mx::subtract(x, mx::logsumexp(x, -1, true));
  const mx::array targets(std::vector<int32_t>(tokens.begin() + 1, tokens.end()), {t - 1, 1},
                          mx::int32);
  // Flattening gives [t-1], the shape of the weights; left as [t-1, 1], the product would
  // broadcast to a square matrix.
  const mx::array picked = mx::flatten(mx::take_along_axis(logp, targets, 1));
  std::vector<float> w(mask.size());
  int n = 0;
  for (size_t i = 0; i < mask.size(); ++i) {
    w[i] = mask[i] != 0 ? 1.0f : 0.0f;
    n += mask[i] != 0;
  }
  // Avoids dividing by 0. The constant does not depend on the logits, so its gradient is zero.
  if (n == 0) return train_loss_zero();
  const mx::array weights(w, {t - 1}, mx::float32);
  const mx::array total = mx::sum(mx::multiply(mx::negative(picked), weights));
  return mx::divide(total, mx::array(static_cast<float>(n), mx::float32));
}

bool train_kd_ready(const std::vector<uint8_t>& mask, int token_count, const TeacherCache* cache,
                    int start, int count, std::vector<int32_t>& positions) {
  // Cleared up front, but filled even when the final count differs, so the positions are usable
  // only after a true result.
  positions.clear();
  if (start < 0 || count <= 0 || cache == nullptr) return false;
  // Widened to 64 bits before adding and multiplying, so a large start or count cannot overflow
  // int.
  if ((static_cast<int64_t>(start) + count) * TOP_K > static_cast<int64_t>(cache->idx.size())) {
    return false;
  }
  if (static_cast<int64_t>(token_count) != static_cast<int64_t>(mask.size()) + 1) return false;
  for (int t = 0; t + 1 < token_count; ++t) {
    if (mask[static_cast<size_t>(t)] != 0) positions.push_back(t);
  }
  return static_cast<int>(positions.size()) == count;
}

void train_kd_gather_probs(const TeacherCache& cache, int start, int count,
                           std::vector<float>& probs, std::vector<float>& weights) {
  probs.resize(static_cast<size_t>(count) * TOP_K);
  weights.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const size_t base = (static_cast<size_t>(start) + i) * TOP_K;
    float* p = probs.data() + static_cast<size_t>(i) * TOP_K;
    float s = 0.0f;
    for (int j = 0; j < TOP_K; ++j) {
      // The cache's prob holds logarithms, hence the exp. Dividing by the sum makes the row add up
      // to 1: if the row held just 0.5 and 0.3, they would become 0.625 and 0.375.
      p[j] = std::exp(cache.prob[base + j]);
      s += p[j];
    }
    // A sum near zero would blow up the scale, so such a row stays as it is.
    const float scale = s > 1e-6f ? 1.0f / s : 1.0f;
    for (int j = 0; j < TOP_K; ++j) p[j] *= scale;
    weights[static_cast<size_t>(i)] = cache.weight[static_cast<size_t>(start) + i];
  }
}

namespace {

// Every position lies within the logits' rows and every teacher id within the vocabulary.
bool kd_span_fits(const mx::array& logits, const TeacherCache& cache, int start, int count,
                  const std::vector<int32_t>& positions) {
  const int32_t rows = logits.shape(0);
  const int32_t vocab = logits.shape(1);
  if (static_cast<int>(positions.size()) < count) return false;
  for (int i = 0; i < count; ++i) {
    if (positions[static_cast<size_t>(i)] < 0 || positions[static_cast<size_t>(i)] >= rows) {
      return false;
    }
    const size_t base = (static_cast<size_t>(start) + i) * TOP_K;
    for (int j = 0; j < TOP_K; ++j) {
      // MLX does not bounds-check gathered indices, so a bad id has to be caught here.
      const int32_t id = cache.idx[base + j];
      if (id < 0 || id >= vocab) return false;
    }
  }
  return true;
}

}  // namespace

mx::array train_kd_kl(const mx::array& logits, const TeacherCache& cache, int start, int count,
                      const std::vector<int32_t>& positions) {
  static_cast<void>(logits.shape(1));  // fewer than two dimensions fail here, as in the CE
  std::vector<float> probs, weights;
  // Reads the cache before any check, so start and count must already describe a span inside it.
  train_kd_gather_probs(cache, start, count, probs, weights);
  if (count <= 0 || !kd_span_fits(logits, cache, start, count, positions)) {
    return train_loss_zero();
  }
  float wsum = 0.0f;
  for (float w : weights) wsum += w;
  // Written as a negation so that a NaN sum is caught too.
  if (!(wsum > 0.0f)) return train_loss_zero();
  // All positions at once: rows [count, V], the teacher ids [count, 32].
  const mx::array pos(std::vector<int32_t>(positions.begin(), positions.begin() + count), {count},
                      mx::int32);
  const mx::array rows = mx::astype(mx::take(logits, pos, 0), mx::float32);
  // The student is normalised over its whole vocabulary, the teacher over its 32 ids.
  const mx::array lse = mx::logsumexp(rows, -1, true);
  const std::vector<int32_t> ids(
      cache.idx.begin() + static_cast<ptrdiff_t>(start) * TOP_K,
      cache.idx.begin() + (static_cast<ptrdiff_t>(start) + count) * TOP_K);
  const mx::array student =
      mx::subtract(mx::take_along_axis(rows, mx::array(ids, {count, TOP_K}, mx::int32), 1), lse);
  const mx::array per_pos = mx::sum(mx::multiply(student, mx::array(probs, {count, TOP_K})), -1);
  const mx::array acc = mx::sum(mx::multiply(per_pos, mx::array(weights, {count})));
  // Positions weighted 1 and 3 with costs c0 and c1 give (c0 + 3 * c1) / 4.
  return mx::divide(mx::negative(acc), mx::array(wsum, mx::float32));
}

mx::array combined_ce_kd_loss(const mx::array& logits, const std::vector<int32_t>& tokens,
                              const std::vector<uint8_t>& mask, const TeacherCache* cache,
                              int start, int count) {
  const mx::array ce = masked_cross_entropy(logits, tokens, mask);
  std::vector<int32_t> positions;
  if (!train_kd_ready(mask, static_cast<int>(tokens.size()), cache, start, count, positions)) {
    return ce;
  }
  if (!kd_span_fits(logits, *cache, start, count, positions)) return ce;
  return mx::add(ce, train_kd_kl(logits, *cache, start, count, positions));
}

mx::array sparsity_reg_loss(const std::vector<mx::array>& arrays, float l1, float row_norm) {
  mx::array acc = train_loss_zero();
  for (const mx::array& a : arrays) {
    // A coefficient of zero or less switches its term off. Means are taken per array, so a small
    // array counts as much as a large one.
    if (l1 > 0.0f)
      acc = mx::add(acc, mx::multiply(mx::array(l1, mx::float32), mx::mean(mx::abs(a))));
    if (row_norm > 0.0f) {
      const mx::array sq = mx::sum(mx::square(a), -1, false);
      // The small constant keeps the square root's gradient finite for an all-zero row.
      const mx::array norms = mx::sqrt(mx::add(sq, mx::array(1e-12f, sq.dtype())));
      acc = mx::add(acc, mx::multiply(mx::array(row_norm, mx::float32), mx::mean(norms)));
    }
  }
  return acc;
}

}  // namespace quon
