/*
 * Turns a call's tokens into features by hashing the n-grams that end at each token, looking the
 * hashes up in quantized tables, and gating the result against x. ple_embed puts the cached
 * history in front of the new tokens, gets global rows from ngram_table_ids, fetches them through
 * a PleRowReader and dequantizes them; ple_block takes that array as e. Both advance state in the
 * LayerCache they are given, so a sequence must be fed in token order through the same cache. The
 * hashing helpers depend on their arguments alone.
 */
#include "win-tarvo-server/arch/qwen4exp/ple.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "win-tarvo-server/arch/qwen4exp/qlin.h"
#include "win-tarvo-server/arch/qwen4exp/shard_index.h"
#include "win-tarvo-server/stream/moe/slab_reader.h"

namespace quon::qwen4exp {
namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kHashBytes = 0x10000000;  // 256 MiB
// How far past base - 1 the prime search may go before ple_embed rejects the call.
constexpr uint64_t kPrimeLimit = 1000000;

std::string shard_name(const std::string& prefix, int64_t shard, const char* suffix) {
  return prefix + ".ple_embedding.ngram_embedding.shards." + std::to_string(shard) + "." + suffix;
}

}  // namespace

// The SplitMix64 step: add the constant, then xor-shift and multiply, all modulo 2^64. Table rows
// depend on these exact values, so a changed constant or shift would select other rows of an
// existing checkpoint.
uint64_t ngram_mix(uint64_t v) {
  v += kGolden;
  v = (v ^ (v >> 30)) * 0xBF58476D1CE4E5B9ULL;
  v = (v ^ (v >> 27)) * 0x94D049BB133111EBULL;
  return v ^ (v >> 31);
}

bool ngram_prime(uint64_t v) {
  if (v < 2 || v % 2 == 0) return v == 2;
  if (v <= 8) return true;
  // The bound is d <= v / d because d * d could overflow for v near 2^64.
  for (uint64_t d = 3; d <= v / d; d += 2) {
    if (v % d == 0) return false;
  }
  return true;
}

// Finds the count-th prime above start by testing each candidate in turn, and leaves out untouched
// on failure. With start 10, count 2 and limit 10 it passes 11 and 12 and returns 13.
bool ngram_nth_prime(uint64_t start, uint64_t count, uint64_t limit, uint64_t& out) {
  if (count == 0) {
    out = start;
    return true;
  }
  if (start == kMax) return false;
  // Saturates instead of wrapping. The end itself is still a candidate, since the loop compares c
  // with it only after testing c.
  const uint64_t end = limit > kMax - start ? kMax : start + limit;
  uint64_t found = 0;
  for (uint64_t c = std::max<uint64_t>(start + 1, 2);; ++c) {
    if (c != 2 && c % 2 == 0) {
      if (c >= end) return false;
    } else {
      bool prime = c == 2 || c <= 8;
      if (c > 8) {
        prime = true;
        for (uint64_t d = 3; d <= c / d; d += 2) {
          if (c % d == 0) {
            prime = false;
            break;
          }
        }
      }
      if (prime && ++found == count) {
        out = c;
        return true;
      }
      if (c >= end) return false;
    }
    // Without this stop ++c would wrap to 0 and the search would start over from the bottom.
    if (c == kMax) return false;
  }
}

std::vector<uint64_t> ngram_multipliers(const NgramConfig& config) {
  // Each multiplier is odd and at most 2d - 1, so a token id below vocab times its multiplier
  // stays under 2^63. The products therefore never wrap, and their xor stays under 2^63 too.
  const uint64_t d =
      std::max<uint64_t>(1, (0x7FFFFFFFFFFFFFFFULL / std::max<uint64_t>(config.vocab, 1)) >> 1);
  std::vector<uint64_t> out;
  out.reserve(static_cast<size_t>(std::max(config.order, 0)));
  const uint64_t layer = static_cast<uint64_t>(static_cast<int64_t>(config.layer));
  for (int32_t i = 0; i < config.order; ++i) {
    const uint64_t v = layer * 10007 + config.seed + (static_cast<uint64_t>(i) + 1) * kGolden;
    out.push_back((ngram_mix(v) % d) * 2 + 1);
  }
  return out;
}

