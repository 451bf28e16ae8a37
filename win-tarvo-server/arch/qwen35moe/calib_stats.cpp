// HOPE and REAP accumulation on the host in double precision, and their files.
#include "win-tarvo-server/arch/qwen35moe/calib_stats.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "win-tarvo-server/kvcache/arena/paged_arena.h"
#include "win-tarvo-server/model/model_config.h"

namespace quon::qwen35moe {

namespace {

std::optional<std::string> env_path(const char* name) {
  const char* v = std::getenv(name);
  // An empty value still counts as set; unset alone gives nullopt, which turns the recording off.
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

const std::optional<std::string>& hope_path() {
  static const std::optional<std::string> path = env_path("QETA_HOPE_STATS");
  return path;
}

const std::optional<std::string>& reap_path() {
  static const std::optional<std::string> path = env_path("QETA_REAP_STATS");
  return path;
}

// Both tables describe one checkpoint: the one `identity` names.
struct Tables {
  HopeTable hope;
  ReapTable reap;
  std::string identity;
};

// Built on first use and kept for the life of the process, so counts add up across forwards.
Tables& tables() {
  static Tables t;
  return t;
}

// Set by every model load (and true before the first record), consumed by the next record.
std::atomic<bool> g_load_pending{true};

Tables& current_tables() {
  Tables& t = tables();
  // The exchange consumes the flag, so the identity is worked out once per pending load and not on
  // each record call.
  if (g_load_pending.exchange(false)) {
    // Told apart as the attention-state cache tells checkpoints apart; the same checkpoint
    // loaded again keeps its counts.
    std::string identity = kv_arena_model_identity(loaded_model_dir());
    // Whichever of the two record functions runs first after a load clears both tables, because
    // they share one identity; the other then adds to the table already emptied.
    if (identity != t.identity) {
      t.hope.clear();
      t.reap.clear();
      t.identity = std::move(identity);
    }
  }
  return t;
}

// The three arrays read back on the host, row-major.
template <typename T>
std::vector<T> host(const mx::array& a) {
  // The flat copy below reads size() consecutive elements, so a strided or transposed view must
  // first be laid out row by row.
  mx::array c = mx::contiguous(a);
  c.eval();
  // Copies the elements, since the pointer is valid only while c lives. T has to match the array's
  // dtype, hence the astype calls in the record functions.
  return {c.data<T>(), c.data<T>() + c.size()};
}

// L2 norm over the last axis, [N, k, H] to [N, k]: an output of (3, 4) gives 5. The cast comes
// before the square so that half-precision values do not overflow when squared.
mx::array expert_norms(const mx::array& y) {
  return mx::sqrt(mx::sum(mx::square(mx::astype(y, mx::float32)), -1, false));
}

// Writes through path + ".tmp" and renames it into place; `what` names the kind in the errors.
template <typename WriteRecords>
void publish(const std::string& path, const char* open_error, const char* incomplete_error,
             const char* publish_error, WriteRecords&& write_records) {
  // A sibling of the target, so the rename stays within one directory.
  const std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) throw std::runtime_error(open_error);
  bool ok = write_records(f);
  // Buffered text may reach the disk only at the close, so a failure here counts as a failed
  // write. The check precedes the rename, which leaves the old file in place.
  if (std::fclose(f) != 0) ok = false;
  if (!ok) throw std::runtime_error(incomplete_error);
  if (std::rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error(publish_error);
}

}  // namespace

void calib_stats_model_loaded() { g_load_pending.store(true); }

void hope_record(int32_t layer, int32_t n_layers, int32_t n_experts, const mx::array& indices,
                 const mx::array& weights, const mx::array& y) {
  const std::optional<std::string>& path = hope_path();
  // Leaves before anything is evaluated, so a forward without the variable pays nothing for the
  // statistics.
  if (!path) return;
  const mx::array ids = mx::astype(indices, mx::int32);
  const mx::array w = mx::astype(weights, mx::float32);
  const mx::array n = expert_norms(y);
  mx::eval(ids, w, n);
  const int32_t N = ids.shape(0), k = ids.shape(1);
  const std::vector<int32_t> e = host<int32_t>(ids);
  const std::vector<float> wv = host<float>(w);
  const std::vector<float> nv = host<float>(n);
  HopeTable& table = current_tables().hope;
  HopeLayer& entry = table[layer];
  // A zero count marks an entry that operator[] has just created. Later calls keep the first E, as
  // the arrays are sized and indexed by it.
  if (entry.expert_count == 0) {
    // A negative count would turn into a huge size_t; clamped to 0 it gives empty arrays, and the
    // range check below then rejects every id.
    const size_t E = static_cast<size_t>(std::max(n_experts, 0));
    entry.expert_count = n_experts;
    entry.pair_sum.assign(E * E, 0.0);
    entry.pair_count.assign(E * E, 0);
    entry.norm_sum.assign(E, 0.0);
    entry.norm_sq_sum.assign(E, 0.0);
  }
  const int32_t E = entry.expert_count;
  for (int32_t t = 0; t < N; ++t) {
    const size_t row = static_cast<size_t>(t) * static_cast<size_t>(k);
    // The whole row is checked before any of it is added, so a bad slot leaves no part of its row
    // in the sums. Rows before it stay counted.
    for (int32_t j = 0; j < k; ++j) {
      const size_t at = row + static_cast<size_t>(j);
      if (e[at] < 0 || e[at] >= E || !std::isfinite(wv[at]) || !std::isfinite(nv[at])) {
        throw std::runtime_error("invalid HOPE observation");
      }
    }
    for (int32_t j = 0; j < k; ++j) {
      const size_t at = row + static_cast<size_t>(j);
      const int32_t ej = e[at];
      const double nj = nv[at];
      // Weighted norm of slot j. With weight 0.75 and norm 2, b is 1.5; a partner of weight 0.25
      // and norm 4 adds 4 * (0.25 * 1.5) = 1.5 to their pair.
      const double b = static_cast<double>(wv[at]) * nj;
      entry.norm_sum[static_cast<size_t>(ej)] += nj;
      entry.norm_sq_sum[static_cast<size_t>(ej)] =
          std::fma(nj, nj, entry.norm_sq_sum[static_cast<size_t>(ej)]);
      // Starting at j takes each unordered pair of slots once and includes the slot with itself,
      // which fills the diagonal.
      for (int32_t j2 = j; j2 < k; ++j2) {
        const size_t at2 = row + static_cast<size_t>(j2);
        // Ordering the ids keeps the cell in the upper triangle whichever slot came first: experts
        // 4 and 1 with E = 8 land in cell 1 * 8 + 4 = 12.
        const int32_t lo = std::min(ej, e[at2]), hi = std::max(ej, e[at2]);
        const size_t cell =
            static_cast<size_t>(lo) * static_cast<size_t>(E) + static_cast<size_t>(hi);
        entry.pair_sum[cell] = std::fma(static_cast<double>(nv[at2]),
                                        static_cast<double>(wv[at2]) * b, entry.pair_sum[cell]);
        entry.pair_count[cell] += 1;
      }
    }
  }
  // Rewrites the file from the full running table, so observations from a forward that stopped
  // early appear with the next complete one.
  if (layer == n_layers - 1) flush_hope_stats(*path, table);
}

void reap_record(int32_t layer, int32_t n_layers, const mx::array& indices,
                 const mx::array& weights, const mx::array& y) {
  const std::optional<std::string>& path = reap_path();
  if (!path) return;
  const mx::array ids = mx::astype(indices, mx::int32);
  const mx::array s = mx::multiply(mx::astype(weights, mx::float32), expert_norms(y));
  mx::eval(ids, s);
  // The loop pairs ids and scores by flat position, and broadcasting could have given the product
  // another size.
  if (s.size() != ids.size()) throw std::runtime_error("REAP shape mismatch");
  const std::vector<int32_t> e = host<int32_t>(ids);
  const std::vector<float> sv = host<float>(s);
  ReapTable& table = current_tables().reap;
  // Checks and adds entry by entry, unlike HOPE: entries ahead of an invalid one remain counted
  // after the throw.
  for (size_t i = 0; i < e.size(); ++i) {
    // A score of -0 passes: it compares equal to 0.
    if (e[i] < 0 || !std::isfinite(sv[i]) || sv[i] < 0) {
      throw std::runtime_error("invalid REAP observation");
    }
    ReapAcc& acc = table[{layer, e[i]}];
    acc.count += 1;
    acc.score_sum += static_cast<double>(sv[i]);
  }
  if (layer == n_layers - 1) flush_reap_stats(*path, table);
}

void flush_hope_stats(const std::string& path, const HopeTable& table) {
  publish(path, "cannot open HOPE calibration output", "incomplete HOPE calibration output",
          "cannot publish HOPE output", [&](std::FILE* f) {
            bool ok = true;
            for (const auto& [layer, h] : table) {
              const int32_t E = h.expert_count;
              if (E <= 0) continue;
              for (int32_t i = 0; i < E; ++i) {
                // Experts that were never selected still get an E line, with zeros. A failed print
                // leaves ok false whatever later prints return.
                ok &= std::fprintf(f, "E %d %d %.9g %.9g\n", layer, i,
                                   h.norm_sum[static_cast<size_t>(i)],
                                   h.norm_sq_sum[static_cast<size_t>(i)]) >= 0;
              }
              for (int32_t i = 0; i < E; ++i) {
                for (int32_t j = i; j < E; ++j) {
                  const size_t cell =
                      static_cast<size_t>(i) * static_cast<size_t>(E) + static_cast<size_t>(j);
                  // Pairs never selected together are left out, so a missing P line means a count
                  // of zero.
                  if (h.pair_count[cell] == 0) continue;
                  ok &= std::fprintf(f, "P %d %d %d %llu %.9g\n", layer, i, j,
                                     static_cast<unsigned long long>(h.pair_count[cell]),
                                     h.pair_sum[cell]) >= 0;
                }
              }
            }
            return ok;
          });
}

void flush_reap_stats(const std::string& path, const ReapTable& table) {
  publish(path, "cannot open REAP calibration output", "incomplete REAP calibration output",
          "cannot publish REAP calibration output", [&](std::FILE* f) {
            bool ok = true;
            // The map iterates by layer, then expert, so equal tables give identical files.
            for (const auto& [key, acc] : table) {
              ok &= std::fprintf(f, "%d %d %llu %.6f\n", key.first, key.second,
                                 static_cast<unsigned long long>(acc.count), acc.score_sum) >= 0;
            }
            return ok;
          });
}

}  // namespace quon::qwen35moe