// Moves ids k places later, writing pad wherever the token k places back lies before the start or
// at or before an earlier pad. With pad 2 and k 1, {5, 2, 7, 8} gives {2, 5, 2, 7}: the pad still
// sees the 5, but the 7 after it sees only filler.
std::vector<int64_t> ngram_shift(const std::vector<int64_t>& ids, int k, int64_t pad) {
  const size_t T = ids.size();
  std::vector<int64_t> out(T, pad);
  if (T == 0) return out;
  if (k == 0) out[0] = ids[0];
  // c: the index just after the last pad among ids[0 .. i - 1].
  size_t c = 0;
  const size_t kk = static_cast<size_t>(std::max(k, 0));
  for (size_t i = 1; i < T; ++i) {
    if (ids[i - 1] == pad) c = i;
    if (i >= kk && i - c >= kk) out[i] = ids[i - kk];
  }
  return out;
}

std::vector<int64_t> ngram_table_ids(const std::vector<int64_t>& ids, const NgramConfig& config) {
  const uint64_t T = ids.size();
  if (config.order <= 1 || config.heads <= 0 || config.vocab == 0 || config.base <= 1 ||
      config.layer < 0 || config.pad_id < 0 ||
      static_cast<uint64_t>(config.pad_id) >= config.vocab || config.max_bytes == 0 ||
      config.prime_limit == 0) {
    return {};
  }
  for (int64_t id : ids) {
    if (id < 0 || static_cast<uint64_t>(id) >= config.vocab) return {};
  }
  const uint64_t order = static_cast<uint64_t>(config.order);
  const uint64_t heads = static_cast<uint64_t>(config.heads);
  const uint64_t g = heads * (order - 1);
  // Both factors are below 2^31, so the product g cannot have overflowed before this test.
  if (g >= (uint64_t{1} << 31)) return {};
  const uint64_t words = config.max_bytes / 8;
  // Dividing the budget avoids overflow in T * order and T * g. The two buffers, shifted and out,
  // are each held to max_bytes separately. Order 3 and g 4 with 256 MiB allow 33554432 / 4 =
  // 8388608 tokens.
  if (T > words / order || T > words / g) return {};

  const std::vector<uint64_t> mult = ngram_multipliers(config);
  std::vector<uint64_t> primes(g), offsets(g);
  uint64_t total = 0;
  for (uint64_t j = 0; j < g; ++j) {
    // Each layer number takes its own run of g consecutive primes. The search starts at base - 1
    // so that base itself is chosen if it is prime.
    const uint64_t nth = static_cast<uint64_t>(config.layer) * g + j + 1;
    if (!ngram_nth_prime(config.base - 1, nth, config.prime_limit, primes[j])) return {};
    // Table j owns the global rows from offsets[j] up to offsets[j] + primes[j], so the tables lie
    // end to end without overlap.
    offsets[j] = total;
    if (primes[j] > kMax - total) return {};
    total += primes[j];
  }
  std::vector<std::vector<int64_t>> shifted(order);
  for (uint64_t k = 0; k < order; ++k) {
    shifted[k] = ngram_shift(ids, static_cast<int>(k), config.pad_id);
  }
  std::vector<int64_t> out(T * g);
  for (uint64_t t = 0; t < T; ++t) {
    uint64_t x = static_cast<uint64_t>(shifted[0][t]) * mult[0];
    for (uint64_t o = 2; o <= order; ++o) {
      // x carries over from one order to the next: at o = 2 it covers the token and its
      // predecessor, and o = 3 adds the one before. Heads of one order share x and differ only in
      // their prime. With 2 heads, o = 3 and m = 0 land in column 2.
      x ^= static_cast<uint64_t>(shifted[o - 1][t]) * mult[o - 1];
      for (uint64_t m = 0; m < heads; ++m) {
        const uint64_t j = (o - 2) * heads + m;
        out[t * g + j] = static_cast<int64_t>(x % primes[j] + offsets[j]);
      }
    }
  }
  return out;
}

PleRowReader ple_rows_pread(const WeightMap& weights, const std::string& prefix) {
  // The map is captured by reference, so it must outlive the returned reader; prefix is copied.
  return [&weights, prefix](int shard, int64_t row) {
    auto read = [&](const char* suffix) {
      const std::string name = shard_name(prefix, shard, suffix);
      const std::string file = shard_of(name);
      // The map's array only describes the row to pread_rows and is not evaluated here, which
      // keeps the whole table from being loaded.
      const mx::array& like = weight(weights, name);
      return pread_rows(reader_of(file), static_cast<uint64_t>(offset_of(file, name)), like, row,
                        1);
    };
    mx::array w = read("weight");
    mx::array s = read("scales");
    mx::array b = read("biases");
    return std::array<mx::array, 3>{std::move(w), std::move(s), std::move(b)};
  };
}

mx::array ple_embed(const std::vector<int64_t>& ids, LayerCache& cache, const WeightMap& weights,
                    const std::string& prefix, const ModelConfig& config,
                    const PleRowReader& rows) {
  const Qwen4ExpConfig& q = config.qwen4_exp.value();
  std::vector<int64_t> seq = cache.ngram_history;
  seq.insert(seq.end(), ids.begin(), ids.end());

  NgramConfig hash;
  hash.order = q.ngram_size;
  hash.heads = q.heads_per_ngram;
  hash.vocab = static_cast<uint64_t>(static_cast<int64_t>(config.vocab_size));
  hash.base = static_cast<uint64_t>(q.ngram_vocab_size_base);
  // Fixed at 0, so every layer calling this uses the first g primes from the base upwards.
  hash.layer = 0;
  hash.seed = static_cast<uint64_t>(q.seed);
  hash.pad_id = config.eos_token_id;
  hash.max_bytes = kHashBytes;
  hash.prime_limit = kPrimeLimit;
  const std::vector<int64_t> table = ngram_table_ids(seq, hash);
  const size_t g = static_cast<size_t>(std::max(q.heads_per_ngram, 0)) *
                   static_cast<size_t>(std::max(q.ngram_size - 1, 0));
  // A rejected input comes back as an empty table, which the size comparison catches. The g == 0
  // test also ensures that ngram_size - 1 is positive below.
  if (g == 0 || table.size() != seq.size() * g) {
    throw std::runtime_error("ple_embed: ngram hash rejected input");
  }
  const size_t keep = std::min(seq.size(), static_cast<size_t>(q.ngram_size - 1));
  // Updated only once the hash has accepted the input, so a rejected call leaves the history as it
  // was.
  cache.ngram_history.assign(seq.end() - static_cast<std::ptrdiff_t>(keep), seq.end());

  // Shard 0 sets the rows per shard for the split of global rows: with R = 1000, row 2345 is row
  // 345 of shard 2. Shards before the last must therefore hold R rows as well.
  const uint64_t R =
      static_cast<uint64_t>(weight(weights, shard_name(prefix, 0, "weight")).shape(0));
  const size_t T = ids.size();
  std::vector<mx::array> w, s, b;
  w.reserve(T * g);
  s.reserve(T * g);
  b.reserve(T * g);
  // Only the call's own tokens are read: the history only shapes their n-grams.
  for (size_t i = table.size() - T * g; i < table.size(); ++i) {
    const uint64_t r = static_cast<uint64_t>(table[i]);
    // A shard of no rows leaves every row out of range for the reader to report.
    std::array<mx::array, 3> row = R == 0
                                       ? rows(0, static_cast<int64_t>(r))
                                       : rows(static_cast<int>(r / R), static_cast<int64_t>(r % R));
    w.push_back(std::move(row[0]));
    s.push_back(std::move(row[1]));
    b.push_back(std::move(row[2]));
  }
  const mx::array wq = mx::concatenate(std::move(w), 0);
  const mx::array sq = mx::concatenate(std::move(s), 0);
  const mx::array bq = mx::concatenate(std::move(b), 0);
  // A 32-bit word packs eight 4-bit values; the number of scales per row then gives the group
  // size.
  const int width = wq.shape(1) * 8;
  const mx::array e = mx::dequantize(wq, sq, bq, width / sq.shape(1), 4, config.quant_mode);
  return mx::reshape(e, {static_cast<int>(T), static_cast<int>(g) * width});
}

mx::array ple_block(const mx::array& x, const mx::array& e, const WeightMap& weights,
                    const std::string& prefix, const ModelConfig& config, LayerCache& cache) {
  const Qwen4ExpConfig& q = config.qwen4_exp.value();
  const int T = x.shape(0);
  const int H = config.hidden_size, hc = q.hc_count, n = q.ngram_size;
  const int C = hc * H;
  // Rows of context the dilated kernel needs before the first new one. A kernel of 3 with n = 3
  // needs 6, and S + T rows convolved without padding yield exactly T outputs.
  const int S = (q.ple_conv_kernel_size - 1) * n;
  const float eps = config.rms_norm_eps;
  const mx::Dtype dt = x.dtype();

  const mx::array e1 = mx::astype(e, dt);
  const mx::array key = mx::reshape(norm1p(qlin(e1, weights, prefix + ".key_proj", config),
                                           weight(weights, prefix + ".norm_key.weight"), eps, H),
                                    {T, hc, H});
  // The middle axis of 1 lets one value broadcast over the hc gates of its token.
  const mx::array value = mx::reshape(qlin(e1, weights, prefix + ".value_proj", config), {T, 1, H});
  const mx::array query =
      mx::reshape(norm1p(x, weight(weights, prefix + ".norm_query.weight"), eps, H), {T, hc, H});
  mx::array s = mx::divide(mx::sum(mx::multiply(key, query), -1, true),
                           mx::array(std::sqrt(static_cast<float>(H)), dt));
  // sign(s) * sqrt(max(|s|, 1e-6)): zero stays zero, the magnitude is compressed.
  const mx::array zero(0.0f, dt), one(1.0f, dt);
  const mx::array sign =
      mx::where(mx::greater(s, zero), one, mx::where(mx::less(s, zero), mx::negative(one), zero));
  s = mx::multiply(sign, mx::sqrt(mx::maximum(mx::abs(s), mx::array(1e-6f, dt))));
  const mx::array a = mx::reshape(mx::multiply(mx::sigmoid(s), value), {T, C});

  const mx::array before = cache.ple_conv_state ? *cache.ple_conv_state : mx::zeros({1, S, C}, dt);
  const mx::array c =
      mx::reshape(norm1p(a, weight(weights, prefix + ".norm_conv.weight"), eps, H), {1, T, C});
  const mx::array u = mx::concatenate({before, c}, 1);
  // Keeps the last S rows of u, so a call shorter than S retains part of the older state: with S =
  // 6 and T = 1, rows 1 to 6 survive.
  cache.ple_conv_state = mx::slice(u, {0, T, 0}, {1, S + T, C});
  // Dilation n over the S carried rows: each output sees its own row and the rows n, 2n, ...
  // places earlier, across calls.
  const mx::array y = mx::conv1d(u, weight(weights, prefix + ".conv1d.weight"), 1, 0, n, C);
  return mx::add(a, mx::reshape(mx::multiply(y, mx::sigmoid(y)), {T, C}));
}

}  // namespace quon::qwen4exp
